// From a folder to its expanded copies: walk, classify by name, expand,
// write. A copy is written through writeFileWith and streamed in as it is
// made; the guard looks at the file opened for the write, so a copy that
// would land on its own page or on one of its includes is refused before a
// byte of it is written.
#include "modes/default.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "console/console.h"
#include "expand/page.h"
#include "io/errors.h"
#include "io/files.h"
#include "io/replace.h"
#include "site/inorder.h"
#include "site/path.h"
#include "site/report.h"
#include "site/site.h"
#include "site/sources.h"
#include "site/walk.h"

namespace {

// A copy path that leads to its own page or to a file the page includes (a
// symbolic link, or a second name of the same file) would overwrite that
// file with the expansion and lose it for good; the copy is refused instead,
// before anything is written. target is the copy's file as opened for the
// write, so that no link swapped in after a check can lead the write
// elsewhere. Each source is compared by the identity of the file that was
// read: a name looked up again would only move the question to a later
// moment that another process can race as well, and within the run no page
// is written between its own read and its copy (the several-thread run
// redoes a page whose sources an earlier commit replaced).
// A file a page includes, as the guard compares it.
struct IncludedFile {
  std::string path;
  FileStamp stamp;  // as it was read
};

std::vector<IncludedFile> includedFiles(const Page& page) {
  std::vector<IncludedFile> files;
  files.reserve(page.directives.size());
  for (size_t i = 0; i < page.directives.size(); ++i) files.push_back({page.directives[i].includefile, page.includes[i].stamp});
  return files;
}

std::optional<Error> copyOverSource(const std::string& source, const FileStamp& sourceStamp,
                                    const std::vector<IncludedFile>& includes, const std::string& copy,
                                    const FileStamp& target) {
  auto isTarget = [&target](const FileStamp& stamp) {
    return stamp.inode != 0 && stamp.identity() == target.identity();
  };
  Error e;
  if (isTarget(sourceStamp)) {
    e.text = "expanded copy " + copy + " is the source file " + source + " itself; refusing to overwrite it";
    return e;
  }
  for (const IncludedFile& include : includes) {
    if (!isTarget(include.stamp)) continue;
    e.text = "expanded copy " + copy + " is the file " + include.path + " that " + source +
             " includes; refusing to overwrite it";
    return e;
  }
  return std::nullopt;
}

// A failure ends the run, or with --keep-going is reported and counted. The
// temporaries that other threads have staged for later pages go first.
void fail(const Error& e, const Site& site, RunReport& report) {
  if (!site.keepGoing) {
    removePendingTemporary();
    panic(e);
  }
  reportError(e);
  ++report.failures;
}

void expandCandidate(const WalkEntry& entry, const Site& site, RunReport& report) {
  ReadOutcome source = readFileOutcome(entry.path);
  // A read given up for a stop signal (under --watch, which notes them) is
  // no failure of the page: the run ends before the next one.
  if (source.error && notedStopSignal() != 0) return;
  if (source.error) {
    printPathLine(Colour::red, entry.path);
    fail(*source.error, site, report);
    return;
  }
  const std::string& text = source.text;
  if (!holdsIncludeMarker(text)) return;
  writeConsole(1, entry.path + "\n");
  PageRecord record;
  record.page = entry.path;
  record.output = outputOf(site, entry);
  Page page;
  std::vector<IncludeFailure> failures =
      readPage(text, entry.path, page, site.keepGoing, mappingMarkdown(record.output));
  record.includes = includePaths(page, failures);
  record.failed = true;
  if (!failures.empty() && notedStopSignal() != 0) return;
  if (!failures.empty()) {
    for (const IncludeFailure& failure : failures) {
      printUnreadLine(failure);
      fail(failure.error, site, report);
    }
    report.pages.push_back(std::move(record));
    return;
  }
  // The copy is made while it is written, through the temporary that
  // replaces it, so it is never held whole; a conversion that runs out of
  // memory leaves the old copy and ends the run.
  std::optional<Error> unmade;
  std::optional<Error> refused = writeFileWith(
      record.output,
      [&](const ByteSink& put) {
        unmade = writeCopy(page, put, MarkdownOptions{site.jobs});
        return unmade;
      },
      [&](const FileStamp& target) {
        return copyOverSource(entry.path, source.stamp, includedFiles(page), record.output, target);
      });
  if (unmade) {
    // A mapped include cut short while it was converted is a failed read
    // of it: the old copy stays, and the failure is the page's.
    if (std::optional<IncludeFailure> cut = cutShortInclude(entry.path, page)) {
      printUnreadLine(*cut);
      fail(cut->error, site, report);
      report.pages.push_back(std::move(record));
      return;
    }
    removePendingTemporary();
    panic(*unmade);
  }
  if (refused) {
    fail(*refused, site, report);
  } else {
    printPathLine(Colour::green, record.output);
    record.failed = false;
  }
  report.pages.push_back(std::move(record));
}

// A page named as the walk names it ("./blog/post.html"), as the walk would meet it.
WalkEntry entryFor(const std::string& path) {
  WalkEntry entry;
  size_t slash = path.rfind('/');
  entry.directory = slash == std::string::npos ? "." : path.substr(0, slash);
  entry.name = slash == std::string::npos ? path : path.substr(slash + 1);
  entry.path = path;
  if (lstat(path.c_str(), &entry.info) != 0) entry.info = {};
  return entry;
}

// ---- several pages at once ----------------------------------------------------

// What a worker made of one page for its commit: nothing shown, nothing
// put in place.
struct PreparedPage {
  WalkEntry entry;
  bool plain = false;                // read, and holds no marker
  bool made = false;                 // the copy's bytes are in copy
  bool copyListed = false;           // the walk's listing held a file at the copy's path
  std::vector<FileIdentity> inputs;  // the page and its includes, as read
  PageRecord record;
  std::string copy;  // the copy's bytes
  FileStamp sourceStamp;
  std::vector<IncludedFile> includes;
  std::optional<FileIdentity> standing;  // what stood at the copy's path
  int unchanged = -1;                    // the copy, open, when it holds the bytes already
  int staged = -1;                       // a new copy's bytes, in a file with no name yet

