// A failure met inside a part names every directive on the way, innermost
// first, as a compiler names the chain of includes that led to an error;
// the chain itself is named in a cycle's or a deep chain's own line
// ("a.html -> parts/x.html -> parts/y.html -> parts/x.html").
#include "expand/nested.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <optional>
#include <unordered_set>
#include <utility>

#include "expand/directive.h"
#include "markdown/markdown.h"

namespace {

constexpr uint64_t expansionBase = uint64_t{16} << 20;
constexpr uint64_t expansionFactor = 16;

struct Nesting {
  const IncludeReader& reader;
  const MarkdownOptions& markdown;
  bool allFailures = false;
  std::vector<std::string> names;           // the page, then each part on the way down
  std::vector<FileIdentity> identities;     // the same files
  std::vector<std::string> locations;       // "in FILE line N: ..." of each directive on the way, outermost first
  std::vector<ReachedFile>& reached;
  std::unordered_set<std::string> seen;     // the paths in reached
  std::vector<IncludeFailure>& failures;
  size_t pageLine = 0;                      // the page's directive being expanded
  // A part included again and again at every level would multiply: the
  // bytes the parts expand to are bounded by what the distinct files hold.
  uint64_t distinctBytes = 0;
  uint64_t expandedBytes = 0;
  bool abandoned = false;  // past the bound: the page fails once, nothing more is expanded
  bool overBudget() const { return expandedBytes > expansionBase + expansionFactor * distinctBytes; }
};

ReadOutcome readInclude(const Nesting& n, const Directive& d) {
  return n.reader ? n.reader(d.includefile, d.markdown) : readFileOutcome(d.includefile);
}

void noteReached(Nesting& n, const std::string& path, const FileStamp& stamp) {
  if (!n.seen.insert(path).second) return;
  n.reached.push_back({path, stamp});
  n.distinctBytes += stamp.size;
}

std::string chainTo(const Nesting& n, std::string_view last) {
  std::string chain;
  for (const std::string& name : n.names) {
    chain += name;
    chain += " -> ";
  }
  chain += last;
  return chain;
}

// A failure at directive d of the part named part: its own location, the
// directives on the way, then the hint.
void failInPart(Nesting& n, IncludeFailure failure, std::string_view part, const Directive& d) {
  std::string details = directiveLocation(part, d);
  for (auto location = n.locations.rbegin(); location != n.locations.rend(); ++location) details += *location;
  if (!failure.hint.empty()) details += "hint: " + failure.hint + "\n";
  failure.error.details = std::move(details);
  failure.inPart = std::string(part);
  failure.inPartLine = d.lineNumber;
  failure.lineNumber = n.pageLine;
  n.failures.push_back(std::move(failure));
}

// A chain that comes back to a file on the way, or one that would go past
// the limit: the text for the fatal line, or nothing.
std::optional<std::string> chainFault(const Nesting& n, const Directive& d, const FileStamp* stamp) {
  if (stamp != nullptr)
    for (const FileIdentity& identity : n.identities)
      if (identity == stamp->identity()) return "include cycle: " + chainTo(n, d.includefile);
  if (stamp == nullptr && n.names.size() > partNestingLimit)
    return "includes nested more than " + std::to_string(partNestingLimit) + " deep: " + chainTo(n, d.includefile);
  return std::nullopt;
}

// Counts bytes a part expanded to; past the bound the page fails, once.
bool pastTheBound(Nesting& n, size_t bytes, const Directive& d, const std::string& part) {
  n.expandedBytes += bytes;
  if (!n.overBudget()) return false;
  IncludeFailure failure;
  failure.error.text = "the parts of " + n.names.front() + " expand to more than " + std::to_string(expansionFactor) +
                       " times what they hold (a part included again and again at every level): " +
                       chainTo(n, d.includefile);
  failure.path = d.includefile;
  failInPart(n, std::move(failure), part, d);
  n.abandoned = true;
  return true;
}

// Notes that the next lines lines of an expansion came from file, from its
// line firstLine on (or were converted by its directive there); a line of
// the same file right after the last stretch joins it.
void noteSpan(std::vector<PartSpan>& spans, size_t lines, const std::string& file, size_t firstLine, bool converted) {
  if (!converted && !spans.empty() && !spans.back().converted && spans.back().file == file &&
      spans.back().firstLine + spans.back().lineCount == firstLine) {
    spans.back().lineCount += lines;
    return;
  }
  spans.push_back({lines, file, firstLine, converted});
}

size_t linesOf(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1; }

// The expansion of the part named name, whose text is text, at the depth
// n.names.size() - 1, and in spans where its lines came from; nothing when
// it failed.
std::optional<std::string> expandPart(Nesting& n, const std::string& name, std::string_view text,
                                      std::vector<PartSpan>& spans) {
  std::vector<std::string_view> lines = getLines(text);
  std::string out;
  bool failed = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    std::optional<Directive> d = parseDirective(lines[i], i + 1);
    if (!d) {
      out += lines[i];
      noteSpan(spans, 1, name, i + 1, false);
      continue;
    }
    auto failHere = [&](IncludeFailure failure) {
      failInPart(n, std::move(failure), name, *d);
      failed = true;
      return !n.allFailures;
    };
    if (!d->hasPath) {
      if (failHere(directiveWithoutPath(name, *d))) return std::nullopt;
      continue;
    }
    // A file at a level past the limit is not even read.
    if (std::optional<std::string> fault = chainFault(n, *d, nullptr)) {
      IncludeFailure failure;
      failure.error.text = std::move(*fault);
      failure.path = d->includefile;
      if (failHere(std::move(failure))) return std::nullopt;
      continue;
    }
    ReadOutcome include = readInclude(n, *d);
    if (include.error) {
      if (failHere(unreadableInclude(name, *d, std::move(*include.error)))) return std::nullopt;
      continue;
    }
    noteReached(n, d->includefile, include.stamp);
    if (d->markdown) {
      try {
        size_t before = out.size();
        MarkdownOptions options = n.markdown;
        options.adviseLarge = adviseHugePages;
        appendMarkdownAsHtml(include.text, out, options);
        noteSpan(spans, linesOf(std::string_view(out).substr(before)), name, i + 1, true);
        if (pastTheBound(n, out.size() - before, *d, name)) return std::nullopt;
      } catch (const std::bad_alloc&) {
        IncludeFailure failure;
        failure.error = fileError("convert", d->includefile, ENOMEM);
        failure.path = d->includefile;
        if (failHere(std::move(failure))) return std::nullopt;
      }
      continue;
    }
    if (!holdsIncludeMarker(include.text)) {
      out += include.text;
      noteSpan(spans, linesOf(include.text), d->includefile, 1, false);
      if (pastTheBound(n, include.text.size(), *d, name)) return std::nullopt;
      continue;
    }
    if (std::optional<std::string> fault = chainFault(n, *d, &include.stamp)) {
      IncludeFailure failure;
      failure.error.text = std::move(*fault);
      failure.path = d->includefile;
      if (failHere(std::move(failure))) return std::nullopt;
      continue;
    }
    n.names.push_back(d->includefile);
    n.identities.push_back(include.stamp.identity());
    n.locations.push_back(directiveLocation(name, *d));
    std::vector<PartSpan> innerSpans;
    std::optional<std::string> inner = expandPart(n, d->includefile, include.text, innerSpans);
    n.names.pop_back();
    n.identities.pop_back();
    n.locations.pop_back();
    if (!inner) {
      failed = true;
      if (!n.allFailures || n.abandoned) return std::nullopt;
      continue;
    }
    out += *inner;
    for (PartSpan& span : innerSpans) noteSpan(spans, span.lineCount, span.file, span.firstLine, span.converted);
  }
  if (failed) return std::nullopt;
  return out;
}

}  // namespace

