// A built page is made by the expansion, which tells where each stretch of
// the copy's lines came from: the page's lines, a part's from its first, or
// a Markdown conversion, whose lines are not the Markdown file's, so a
// reference found there is looked up in the Markdown text itself (and put
// on the directive's line when it is not found as written). The parse is the expensive step, and pages are
// independent: worker threads take the pages in turn as the walk adds them,
// every result goes into its page's own slot, and nothing is printed until
// all are in, so the report does not depend on the threads.
#include "check/linkcheck.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "check/links.h"
#include "io/files.h"
#include "site/path.h"

namespace {

constexpr size_t pagesPerBatch = 256;

bool isHtmlName(std::string_view path) {
  auto endsWith = [&](std::string_view ending) {
    if (path.size() < ending.size()) return false;
    for (size_t i = 0; i < ending.size(); ++i) {
      char c = path[path.size() - ending.size() + i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != ending[i]) return false;
    }
    return true;
  };
  return endsWith(".html") || endsWith(".htm") || endsWith(".xhtml");
}

// Puts reference at the line it came from: the page's, a part's, or, in
// converted Markdown, the line of the Markdown file where it is written as
// it stands (else the directive's line of the page).
void locate(const HeldPage* held, std::string_view pageFile, const std::vector<CopySpan>& spans,
            LocatedReference& reference, size_t builtLine) {
  auto span = std::upper_bound(spans.begin(), spans.end(), builtLine,
                               [](size_t l, const CopySpan& s) { return l < s.firstLine; });
  if (span == spans.begin() || held == nullptr) {
    reference.file = std::string(pageFile);
    reference.line = builtLine;
    return;
  }
  --span;
  if (span->directive == ownLines) {
    reference.file = std::string(pageFile);
    reference.line = span->sourceLine + (builtLine - span->firstLine);
    return;
  }
  if (span->part != nullptr) {
    // A stretch of a nested part: its own lines, or a conversion made on
    // the part's directive line.
    reference.file = span->part->file;
    reference.line = span->part->firstLine + (span->part->converted ? 0 : builtLine - span->firstLine);
    return;
  }
  const Directive& d = held->page.directives[span->directive];
  if (!d.markdown) {
    reference.file = d.includefile;
    reference.line = span->sourceLine + (builtLine - span->firstLine);
    return;
  }
  std::string_view markdown = held->page.includes[span->directive].text;
  size_t at = reference.value.empty() ? std::string_view::npos : markdown.find(reference.value);
  if (at == std::string_view::npos) {
    reference.file = std::string(pageFile);
    reference.line = d.lineNumber;
    return;
  }
  reference.file = d.includefile;
  reference.line =
      static_cast<size_t>(std::count(markdown.begin(), markdown.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
}

void readOne(CheckedPage& page) {
  try {
    std::string html;
    std::vector<CopySpan> spans;
    if (page.held) {
      html = assembleCopyWithOrigins(page.held->page, spans);
    } else {
      ReadOutcome read = readFileOutcome(page.file);
      if (read.error) return;  // the build reports it; a page it cannot read has no links to check
      html = std::move(read.text);
    }
    PageLinks links = readLinks(html);
    page.tooDeep = links.tooDeep;
    page.hasBase = links.hasBase;
    page.anchors = std::move(links.anchors);
    for (LinkReference& found : links.references) {
      LocatedReference reference;
      reference.value = std::move(found.value);
      locate(page.held.get(), page.file, spans, reference, found.line);
      page.references.push_back(std::move(reference));
    }
  } catch (const std::bad_alloc&) {
    page.references.clear();  // too large to read here: its links go unchecked
  }
  page.held.reset();
}

// How the author would write target from the page at pageOutput: relative
// when it lies in the page's folder or below, else from the root.
std::string asWritten(std::string_view target, std::string_view pageOutput, bool fromRoot) {
  size_t slash = pageOutput.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : pageOutput.substr(0, slash + 1);
  if (!fromRoot && target.substr(0, folder.size()) == folder) return std::string(target.substr(folder.size()));
  std::string written = "/";
  written += target;
  return written;
}

}  // namespace

LinkChecker::LinkChecker(std::string outputFolder, unsigned jobs)
    : outDir(std::move(outputFolder)), threads(std::max(1u, jobs)) {}

LinkChecker::~LinkChecker() { stopWorkers(); }

void LinkChecker::readBuiltPage(std::string output, std::string file, std::unique_ptr<HeldPage> held) {
  if (!isHtmlName(output)) return;
  CheckedPage page;
  page.output = std::move(output);
  page.file = std::move(file);
  page.held = std::move(held);
  add(std::move(page));
}

void LinkChecker::publish(std::string output) { outputs.insert(std::move(output)); }

void LinkChecker::addCopiedFile(std::string output, std::string file) {
  outputs.insert(output);
  readBuiltPage(std::move(output), std::move(file), nullptr);
}

void LinkChecker::addPart(std::string path) { parts.insert(plainPath(path)); }

void LinkChecker::add(CheckedPage page) {
  if (workers.empty()) {
    // The walk is one thread already: as many more as the run may have.
    // A thread the system cannot make is done without: the walk's thread
    // reads whatever the workers leave.
    try {
      for (unsigned t = 1; t < threads; ++t)
        workers.emplace_back([this] {
          while (CheckedPage* next = take()) readOne(*next);
        });
    } catch (const std::system_error&) {
    }
  }
  size_t waiting;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(guard);
    pages.push_back(std::move(page));
    waiting = pages.size() - nextToRead;
    wake = idle > 0;
  }
  // A busy worker takes the page when it is done: only an idle one needs waking.
  if (wake) added.notify_one();
  // Held pages cost their text and their parts' until they are read: past
  // a batch, the walk reads one itself before it goes on.
  if (waiting > pagesPerBatch) {
    std::unique_lock<std::mutex> lock(guard);
    if (nextToRead == pages.size()) return;
    CheckedPage* next = &pages[nextToRead++];
    lock.unlock();
    readOne(*next);
  }
}

// The next page to read, or nothing once the walk is over and every page
// is taken; a worker waits here for more.
CheckedPage* LinkChecker::take() {
  std::unique_lock<std::mutex> lock(guard);
  ++idle;
  added.wait(lock, [this] { return closing || nextToRead < pages.size(); });
  --idle;
  if (nextToRead == pages.size()) return nullptr;
  return &pages[nextToRead++];
}

void LinkChecker::stopWorkers() {
  {
    std::lock_guard<std::mutex> lock(guard);
    closing = true;
  }
  added.notify_all();
  for (std::thread& worker : workers) worker.join();
  workers.clear();
}

// What is wrong with reference of page, or nothing: every file the build
// writes is known by now.
std::string LinkChecker::judge(const CheckedPage& page, const LocatedReference& reference) const {
  if (page.hasBase && reference.value.substr(0, 1) != "/") return {};  // <base href> decides where they lead
  LinkTarget target = resolveLink(page.output, reference.value);
  if (target.external) return {};
  std::string path = target.path;
  // "blog" for a folder leads to blog/index.html, as a server answers it.
  if (outputs.count(path) == 0 && !target.folder && outputs.count(path + "/index.html") != 0) path += "/index.html";
  std::string inDir = outDir == "/" ? outDir : outDir + "/";
  if (outputs.count(path) == 0) {
    if (parts.count(path) != 0)
      return "link \"" + reference.value + "\" leads to " + path +
             ", a part that pages include; parts are not published in " + inDir;
    bool fromRoot = reference.value.substr(0, 1) == "/";
    std::vector<std::string> suggestions;
    if (target.folder) {
      // A folder is meant: the folders a server would answer for.
      std::call_once(folderNamesMade, [this] {
        std::vector<std::string> folders;
        for (const std::string& output : outputs)
          if (output.ends_with("/index.html")) folders.push_back(output.substr(0, output.size() - 11));
        folderNames = indexNames(std::move(folders));
      });
      suggestions = nearMisses(folderNames, path.substr(0, path.size() - std::min<size_t>(path.size(), 11)));
      for (std::string& s : suggestions) s = asWritten(s + "/", page.output, fromRoot);
    } else {
      std::call_once(outputNamesMade, [this] { outputNames = indexNames({outputs.begin(), outputs.end()}); });
      suggestions = nearMisses(outputNames, path);
      for (std::string& s : suggestions) s = asWritten(s, page.output, fromRoot);
    }
    std::string text = "link \"" + reference.value + "\" leads to no file in " + inDir;
    if (!suggestions.empty()) text += "; " + didYouMean(suggestions);
    return text;
  }
  if (!target.hasFragment || target.fragment.empty() || target.fragment == "top") return {};
  auto anchors = anchorsByOutput.find(path);
  if (anchors == anchorsByOutput.end()) return {};  // not a page that was read: nothing to say
  if (anchors->second.count(target.fragment) != 0 || anchors->second.count(percentDecoded(target.fragment)) != 0)
    return {};
  std::string text = "link \"" + reference.value + "\" leads to " + inDir + path + ", which has no id or name \"" +
                     target.fragment + "\"";
  std::vector<std::string> close;
  size_t best = 3;
  for (const std::string& anchor : anchors->second) {
    size_t distance = boundedDistance(target.fragment, anchor, 2);
    if (distance > 2 || distance > best) continue;
    if (distance < best) {
      close.clear();
      best = distance;
    }
    close.push_back("#" + anchor);
  }
  std::sort(close.begin(), close.end());
  if (!close.empty() && close.size() <= 2) text += "; " + didYouMean(close);
  return text;
}

void LinkChecker::finish(const LinkFinding& finding) {
  // The walk is over: this thread reads what is left beside the workers.
  {
    std::lock_guard<std::mutex> lock(guard);
    closing = true;
  }
  added.notify_all();
  while (CheckedPage* next = take()) readOne(*next);
  stopWorkers();
  for (CheckedPage& page : pages) {
    std::unordered_set<std::string>& anchors = anchorsByOutput[page.output];
    for (std::string& anchor : page.anchors) anchors.insert(std::move(anchor));
    std::vector<std::string>().swap(page.anchors);
  }
  // Every reference is judged on the threads, each into its own slot; only
  // the report is made in order, here.
  std::vector<std::vector<std::string>> verdicts(pages.size());
  std::atomic<size_t> nextPage{0};
  auto work = [&] {
    for (size_t i = nextPage++; i < pages.size(); i = nextPage++) {
      const CheckedPage& page = pages[i];
      if (page.tooDeep || outputs.count(page.output) == 0) continue;
      verdicts[i].reserve(page.references.size());
      for (const LocatedReference& reference : page.references) verdicts[i].push_back(judge(page, reference));
    }
  };
  unsigned judgeThreads = std::min(threads, static_cast<unsigned>(pages.size() / pagesPerBatch + 1));
  std::vector<std::thread> judges;
  try {
    for (unsigned t = 1; t < judgeThreads; ++t) judges.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads judge: this one takes what the others do not.
  }
  work();
  for (std::thread& judgeThread : judges) judgeThread.join();
  std::unordered_set<std::string> reported;  // file, line and reference: one cause, said once
  for (size_t i = 0; i < pages.size(); ++i) {
    const CheckedPage& page = pages[i];
    if (outputs.count(page.output) == 0) continue;  // a part after all: not published
    if (page.tooDeep) {
      finding(page.file, 1, "elements nested more than 4096 deep: the page's links are not checked");
      continue;
    }
    for (size_t r = 0; r < page.references.size(); ++r) {
      if (verdicts[i][r].empty()) continue;
      const LocatedReference& reference = page.references[r];
      std::string key = reference.file + '\0' + std::to_string(reference.line) + '\0' + reference.value;
      if (reported.insert(key).second) finding(reference.file, reference.line, verdicts[i][r]);
    }
  }
}