  PreparedPage() = default;
  PreparedPage(const PreparedPage&) = delete;
  PreparedPage& operator=(const PreparedPage&) = delete;
  // A page never committed (the run ended before it) leaves nothing behind.
  ~PreparedPage() { forget(); }

  // What the worker opened and staged, let go.
  void forget() {
    if (unchanged >= 0) close(unchanged);
    if (staged >= 0) close(staged);
    unchanged = staged = -1;
  }

  WriteGuard guard() const {
    return [this](const FileStamp& target) {
      return copyOverSource(entry.path, sourceStamp, includes, record.output, target);
    };
  }

  // Where no copy stood when the folder was listed, its bytes are written
  // here, off the committing thread, to a file in its folder that has no
  // name yet; the commit only names it, in one step, as the sequential
  // run's rename of its temporary does. Whatever fails is left to the
  // commit, which writes the copy as the sequential run does and so meets
  // the same failure.
  void stage() {
    if (copyListed) return;
    staged = openUnnamed(entry.directory, 0644);
    if (staged >= 0 && writeAll(staged, copy) != 0) forget();
  }
};

// A copy larger than this is made at its commit, streamed as the sequential
// run makes it, rather than held whole while it waits.
constexpr size_t heldCopyLimit = size_t{4} << 20;

// The default mode on several threads. A page is read and expanded, and its
// copy made in memory and compared with the copy already there, by a
// worker; the commits, in walk order, print its lines and write the copy the
// way the sequential run writes it. What a worker made is used only where
// the sequential run would have made the same: the commit checks that no
// file the worker read has been replaced by an earlier commit since, and
// that no earlier commit wrote the same copy. Anything else (a failure, a
// copy too large to hold, a copy that is a link, a page seen through a
// linked folder) is done again at its commit exactly as the sequential run
// does it, so the console, the files and the first failure are the
// sequential run's, and nothing after a fatal failure is touched.
struct ParallelRun {
  const Site& site;
  RunReport& report;
  InOrder work;
  std::unordered_set<FileIdentity, FileIdentityHash> replaced;  // files that commits put new bytes over
  std::unordered_set<std::string> written;                      // copies, as plain paths, that commits wrote
  std::vector<std::string> linkedFolders;                       // folders the walk entered through a link

  // A redo of listed pages (the watch mode's) is told of each page's turn.
  const PageTurns* turns = nullptr;
  bool ended = false;  // a turn said to go no further: nothing after it is done

