// Every finding is printed as it is found, one line and a line per hint, so
// the report follows the walk: a page's findings in line order, then what
// only the whole tree shows (two pages writing one copy, stale copies, pages
// in folders the walk skips). The tree is walked by the same source rule,
// and each page taken apart by the same readPage, that a real run uses, so a
// check can never disagree with the run about what is a source, what is a
// directive, what it names and whether it can be read.
#include "check/check.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "build/output.h"
#include "build/recordfile.h"
#include "check/linkcheck.h"
#include "check/names.h"
#include "console/console.h"
#include "expand/nested.h"
#include "expand/page.h"
#include "io/files.h"
#include "markdown/markdown.h"
#include "site/inorder.h"
#include "site/path.h"
#include "site/site.h"
#include "site/sources.h"
#include "site/walk.h"

namespace {

// A finding's lines, held for later instead of written: a page checked on
// another thread. firstOf names the Markdown include whose own findings
// they are, printed only where the walk meets that include first.
struct HeldFindings {
  std::string text;
  size_t errors = 0;
  size_t warnings = 0;
  std::string firstOf;
};

struct Tally {
  size_t errors = 0;
  size_t warnings = 0;
  std::vector<HeldFindings>* held = nullptr;  // where findings go instead of the console
  std::string firstOf;                        // the Markdown include being looked at, while held
};

// "FILE:LINE: error: text", then "FILE:LINE: note: ..." when there is a note.
void report(Tally& tally, std::string_view file, size_t line, bool error, std::string_view text,
            std::string_view note = {}) {
  std::string location(file);
  location += ':';
  location += std::to_string(line);
  location += ": ";
  std::string out = location;
  out += error ? "error: " : "warning: ";
  out += text;
  out += '\n';
  if (!note.empty()) {
    out += location;
    out += "note: ";
    out += note;
    out += '\n';
  }
  ++(error ? tally.errors : tally.warnings);
  if (tally.held == nullptr) return writeConsole(2, out);
  if (tally.held->empty() || tally.held->back().firstOf != tally.firstOf) tally.held->push_back({{}, 0, 0, tally.firstOf});
  HeldFindings& held = tally.held->back();
  held.text += out;
  ++(error ? held.errors : held.warnings);
}

void warn(Tally& tally, std::string_view file, size_t line, std::string_view text) {
  report(tally, file, line, false, text);
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The first spelling on line that looks meant as the marker but is not it:
// "{{ tessel", "{{Tessel ", "{{tessel@", "{{tessel\t"; the reason, or nothing.
std::string nearMissMarker(std::string_view line) {
  constexpr std::string_view word = "tessel";
  for (size_t open = line.find("{{"); open != std::string_view::npos; open = line.find("{{", open + 1)) {
    size_t start = open + 2;
    size_t at = start;
    while (at < line.size() && isBlank(line[at])) ++at;
    if (line.size() - at < word.size()) continue;
    bool exactCase = true;
    bool matches = true;
    for (size_t i = 0; i < word.size(); ++i) {
      if (lowered(line[at + i]) != word[i]) matches = false;
      if (line[at + i] != word[i]) exactCase = false;
    }
    if (!matches) continue;
    size_t after = at + word.size();
    char next = after < line.size() ? line[after] : '\n';
    // "{{tesselated}}" is some other word.
    if (next != ' ' && next != '\t' && next != '@' && next != '}' && next != '-' && next != '\n' && next != '\r')
      continue;
    if (at == start && exactCase && next == ' ') continue;  // the marker itself
    std::string spelling(line.substr(open, after - open + (next == '@' || next == '\t' ? 1 : 0)));
    std::string reason;
    if (at != start) reason = "a blank between the braces and the word";
    else if (!exactCase) reason = "the word must be in lower case";
    else if (next == '\t') reason = "a tab after the word, where the marker has a blank";
    else reason = "no blank after the word";
    return quoted(spelling) + " is no directive (" + reason +
           "), so the line is copied as it is; write \"{{tessel \" and the path after \" @\"";
  }
  return {};
}

// What the directive line holds besides a well-formed directive.
void checkDirectiveLine(Tally& tally, const std::string& page, const Directive& d) {
  std::string_view line = d.line;
  size_t marker = line.find(includeMarker);
  std::string_view before = line.substr(0, marker);
  if (std::any_of(before.begin(), before.end(), [](char c) { return !isBlank(c); }))
    warn(tally, page, d.lineNumber,
         "the text before the directive, " + quoted(before) +
             ", is dropped with the directive line; put it on a line of its own");
  size_t wordsStart = marker + includeMarker.size();
  // The marker's own blank may be the blank of " @".
  size_t separator = line.find(pathSeparator, wordsStart - 1);
  if (d.hasPath && separator != std::string_view::npos) {
    std::string_view words =
        separator > wordsStart ? line.substr(wordsStart, separator - wordsStart) : std::string_view();
    size_t i = 0;
    while (i < words.size()) {
      while (i < words.size() && isBlank(words[i])) ++i;
      size_t end = i;
      while (end < words.size() && !isBlank(words[end])) ++end;
      std::string_view option = words.substr(i, end - i);
      i = end;
      if (option.empty() || option == markdownOption) continue;
      if (option.front() == '-')
        warn(tally, page, d.lineNumber,
             "unknown option " + quoted(option) +
                 " is ignored and the file is inserted as it is; the Markdown option is --md-to-html");
      else
        warn(tally, page, d.lineNumber,
             quoted(option) +
                 " before \" @\" is ignored; a directive is {{tessel @FILE}} or "
                 "{{tessel --md-to-html @FILE}}");
    }
    if (line.find(markdownOption, separator) != std::string_view::npos)
      warn(tally, page, d.lineNumber,
           "--md-to-html after the path is read as part of the path; write it before \" @\", as in "
           "{{tessel --md-to-html @news.md}}");
  }
}

bool endsWithMarkdownName(std::string_view path) { return path.ends_with(".md") || path.ends_with(".markdown"); }

// A raw include of Markdown publishes the Markdown text as it stands. A
// word before " @" has had its own warning, which says as much.
void checkRawMarkdown(Tally& tally, const std::string& page, const Directive& d) {
  if (d.markdown || !endsWithMarkdownName(d.includefile)) return;
  size_t words = d.line.find(includeMarker) + includeMarker.size();
  size_t separator = d.line.find(pathSeparator, words - 1);
  if (separator > words && d.line.find_first_not_of(" \t", words) < separator) return;
  std::string name = escapeControlBytes(d.includefile);
  warn(tally, page, d.lineNumber,
       name + " is inserted as it is, Markdown and all; write {{tessel --md-to-html @" + name +
           "}} to convert it");
}

// Calls each with every line of text and its number, as getLines splits
// them, without a list of them: a page of short lines would need more for
// the list than for its text.
template <typename Each>
void forEachLine(std::string_view text, Each each) {
  size_t number = 1;
  for (size_t start = 0;; ++number) {
    size_t end = text.find('\n', start);
    each(text.substr(start, end == std::string_view::npos ? end : end - start), number);
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

bool holdsAttributeBreaker(std::string_view value) { return value.find_first_of("\"<>") != std::string_view::npos; }

// What a Markdown include holds that its conversion takes quietly but the
// author would not want: line ends and a byte-order mark that hide blocks,
// and identifiers that would break out of their attribute.
void checkMarkdownText(Tally& tally, const std::string& include, std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    warn(tally, include, 1,
         "the file starts with a UTF-8 byte-order mark, so its first line is not read as a heading or "
         "other block; save it without the mark");
  size_t crlf = text.find("\r\n");
  if (crlf != std::string_view::npos)
    warn(tally, include, static_cast<size_t>(std::count(text.begin(), text.begin() + crlf, '\n')) + 1,
         "CR LF line ends: the carriage returns stay in the text, so underlined headings and other "
         "blocks are not recognised; save the file with LF line ends");
  forEachLine(text, [&](std::string_view line, size_t number) {
    size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    if (hashes >= 1 && hashes <= 6 && hashes < line.size() && line[hashes] == ' ') {
      size_t open = line.find("{#");
      size_t close = open == std::string_view::npos ? open : line.find('}', open);
      if (close != std::string_view::npos && holdsAttributeBreaker(line.substr(open + 2, close - open - 2)))
        warn(tally, include, number,
             "the heading id " + quoted(line.substr(open + 2, close - open - 2)) +
                 " holds \", < or >, which go into the id attribute unescaped; use letters, digits, - and _");
      return;
    }
    size_t indent = 0;
    while (indent < 3 && indent < line.size() && line[indent] == ' ') ++indent;
    std::string_view rest = line.substr(indent);
    if (rest.size() < 3 || (rest[0] != '`' && rest[0] != '~') || rest[1] != rest[0] || rest[2] != rest[0]) return;
    size_t at = 0;
    while (at < rest.size() && rest[at] == rest[0]) ++at;
    while (at < rest.size() && isBlank(rest[at])) ++at;
    std::string_view info = rest.substr(at);
    if (!info.empty() && info.front() == '{') {
      info = info.substr(0, info.find('}'));
    }
    info = info.substr(0, info.find_first_of(" \t"));
    if (holdsAttributeBreaker(info))
      warn(tally, include, number,
           "the code language " + quoted(info) +
               " holds \", < or >, which go into the class attribute unescaped; use a plain word");
  });
}

// What the checks need of a converted fragment, taken from it piece by
// piece as the conversion hands it on, so that the fragment is never held
// whole: the ids of its headings, in order, and whether it holds the
// marker. What a piece ends in the middle of (a heading's id, the marker)
// is carried into the next.
class FragmentScan {
 public:
  void feed(std::string_view piece) {
    carry_ += piece;
    scan(false);
  }
  void finish() { scan(true); }
  std::vector<std::string>& ids() { return ids_; }
  bool holdsMarker() const { return holdsMarker_; }

 private:
  void scan(bool last) {
    std::string_view html = carry_;
    if (!holdsMarker_ && holdsIncludeMarker(html)) holdsMarker_ = true;
    // Never less than the marker's length less one is carried, for a marker
    // cut in two.
    size_t keepFrom = last || html.size() < includeMarker.size() ? 0 : html.size() - (includeMarker.size() - 1);
    if (last) keepFrom = html.size();
    for (size_t at = html.find("<h"); at != std::string_view::npos; at = html.find("<h", at + 2)) {
      if (at + 8 > html.size()) {
        keepFrom = std::min(keepFrom, at);
        break;
      }
      if (html[at + 2] < '1' || html[at + 2] > '6' || html.compare(at + 3, 5, " id=\"") != 0) continue;
      size_t start = at + 8;
      // A long id cut short was searched up to the end of the last piece.
      size_t end = html.find('"', at == 0 ? std::max(start, quoteSearched_) : start);
      if (end == std::string_view::npos) {
        keepFrom = std::min(keepFrom, at);
        break;
      }
      ids_.emplace_back(html.substr(start, end - start));
    }
    carry_.erase(0, std::min(keepFrom, carry_.size()));
    quoteSearched_ = carry_.size();
  }

  std::string carry_;
  size_t quoteSearched_ = 0;
  std::vector<std::string> ids_;
  bool holdsMarker_ = false;
};

struct PlannedCopy {
  std::string page;
  std::string output;
  bool writable = false;  // the page has no error: a run would write the copy
};

// What the checks look at in a Markdown include's conversion: converted
// once, however many pages take the include in.
struct ConvertedInclude {
  std::vector<std::string> ids;  // the ids of its headings, each once, in order
  bool holdsMarker = false;
};

struct Checker {
  // With -o DIR, pages go to DIR under their own names and the walk takes
  // every folder that is not hidden; copies beside the pages, and the
  // warnings about them, belong to the default mode alone.
  Site site;
  Tally tally;
  // With -o DIR: every file the build copies as it is (plain pages and
  // every other file), in walk order, and every file a page includes; a
  // file that some page includes is no copy.
  std::vector<std::pair<std::string, FileIdentity>> toCopy;
  std::unordered_set<FileIdentity, FileIdentityHash> includedFiles;
  // With -o DIR: every page read, with its identity (a page that another
  // page includes is a part, and a copy the default mode left beside a page
  // or a part is left out), and what the source rule leaves out.
  std::vector<std::pair<std::string, FileIdentity>> candidateFiles;
  size_t leftOut = 0;                                         // leftover copies of the default mode
  std::vector<std::pair<std::string, FileIdentity>> leftOutNames;  // by the rule; folders end in "/"
  std::vector<PlannedCopy> copies;          // every page that holds the marker, in walk order
  std::vector<std::string> candidateNames;  // every candidate path met by the walk
  std::vector<std::string> skippedFolders;  // folders the walk does not enter
  std::map<std::string, ConvertedInclude> converted;  // Markdown includes, by path
  std::set<std::string> listed;             // copies printed on standard output
  std::unique_ptr<LinkChecker> links;       // with -o DIR, unless the link check is not wanted
  std::optional<FileIdentity> outIdentity;  // DIR, never a source, once it exists
  std::unique_ptr<NameIndex> siteNames;     // every file of the tree, made on the first include not found

  const NameIndex& names();
  std::string failureNote(const IncludeFailure& failure);

  std::vector<HeldFindings> heldFindings;  // a page checked apart: its findings, for join
  // A page checked apart in a run with a link check: what it hands that
  // check when it joins, so that the check takes the pages in walk order.
  struct LaterLinks {
    std::vector<std::string> parts;
    std::string output;
    std::string file;
    std::unique_ptr<HeldPage> held;
  };
  bool linksLater = false;
  std::vector<LaterLinks> laterLinks;

  void visit(const WalkEntry& entry, const Source& source);
  void checkPage(const WalkEntry& entry);
  void join(Checker& page);
  void handLinks(LaterLinks& later);
  void noteLeftOut(const WalkEntry& entry, const Source& source);
  void listCopies();
  void noteWhatIsLeftOut();
  void checkCopies();
  void checkStaleCopies();
  void checkSkippedFolders();
};

// Every file below the root that is not hidden, in every folder that is
// not hidden (DIR aside): what an include may have meant.
const NameIndex& Checker::names() {
  if (siteNames) return *siteNames;
  std::vector<std::string> paths;
  walkTree(".", [&](const WalkEntry& entry) {
    if (entry.name.front() == '.') return false;
    struct stat info {};
    if (leadsToFolder(entry, info)) return !(outIdentity && identityOf(info) == *outIdentity);
    if (S_ISREG(entry.mode()) || S_ISLNK(entry.mode())) paths.push_back(entry.path);
    return false;
  });
  siteNames = std::make_unique<NameIndex>(indexNames(std::move(paths)));
  return *siteNames;
}

// The note under a failed include: the carriage return that the page's own
// warning names, the run's hint, or the name the path most likely meant.
std::string Checker::failureNote(const IncludeFailure& failure) {
  if (!failure.readFailed) return failure.hint;
  if (!failure.path.empty() && failure.path.back() == '\r')
    return "the path ends with the line's carriage return, which names no file";
  if (!failure.hint.empty() || failure.error.errnum != ENOENT) return failure.hint;
  return didYouMean(nearMisses(names(), failure.path));
}

void Checker::checkPage(const WalkEntry& entry) {
  candidateNames.push_back(entry.path);
  ReadOutcome source = readFileOutcome(entry.path);
  if (source.error) {
    report(tally, entry.path, 1, true, source.error->text);
    return;
  }
  // Held on the heap, so that the page's views stay where they point when
  // the link check keeps it.
  auto held = std::make_unique<HeldPage>();
  held->text = std::move(source.text);
  const std::string& text = held->text;
  if (site.building()) candidateFiles.emplace_back(entry.path, source.stamp.identity());
  if (!holdsIncludeMarker(text)) {
    forEachLine(text, [&](std::string_view line, size_t number) {
      std::string nearMiss = nearMissMarker(line);
      if (!nearMiss.empty()) warn(tally, entry.path, number, nearMiss);
    });
    if (site.building()) toCopy.emplace_back(entry.path, source.stamp.identity());
    return;
  }
  PlannedCopy copy;
  copy.page = entry.path;
  copy.output = outputOf(site, entry);
  Page& page = held->page;
  std::vector<IncludeFailure> failures;
  std::vector<IncludeFailure> nestedFailures;  // met inside parts: reported at their own lines
  std::vector<ReachedFile> reached;
  if (site.building()) {
    for (IncludeFailure& failure : readNestedPage(text, entry.path, source.stamp, page, true, nullptr, reached))
      (failure.inPart.empty() ? failures : nestedFailures).push_back(std::move(failure));
    for (const ReachedFile& include : reached)
      if (include.stamp.identity() != source.stamp.identity()) includedFiles.insert(include.stamp.identity());
  } else {
    failures = readPage(text, entry.path, page, true);
  }
  size_t errorsBefore = tally.errors;
  size_t nextFailure = 0;
  size_t nextDirective = 0;
  std::map<std::string, size_t> idLines;  // heading id -> the line of the include that made it first
  const std::string outputPath = plainPath(copy.output);
  // The page and its includes were stamped as they were read: the copy is
  // looked up once and compared with those stamps.
  struct stat outputInfo {};
  bool outputExists = stat(copy.output.c_str(), &outputInfo) == 0;
  FileStamp outputStamp = stampOf(outputInfo);
  auto isOutput = [&](const FileStamp& stamp) {
    return outputExists && stamp.identity() == outputStamp.identity();
  };
  // CR LF line ends matter where a carriage return ends a directive line
  // and so its path: said once, at the page's first CR LF line.
  size_t crLine = 0;
  auto endsInReturn = [](std::string_view line) { return !line.empty() && line.back() == '\r'; };
  if (std::any_of(page.directives.begin(), page.directives.end(), [&](const Directive& d) { return endsInReturn(d.line); }) ||
      std::any_of(failures.begin(), failures.end(),
                  [&](const IncludeFailure& f) { return endsInReturn(page.lines[f.lineNumber - 1]); }))
    crLine = static_cast<size_t>(std::find_if(page.lines.begin(), page.lines.end(), endsInReturn) - page.lines.begin()) + 1;
  for (size_t n = 0; n < page.lines.size(); ++n) {
    size_t lineNumber = n + 1;
    std::string_view line = page.lines[n];
    if (lineNumber == crLine)
      warn(tally, entry.path, lineNumber,
           "CR LF line ends: the carriage return at the end of each directive line becomes part of its "
           "include path; save the page with LF line ends");
    std::string nearMiss = nearMissMarker(line);
    if (!nearMiss.empty()) warn(tally, entry.path, lineNumber, nearMiss);
    // readPage took every directive line apart already: each is either in
    // page.directives or, when its file could not be had, a failure, which
    // keeps no Directive and so is parsed again.
    if (nextFailure < failures.size() && failures[nextFailure].lineNumber == lineNumber) {
      checkDirectiveLine(tally, entry.path, *parseDirective(line, lineNumber));
      const IncludeFailure& failure = failures[nextFailure++];
      report(tally, entry.path, lineNumber, true,
             failure.readFailed ? escapeControlBytes(failure.error.text)
                                : std::string("include directive without a path"),
             failureNote(failure));
      continue;
    }
    if (nextDirective >= page.directives.size() || page.directives[nextDirective].lineNumber != lineNumber) continue;
    const Directive& included = page.directives[nextDirective];
    checkDirectiveLine(tally, entry.path, included);
    checkRawMarkdown(tally, entry.path, included);
    const ReadOutcome& read = page.includes[nextDirective++];
    const std::string& content = read.text;
    if (plainPath(included.includefile) == outputPath || isOutput(read.stamp))
      report(tally, entry.path, lineNumber, true,
             "the copy " + copy.output + " would overwrite its own include " + included.includefile);
    const ConvertedInclude* markdown = nullptr;
    if (included.markdown) {
      auto [found, first] = converted.try_emplace(included.includefile);
      markdown = &found->second;
      if (first) {
        tally.firstOf = included.includefile;
        checkMarkdownText(tally, included.includefile, content);
        FragmentScan scan;
        bool fits = true;
        try {
          std::string buffer;
          streamMarkdownAsHtml(content, buffer, copyBufferSize, [&](std::string_view piece) { scan.feed(piece); });
          scan.feed(buffer);
          scan.finish();
        } catch (const std::bad_alloc&) {
          fits = false;
        }
        if (!fits) {
          report(tally, entry.path, lineNumber, true, fileError("convert", included.includefile, ENOMEM).text);
        } else {
          std::set<std::string> own;
          for (std::string& id : scan.ids())
            if (own.insert(id).second) found->second.ids.push_back(std::move(id));
          found->second.holdsMarker = scan.holdsMarker();
        }
        tally.firstOf.clear();
      }
      std::map<size_t, std::vector<std::string>> clashes;  // by the line of the earlier include
      for (const std::string& id : markdown->ids) {
        auto [at, fresh] = idLines.emplace(id, lineNumber);
        if (!fresh) clashes[at->second].push_back(quoted(id));
      }
      for (const auto& [earlier, ids] : clashes) {
        std::string names;
        for (const std::string& id : ids) names += (names.empty() ? "" : ", ") + id;
        warn(tally, entry.path, lineNumber,
             std::string(ids.size() == 1 ? "the heading id " : "the heading ids ") + names +
                 (ids.size() == 1 ? " is" : " are") + " also made by the Markdown include on line " +
                 std::to_string(earlier) + (ids.size() == 1 ? "; links to it" : "; links to them") +
                 " reach only the first heading");
      }
    }
    if (!site.building() && (markdown != nullptr ? markdown->holdsMarker : holdsIncludeMarker(content)))
      warn(tally, entry.path, lineNumber,
           included.includefile + " holds the directive marker \"{{tessel \", so the copy " + copy.output +
               " holds it too and is expanded again on the next run");
  }
  if (isOutput(source.stamp))
    report(tally, entry.path, 1, true,
           "the copy " + copy.output +
               " is this page itself (a link or a second name); writing it would "
               "destroy the page");
  for (const IncludeFailure& failure : nestedFailures)
    report(tally, failure.inPart, failure.inPartLine, true,
           failure.readFailed || !failure.path.empty() ? failure.error.text
                                                       : std::string("include directive without a path"),
           failure.hint);
  copy.writable = tally.errors == errorsBefore;
  // The build lists its pages once it knows which of them are parts.
  if (!site.building() && copy.writable && tally.held == nullptr && listed.insert(copy.output).second)
    writeConsole(1, copy.output + "\n");
  if (links || linksLater) {
    std::vector<std::string> parts = includePaths(page, failures);
    for (const ReachedFile& include : reached) parts.push_back(include.path);
    // A page with an error is read all the same, as it will be written
    // once the error is mended: a directive that failed stays as its line.
    LaterLinks later{std::move(parts), std::string(SitePath{entry.path}.rel()), entry.path, std::move(held)};
    if (links) handLinks(later);
    else laterLinks.push_back(std::move(later));
  }
  copies.push_back(std::move(copy));
}

// A page checked apart, into a checker of its own whose findings are held,
// joins the run: what it found is printed, its Markdown includes' own
// findings only where the run meets them first, and the lists take in what
// it learned, as if the page had been checked here.
void Checker::handLinks(LaterLinks& later) {
  for (const std::string& part : later.parts) links->addPart(part);
  links->readBuiltPage(std::move(later.output), std::move(later.file), std::move(later.held));
}

void Checker::join(Checker& page) {
  size_t passedErrors = 0;  // found in an include met before, so not this page's
  for (HeldFindings& held : *page.tally.held) {
    if (!held.firstOf.empty() && converted.count(held.firstOf) != 0) {
      passedErrors += held.errors;
      continue;
    }
    writeConsole(2, held.text);
    tally.errors += held.errors;
    tally.warnings += held.warnings;
  }
  if (passedErrors > 0 && passedErrors == page.tally.errors)
    for (PlannedCopy& copy : page.copies) copy.writable = true;
  converted.merge(page.converted);
  auto append = [](auto& to, auto& from) { to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end())); };
  append(toCopy, page.toCopy);
  append(candidateFiles, page.candidateFiles);
  append(candidateNames, page.candidateNames);
  includedFiles.merge(page.includedFiles);
  for (LaterLinks& later : page.laterLinks) handLinks(later);
  for (PlannedCopy& copy : page.copies) {
    if (!site.building() && copy.writable && listed.insert(copy.output).second) writeConsole(1, copy.output + "\n");
    copies.push_back(std::move(copy));
  }
}

// Pages whose copies have one name: the last one written stays.
void Checker::checkCopies() {
  std::map<std::string, std::vector<const PlannedCopy*>> byOutput;
  for (const PlannedCopy& copy : copies)
    if (copy.writable) byOutput[copy.output].push_back(&copy);
  for (const PlannedCopy& copy : copies) {
    if (!copy.writable) continue;
    const std::vector<const PlannedCopy*>& writers = byOutput[copy.output];
    if (writers.back() == &copy) continue;
    warn(tally, copy.page, 1,
         "its copy " + copy.output + " is written again by " + writers.back()->page +
             ", later in the walk, whose copy is the one that stays");
  }
}

// A copy that no page writes any more still looks current to anyone who
// opens it.
void Checker::checkStaleCopies() {
  std::set<std::string> owned;
  for (const PlannedCopy& copy : copies) owned.insert(copy.output);
  for (const std::string& path : candidateNames) {
    std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    std::vector<std::string_view> parts = splitFileName(name);
    if (parts.size() != 2 || !parts[0].ends_with("OUT")) continue;
    if (owned.count(path) != 0) continue;
    warn(tally, path, 1, "stale copy: no page writes it any more (its page is gone or holds no directive); delete it");
  }
}

// Pages with directives below a folder whose name holds a dot: the walk
// never enters it, so they get no copy.
void Checker::checkSkippedFolders() {
  for (const std::string& folder : skippedFolders) {
    walkTree(folder, [&](const WalkEntry& entry) {
      if (entry.name.front() == '.') return false;
      struct stat info {};
      if (leadsToFolder(entry, info)) return true;
      if (classifyEntry(entry.name) != EntryClass::candidate || !S_ISREG(entry.mode())) return false;
      ReadOutcome page = readFileOutcome(entry.path);
      size_t marker = page.error ? std::string::npos : page.text.find(includeMarker);
      if (marker == std::string::npos) return false;
      warn(tally, entry.path, static_cast<size_t>(std::count(page.text.begin(), page.text.begin() + marker, '\n')) + 1,
           "the walk skips the folder " + folder +
               " (its name holds a dot), so this page gets no copy; rename the folder without the dot");
      return false;
    });
  }
}

void Checker::visit(const WalkEntry& entry, const Source& source) {
  switch (source.kind) {
    case SourceKind::page: checkPage(entry); return;
    case SourceKind::copy:
      if (source.statErrno != 0)
        report(tally, entry.path, 1, true, fileError("open", entry.path, source.statErrno).text);
      else
        toCopy.emplace_back(entry.path, identityOf(source.info));
      return;
    case SourceKind::skippedFolder: skippedFolders.push_back(entry.path); return;
    case SourceKind::leftOut: noteLeftOut(entry, source); return;
    case SourceKind::folder:
    case SourceKind::part:
    case SourceKind::skip: return;
  }
}

void Checker::noteLeftOut(const WalkEntry& entry, const Source& source) {
  if (source.kind != SourceKind::leftOut) return;
  // The ignore file itself is left out as every hidden name is, and is no surprise.
  if (entry.directory == site.root && entry.name == ignoreFileName) return;
  leftOutNames.emplace_back(entry.path.substr(2) + (S_ISDIR(source.info.st_mode) ? "/" : ""), identityOf(source.info));
}

// With -o DIR, after the walk: the pages the build writes, then the files
// it copies, in its order, leaving out every part and every copy the
// default mode left beside a page or a part.
void Checker::listCopies() {
  std::unordered_set<std::string> leftovers;
  std::unordered_set<std::string_view> pages;  // a set, so that a site of many pages stays linear
  for (const PlannedCopy& copy : copies) pages.insert(copy.page);
  for (const auto& candidate : candidateFiles) {
    const std::string& path = candidate.first;
    bool part = includedFiles.count(candidate.second) != 0;
    bool page = pages.count(path) != 0;
    if (part || page) leftovers.insert(leftoverCopyPath(path));
  }
  auto leftOutHere = [&](const std::string& path, const FileIdentity* identity) {
    if (identity != nullptr && includedFiles.count(*identity) != 0) return true;
    if (leftovers.count(path) == 0 || takenBack(site, std::string_view(path).substr(2), false)) return false;
    ++leftOut;
    return true;
  };
  std::unordered_map<std::string, FileIdentity> identities(candidateFiles.begin(), candidateFiles.end());
  for (const PlannedCopy& copy : copies) {
    auto found = identities.find(copy.page);
    bool part = found != identities.end() && includedFiles.count(found->second) != 0;
    // A page that fails is written once it is mended: links to it are not broken.
    if (links && !copy.writable && !part) links->publish(std::string(SitePath{copy.page}.rel()));
    if (!copy.writable || leftOutHere(copy.page, found == identities.end() ? nullptr : &found->second)) continue;
    if (listed.insert(copy.output).second) writeConsole(1, copy.output + "\n");
    if (links) links->publish(std::string(SitePath{copy.page}.rel()));
  }
  for (const auto& [path, identity] : toCopy) {
    if (leftOutHere(path, &identity)) continue;
    std::string output = SitePath{path}.in(site.outDir);
    if (listed.insert(output).second) writeConsole(1, output + "\n");
    if (links) links->addCopiedFile(std::string(SitePath{path}.rel()), path);
  }
}

// So that a dropped .htaccess is never a surprise. A file left out that a
// page includes (a Markdown source, most often) is a part, published
// through its page, and not counted.
void Checker::noteWhatIsLeftOut() {
  size_t hiddenCount = 0;
  std::vector<std::string> hiddenLeftOut;  // the first three
  for (const auto& [name, identity] : leftOutNames) {
    if (includedFiles.count(identity) != 0) continue;
    ++leftOut;
    std::string_view own = std::string_view(name).substr(0, name.size() - (name.back() == '/' ? 1 : 0));
    own.remove_prefix(own.rfind('/') + 1);  // npos + 1: from the start
    if (own.front() == '.' && ++hiddenCount <= 3) hiddenLeftOut.push_back(name);
  }
  if (leftOut == 0) return;
  std::string note = "note: " + counted(leftOut, "file or folder is", "files and folders are") +
                     " not published (left out by " + std::string(ignoreFileName) + " and its defaults)";
  if (hiddenCount > 0) {
    note += ", " + std::to_string(hiddenCount) + " of them hidden: ";
    for (size_t i = 0; i < hiddenLeftOut.size(); ++i) note += (i == 0 ? "" : ", ") + hiddenLeftOut[i];
    if (hiddenCount > hiddenLeftOut.size()) note += ", ...";
  }
  note += "; a \"!\" line in " + std::string(ignoreFileName) + " takes one back\n";
  writeConsole(2, note);
}

}  // namespace

int checkSite(const Site& given) {
  Site site = given;
  if (site.building()) {
    site.output = locateOutput(site.outDir);
    check(readIgnoreFile(site));
  }
  // A source folder named as DIR: the build would refuse it.
  std::optional<Error> refused =
      site.building() ? sourceFolderRefusal(site.outDir, [&] { return hasBuildRecord(site.outDir); }) : std::nullopt;
  Checker checker;
  checker.site = site;
  checker.outIdentity = site.output.identity;
  if (site.building() && site.checkLinks) checker.links = std::make_unique<LinkChecker>(site.outDir, site.jobs);
  if (refused) {
    writeConsole(2, site.outDir + ": error: " + refused->text + "\n" + site.outDir +
                        ": note: " + refused->details.substr(std::string_view("hint: ").size()));
    ++checker.tally.errors;
  }
  // On several threads each page is checked into a checker of its own and
  // joined in walk order; the walk's other steps wait their turn between
  // them. The link check reads the built pages on threads of its own, fed
  // in walk order by the pages as they join.
  std::optional<InOrder> work;
  if (site.jobs > 1) work.emplace(site.jobs, size_t{4} * site.jobs);
  auto inTurn = [&work](std::function<void()> step) {
    if (work) work->submit(nullptr, std::move(step));
    else step();
  };
  walkSite(
      site,
      [&](const WalkEntry& entry, const Source& source) {
        if (!work || source.kind == SourceKind::folder || source.kind == SourceKind::part ||
            source.kind == SourceKind::skip)
          return checker.visit(entry, source);
        WalkEntry walked = entry;
        walked.laterBegin = walked.laterEnd = nullptr;
        if (source.kind != SourceKind::page)
          return inTurn([&checker, walked, source] { checker.visit(walked, source); });
        auto page = std::make_shared<Checker>();
        page->site = site;
        page->outIdentity = checker.outIdentity;
        page->tally.held = &page->heldFindings;
        page->linksLater = checker.links != nullptr;
        work->submit([page, walked] { page->checkPage(walked); }, [&checker, page] { checker.join(*page); });
      },
      [&](const std::string& path, const Error& e) {
        // The build fails on a folder it cannot list; the default mode passes it by.
        if (!site.building()) return;
        inTurn([&checker, path, e] {
          writeConsole(2, path + ": error: " + e.text + "\n");
          ++checker.tally.errors;
        });
      });
  if (work) work->drain();
  work.reset();
  if (site.building()) {
    checker.listCopies();
    checker.noteWhatIsLeftOut();
    if (checker.links)
      checker.links->finish([&](std::string_view file, size_t line, std::string_view text) {
        warn(checker.tally, file, line, text);
      });
  } else {
    checker.checkCopies();
    checker.checkStaleCopies();
    checker.checkSkippedFolders();
  }
  const Tally& tally = checker.tally;
  writeConsole(2, "check: " + counted(tally.errors, "error", "errors") + ", " +
                      counted(tally.warnings, "warning", "warnings") + ", " +
                      counted(checker.listed.size(), "copy", "copies") + " to write\n");
  return tally.errors > 0 ? 2 : tally.warnings > 0 ? 1 : 0;
}
