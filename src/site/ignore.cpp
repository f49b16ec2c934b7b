// The gitignore syntax, line by line, and a matcher over path segments. A
// line with a "/" before its end is anchored at the site root; one without
// matches a name at any depth, which is the same as the line behind "**/".
// "**" as a whole segment matches any number of segments, and at the end of
// a line at least one, so "docs/**" leaves out what is in docs but not the
// folder itself, and a "!" line can still take a file in it back. Both the
// segment match and the path match keep one backtracking point, the last
// star: a star that swallows more can only help the stars before it, so no
// earlier choice is ever revisited and no recursion is needed.
#include "site/ignore.h"

#include "site/path.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The line without its unescaped trailing blanks.
std::string_view trimmed(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && isBlank(line[end - 1])) {
    size_t backslashes = 0;
    while (backslashes < end - 1 && line[end - 2 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) break;  // "\ ": the blank is meant
    --end;
  }
  return line.substr(0, end);
}

std::vector<std::string> splitSegments(std::string_view pattern) {
  std::vector<std::string> segments;
  for (std::string_view segment : splitAt(pattern, '/'))
    if (!segment.empty()) segments.emplace_back(segment);  // "a//b" is "a/b"
  return segments;
}

// Whether the class at pattern[at] (just after "[") holds c; end gets the
// index after "]", or npos when the class is not closed (then "[" is itself).
bool classHolds(std::string_view pattern, size_t at, unsigned char c, size_t& end) {
  bool negated = at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^');
  if (negated) ++at;
  bool holds = false;
  bool first = true;
  while (at < pattern.size() && (first || pattern[at] != ']')) {
    first = false;
    unsigned char low = static_cast<unsigned char>(pattern[at]);
    if (low == '\\' && at + 1 < pattern.size()) low = static_cast<unsigned char>(pattern[++at]);
    ++at;
    unsigned char high = low;
    if (at + 1 < pattern.size() && pattern[at] == '-' && pattern[at + 1] != ']') {
      high = static_cast<unsigned char>(pattern[at + 1]);
      if (high == '\\' && at + 2 < pattern.size()) high = static_cast<unsigned char>(pattern[++at + 1]);
      at += 2;
    }
    if (c >= low && c <= high) holds = true;
  }
  if (at >= pattern.size()) {
    end = std::string_view::npos;
    return false;
  }
  end = at + 1;
  return holds != negated;
}

// Whether the pattern element at pattern[p] matches name[n] (one byte); next
// gets the index of the element after it.
bool elementMatches(std::string_view pattern, size_t p, unsigned char c, size_t& next) {
  char e = pattern[p];
  if (e == '?') {
    next = p + 1;
    return true;
  }
  if (e == '[') {
    size_t end = 0;
    bool holds = classHolds(pattern, p + 1, c, end);
    if (end != std::string_view::npos) {
      next = end;
      return holds;
    }
  }
  if (e == '\\' && p + 1 < pattern.size()) {
    next = p + 2;
    return static_cast<unsigned char>(pattern[p + 1]) == c;
  }
  next = p + 1;
  return static_cast<unsigned char>(e) == c;
}

bool isGlobstar(const std::string& segment) { return segment == "**"; }

// The segments of a path against those of a line; a "**" matches any run of
// segments (at the end, one or more).
bool segmentsMatch(const std::vector<std::string>& pattern, const std::vector<std::string_view>& path) {
  size_t p = 0;
  size_t n = 0;
  size_t starP = std::string::npos;  // the last "**" met, and where its run of segments ends
  size_t starN = 0;
  while (n < path.size()) {
    if (p < pattern.size() && isGlobstar(pattern[p])) {
      starP = p++;
      starN = n;
      // At the end of the line "**" must take at least one segment.
      if (p == pattern.size()) return n < path.size();
      continue;
    }
    if (p < pattern.size() && segmentMatches(pattern[p], path[n])) {
      ++p;
      ++n;
      continue;
    }
    if (starP == std::string::npos) return false;
    p = starP + 1;
    n = ++starN;
  }
  while (p < pattern.size() && isGlobstar(pattern[p]) && p + 1 < pattern.size()) ++p;
  return p == pattern.size();
}

}  // namespace

bool segmentMatches(std::string_view pattern, std::string_view name) {
  size_t p = 0;
  size_t n = 0;
  size_t starP = std::string_view::npos;
  size_t starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      starP = p;
      starN = n;
      continue;
    }
    size_t next = 0;
    if (p < pattern.size() && elementMatches(pattern, p, static_cast<unsigned char>(name[n]), next)) {
      p = next;
      ++n;
      continue;
    }
    if (starP == std::string_view::npos) return false;
    p = starP;
    n = ++starN;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

IgnoreRules parseIgnoreRules(std::string_view text) {
  IgnoreRules rules;
  size_t start = 0;
  while (start < text.size()) {
    size_t newline = text.find('\n', start);
    std::string_view line = text.substr(start, newline == std::string_view::npos ? newline : newline - start);
    start = newline == std::string_view::npos ? text.size() : newline + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimmed(line);
    if (line.empty() || line.front() == '#') continue;
    IgnoreLine rule;
    if (line.front() == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    } else if (line.size() >= 2 && line[0] == '\\' && (line[1] == '#' || line[1] == '!')) {
      line.remove_prefix(1);  // "\#" and "\!" begin a name with that byte
    }
    if (!line.empty() && line.back() == '/') {
      rule.foldersOnly = true;
      while (!line.empty() && line.back() == '/') line.remove_suffix(1);
    }
    // A "/" anywhere but at the end anchors the line at the site root.
    bool anchored = line.find('/') != std::string_view::npos;
    rule.segments = splitSegments(line);
    if (rule.segments.empty()) continue;
    if (!anchored) rule.segments.insert(rule.segments.begin(), "**");
    rules.lines.push_back(std::move(rule));
  }
  return rules;
}

const IgnoreRules& defaultIgnoreRules() {
  static const IgnoreRules defaults = parseIgnoreRules(
      ".*\n"        // hidden: .git, .env, the ignore file, editor files
      "*~\n"        // backups of most editors
      "\\#*#\n"     // Emacs auto-saves
      ".#*\n"       // Emacs locks
      "*.swp\n"     // vi swap files
      "*.bak\n"     // backups
      "*.orig\n"    // merge leftovers
      "*.md\n"      // Markdown sources: they reach the site through the pages that convert them
      "*.markdown\n");
  return defaults;
}

IgnoreVerdict ignoreVerdict(const IgnoreRules& rules, const std::vector<std::string_view>& segments, bool folder) {
  for (auto line = rules.lines.rbegin(); line != rules.lines.rend(); ++line) {
    if (line->foldersOnly && !folder) continue;
    // Most lines are one name at any depth ("**", NAME): only the last segment can match.
    bool matches = line->segments.size() == 2 && isGlobstar(line->segments[0])
                       ? segmentMatches(line->segments[1], segments.back())
                       : segmentsMatch(line->segments, segments);
    if (matches) return line->negated ? IgnoreVerdict::takenBack : IgnoreVerdict::leftOut;
  }
  return IgnoreVerdict::unmatched;
}

IgnoreVerdict ignoreVerdict(const IgnoreRules& rules, std::string_view path, bool folder) {
  return ignoreVerdict(rules, splitAt(path, '/'), folder);
}