  ParallelRun(const Site& s, RunReport& r) : site(s), report(r), work(s.jobs, size_t{4} * s.jobs) {}

  // What a page's turn does, between what the turns ask and are told.
  template <typename Step>
  void inTurn(const std::string& page, const Step& step) {
    if (turns == nullptr) {
      step();
      return;
    }
    if (ended || !turns->goOn()) {
      ended = true;
      return;
    }
    step();
    turns->done(page);
  }

  bool underLinkedFolder(const std::string& directory) const {
    for (const std::string& folder : linkedFolders)
      if (directory == folder || (directory.starts_with(folder) && directory[folder.size()] == '/')) return true;
    return false;
  }

  // The sequential run's own step, with what it replaces noted.
  void expandHere(const WalkEntry& entry) {
    std::string copy = entry.directory + "/" + expandedCopyName(entry.name);
    struct stat before {};
    if (stat(copy.c_str(), &before) == 0) replaced.insert(identityOf(before));
    expandCandidate(entry, site, report);
    written.insert(plainPath(copy));
  }

  static void prepare(PreparedPage& p, bool keepGoing, unsigned threads) {
    const WalkEntry& entry = p.entry;
    ReadOutcome source = readFileOutcome(entry.path);
    if (source.error) return;
    p.inputs.push_back(source.stamp.identity());
    if (!holdsIncludeMarker(source.text)) {
      p.plain = true;
      return;
    }
    // Parts that alone pass the limit make a copy that mostly does too: it
    // is left to the commit before any of it is made, not made twice, and
    // an include that would pass it is not even read.
    if (source.text.size() > heldCopyLimit) return;
    size_t room = heldCopyLimit - source.text.size();
    // Read, not mapped: a mapped include would make a commit that writes
    // the same file meanwhile wait for this page.
    IncludeReader withinRoom = [&room](const std::string& path, bool) {
      ReadOutcome read = readFileWithin(path, room);
      if (!read.error) room -= std::min(room, read.text.size());
      return read;
    };
    Page page;
    if (!readPage(source.text, entry.path, page, keepGoing, withinRoom).empty()) return;
    for (const ReadOutcome& include : page.includes) p.inputs.push_back(include.stamp.identity());
    bool tooLarge = false;
    std::optional<Error> unmade = writeCopy(page, [&](std::string_view piece) {
      if (tooLarge || p.copy.size() + piece.size() > heldCopyLimit) {
        tooLarge = true;
        return;
      }
      p.copy += piece;
    }, MarkdownOptions{threads});
    if (unmade || tooLarge) {
      std::string().swap(p.copy);
      return;
    }
    p.record.page = entry.path;
    p.record.output = entry.directory + "/" + expandedCopyName(entry.name);
    p.record.includes = includePaths(page, {});
    p.sourceStamp = source.stamp;
    p.includes = includedFiles(page);
    p.made = true;
    if (p.copyListed) p.unchanged = openIfHolding(p.record.output, p.copy, p.guard(), p.standing);
    else p.stage();
  }

  void commit(PreparedPage& p) {
    bool fresh = std::none_of(p.inputs.begin(), p.inputs.end(),
                              [this](const FileIdentity& id) { return replaced.count(id) != 0; });
    if (fresh && p.plain) return;
    std::string copy = p.made ? plainPath(p.record.output) : std::string();
    if (!fresh || !p.made || written.count(copy) != 0) {
      p.forget();
      expandHere(p.entry);
      return;
    }
    writeConsole(1, p.entry.path + "\n");
    std::optional<Error> refused;
    if (p.staged >= 0 && nameUnnamed(p.staged, p.record.output) == 0) {
      // In place, where nothing stood: what the sequential run's write does.
    } else if (p.unchanged < 0 || touchFile(p.unchanged) != 0) {
      refused = writeFileWith(p.record.output, fillWith(p.copy), p.guard());
      if (p.standing) replaced.insert(*p.standing);
    }
    written.insert(std::move(copy));
    p.record.failed = refused.has_value();
    if (refused) fail(*refused, site, report);
    else printPathLine(Colour::green, p.record.output);
    report.pages.push_back(std::move(p.record));
  }