std::vector<IncludeFailure> readNestedPage(std::string_view file, std::string_view candidate,
                                           const FileStamp& pageStamp, Page& page, bool allFailures,
                                           const IncludeReader& reader, std::vector<ReachedFile>& reached,
                                           const MarkdownOptions& markdown) {
  std::vector<IncludeFailure> failures = readPage(file, candidate, page, allFailures, reader);
  if (!failures.empty() && !allFailures) return failures;
  Nesting n{reader, markdown, allFailures, {}, {}, {}, reached, {}, failures, 0};
  n.names.emplace_back(candidate.starts_with("./") ? candidate.substr(2) : candidate);
  n.identities.push_back(pageStamp.identity());
  for (size_t i = 0; i < page.directives.size(); ++i) {
    const Directive& d = page.directives[i];
    ReadOutcome& include = page.includes[i];
    noteReached(n, d.includefile, include.stamp);
    if (d.markdown || !holdsIncludeMarker(include.text)) continue;
    n.pageLine = d.lineNumber;
    if (std::optional<std::string> fault = chainFault(n, d, &include.stamp)) {
      // The page itself comes back: its own directive is the innermost.
      IncludeFailure failure;
      failure.error.text = std::move(*fault);
      failure.error.details = directiveLocation(candidate, d);
      failure.path = d.includefile;
      failure.lineNumber = d.lineNumber;
      failure.inPart = std::string(candidate);
      failure.inPartLine = d.lineNumber;
      failures.push_back(std::move(failure));
      if (!allFailures) return failures;
      continue;
    }
    n.names.push_back(d.includefile);
    n.identities.push_back(include.stamp.identity());
    n.locations.push_back(directiveLocation(candidate, d));
    std::vector<PartSpan> spans;
    std::optional<std::string> expanded = expandPart(n, d.includefile, include.text, spans);
    n.names.pop_back();
    n.identities.pop_back();
    n.locations.pop_back();
    if (expanded) {
      include.text = std::move(*expanded);
      page.partSpans.resize(page.directives.size());
      page.partSpans[i] = std::move(spans);
    }
    else if (!allFailures || n.abandoned) return failures;
  }
  return failures;
}