  void visit(const WalkEntry& entry, const Source& source) {
    if (source.kind == SourceKind::folder) {
      // A folder reached through a link may be one the walk has met
      // already, whose copies the pages in flight are still to write: its
      // listing waits for them.
      if (S_ISLNK(entry.mode()) || underLinkedFolder(entry.directory)) {
        work.drain();
        if (!underLinkedFolder(entry.directory)) linkedFolders.push_back(entry.path);
      }
      return;
    }
    if (source.kind != SourceKind::page) return;
    visitPage(entry, listedAfter(entry, expandedCopyName(entry.name)));
  }

  // copy: what stands at the page's copy, as its folder was listed, or nothing.
  void visitPage(const WalkEntry& entry, const struct stat* copy) {
    // A copy that is a link, or a page seen through a linked folder, may
    // write where the walk has already looked: it is done in its turn, with
    // nothing after it under way.
    if ((copy != nullptr && S_ISLNK(copy->st_mode)) || underLinkedFolder(entry.directory)) {
      work.drain();
      inTurn(entry.path, [&] { expandHere(entry); });
      return;
    }
    auto p = std::make_shared<PreparedPage>();
    p->entry = entry;
    p->entry.laterBegin = p->entry.laterEnd = nullptr;
    p->copyListed = copy != nullptr;
    bool keepGoing = site.keepGoing;
    unsigned threads = site.jobs;
    work.submit([p, keepGoing, threads] { prepare(*p, keepGoing, threads); },
                [this, p] { inTurn(p->entry.path, [&] { commit(*p); }); });
  }

  // The watch mode's pages, named as the walk names them: each is done as
  // expandPage does it, with its turn. Where the walk would have met a
  // folder through a link on the way to a page, the page is done as one
  // the walk meets below that folder.
  void visitListed(const std::string& path) {
    if (ended) return;
    WalkEntry entry = entryFor(path);
    if (classifySource(site, entry).kind != SourceKind::page) {
      work.submit(nullptr, [this, path] { inTurn(path, [] {}); });
      return;
    }
    noteLinkedFolders(entry.directory);
    std::string copy = entry.directory + "/" + expandedCopyName(entry.name);
    struct stat standing {};
    visitPage(entry, lstat(copy.c_str(), &standing) == 0 ? &standing : nullptr);
  }

  // Every folder below the root on the way to directory that is a link, each looked at once.
  std::set<std::string> foldersLookedAt;
  void noteLinkedFolders(const std::string& directory) {
    if (!directory.starts_with(site.root + "/")) return;
    for (size_t end = directory.find('/', site.root.size() + 1);; end = directory.find('/', end + 1)) {
      std::string folder = directory.substr(0, end);
      struct stat info {};
      if (foldersLookedAt.insert(folder).second && lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode) &&
          !underLinkedFolder(folder))
        linkedFolders.push_back(folder);
      if (end == std::string::npos) return;
    }
  }
};

}  // namespace

void expandTree(const Site& site, RunReport& report) {
  report.folders.push_back(site.root);
  if (site.jobs <= 1) {
    walkSite(site, [&](const WalkEntry& entry, const Source& source) {
      if (source.kind == SourceKind::folder) report.folders.push_back(entry.path);
      if (source.kind == SourceKind::page) expandCandidate(entry, site, report);
    });
    return;
  }
  ParallelRun run(site, report);
  walkSite(site, [&run, &report](const WalkEntry& entry, const Source& source) {
    if (source.kind == SourceKind::folder) report.folders.push_back(entry.path);
    run.visit(entry, source);
  });
  run.work.drain();
}

void expandPage(const std::string& path, const Site& site, RunReport& report) {
  WalkEntry entry = entryFor(path);
  if (classifySource(site, entry).kind == SourceKind::page) expandCandidate(entry, site, report);
}

void expandPages(const std::vector<std::string>& paths, const Site& site, RunReport& report,
                 const PageTurns& turns) {
  if (site.jobs <= 1) {
    for (const std::string& path : paths) {
      if (!turns.goOn()) break;
      expandPage(path, site, report);
      turns.done(path);
    }
    return;
  }
  ParallelRun run(site, report);
  run.turns = &turns;
  for (const std::string& path : paths) run.visitListed(path);
  run.work.drain();
}

void scrapDirectory(const std::string& path) {
  Site site;
  site.root = path;
  RunReport report;
  expandTree(site, report);
}
