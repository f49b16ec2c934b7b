// From a source tree to a published folder, in four passes: walk the tree
// once (stats only), decide and build every page in walk order, copy every
// other file that no page includes, then remove what an earlier build wrote
// and this one no longer gives. What makes a rebuild cheap is that every
// decision is taken from stamps (build/freshness): a page whose own stamp,
// whose includes' stamps and whose output's stamp all match the record is
// neither read nor written. What keeps DIR and the record in step is that
// the record in memory is changed file by file as DIR is, and written
// (atomically) on every way out: the end, a failure, an interruption.
#include "build/build.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "build/freshness.h"
#include "build/output.h"
#include "build/prune.h"
#include "build/record.h"
#include "build/recordfile.h"
#include "console/console.h"
#include "expand/nested.h"
#include "expand/page.h"
#include "io/errors.h"
#include "io/files.h"
#include "io/replace.h"
#include "site/inorder.h"
#include "site/path.h"
#include "site/report.h"
#include "site/site.h"
#include "site/sources.h"

namespace {

uint32_t permissionsOf(const struct stat& info) { return static_cast<uint32_t>(info.st_mode & 07777); }
RecordStamp recordStamp(const struct stat& info) { return recordStamp(stampOf(info)); }

// A regular file found by the walk (a link is taken as what it points to).
struct SourceFile {
  SitePath path;
  FileStamp stamp;   // a site has many files: only what the build compares
  struct timespec atime {};
  struct timespec mtime {};
  int statErrno = 0;  // a link whose target could not be had
  bool candidate = false;
  bool page = false;      // holds directives: built, not copied
  bool fresh = false;     // a page the record shows up to date
  bool leftOut = false;   // neither built nor copied: left out by the rule, a part, or a copy the default mode left
  Freshness freshness = Freshness::stale;
  std::optional<ReadOutcome> source;  // a page read to learn its parts, kept until it is built
};

// The same path inside DIR: "blog/post.html".
std::string_view relOf(const SourceFile& file) { return file.path.rel(); }

// What the build learns of one file that a directive names, looked up once
// however many pages name it.
struct IncludeInfo {
  std::optional<std::optional<FileStamp>> stamp;  // once looked up: the stamp, or that it does not exist
  std::optional<bool> insideOutput;               // once looked up: whether it lies in DIR
  bool readOnce = false;                          // read for one page so far
  std::shared_ptr<const ReadOutcome> kept;        // read for two or more: kept for the rest
};

struct Build {
  Build(const Site& s, RunReport& r) : site(s), report(r) {}
  Site site;  // with where DIR lies, once it is made
  RunReport& report;
  OutputFolder out;
  RecordFile recordFile;  // its record is what DIR holds now, changed as DIR is
  bool trustRecord = false;
  int lockFd = -1;                   // holds DIR's lock for the whole build
  bool recordToRead = false;         // looked at, to be read while the sources are walked
  std::thread lister;                // reads the record and lists DIR while the sources are walked
  mode_t defaultPermissions = 0644;  // what a new file gets without asking

  std::vector<SourceFile> files;
  std::vector<std::string> walkedFolders;                  // relative to the root, "" for the root
  std::vector<std::string> unlistedFolders;                // the same, for those that could not be listed
  std::unordered_map<std::string_view, size_t> fileByRel;  // into files, once the walk is done
  std::unordered_set<FileIdentity, FileIdentityHash> parts;  // every file some page includes
  std::vector<const RecordOutput*> kept;                   // outputs this build wrote or found up to date
  std::unordered_map<std::string, IncludeInfo> includes;   // by path as the directives name it
  // includes, while pages are expanded on several threads: most look-ups
  // find what they want, and only read.
  std::shared_mutex includesLock;
  std::map<std::string, RecordStamp> plainPages;           // the record's next "plain" lines

  // Outputs put in place by the workers ahead of their turn (placeAhead):
  // the journal that names them first, once this thread has opened it, and
  // the folders of DIR that the workers know to be real ones, each with the
  // registration of one made ahead that no commit has reached yet.
  struct AheadFolder {
    int slot = -1;
    unsigned round = 0;
  };
  std::atomic<int> aheadJournal{-1};
  std::mutex aheadFoldersLock;
  std::unordered_map<std::string, AheadFolder, StringHash, std::equal_to<>> aheadFolders;
  std::thread::id committer;  // the thread that commits, which never places ahead

  size_t built = 0;
  size_t unchanged = 0;  // of the pages built, those whose bytes DIR held already
  size_t upToDate = 0;
  size_t copied = 0;
  size_t removed = 0;

  BuildRecord& record() { return recordFile.record; }
};

std::string parentOf(std::string_view rel) { return std::string(folderOf(rel)); }

// ---- the record on every way out ------------------------------------------------

// The output rel of an earlier build stays, as the record describes it.
void keep(Build& b, std::string_view rel) {
  auto found = b.record().outputs.find(rel);
  if (found != b.record().outputs.end()) b.kept.push_back(&found->second);
}

// The output rel is now what output describes.
void noteOutput(Build& b, std::string_view rel, RecordOutput output) {
  auto found = b.record().outputs.find(rel);
  if (found == b.record().outputs.end()) found = b.record().outputs.emplace(std::string(rel), RecordOutput{}).first;
  found->second = std::move(output);
  b.kept.push_back(&found->second);
  b.recordFile.changed = true;
}

// Removes every output and folder put in place ahead of its turn and not
// reached by a commit yet: DIR is then what the sequential run has made so
// far. First, before the record is written, so that no kill can leave one
// that the record does not name.
void takeBack(Build& b) {
  takeBackAhead();
  std::lock_guard<std::mutex> guard(b.aheadFoldersLock);
  b.aheadFolders.clear();
}

void fail(Build& b, const Error& e) {
  if (!b.site.keepGoing) {
    takeBack(b);
    // A folder the walk could not list ends the build while the record is
    // read and DIR listed.
    if (b.lister.joinable()) b.lister.join();
    // Whatever was done before the failure stays, and the record says so.
    saveRecord(b.recordFile);
    panic(e);
  }
  reportError(e);
  ++b.report.failures;
  b.report.failureText += errorReport(e);
}

// Thrown to end a build that a watch runs, once its record is written.
struct Stopped {};

void stopIfAsked(Build& b) {
  int signalNumber = notedStopSignal();
  if (signalNumber == 0) return;
  takeBack(b);
  saveRecord(b.recordFile);
  if (b.site.watching) throw Stopped{};
  std::signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

// Once the record is read: -B trusts no stamp, but still knows what
// tessel wrote, for pruning. A record with a journal is that of a build
// that was killed: what it says of inputs may be older than what DIR
// holds, so it is trusted only for what tessel wrote.
void settleRecord(Build& b) {
  const BuildRecord& record = b.recordFile.record;
  b.trustRecord = b.recordFile.usable && !b.site.always && record.written.empty() && record.made.empty();
}

// Makes DIR, takes its lock and reads its record (or looks at it, to be
// read while the site is walked).
void openOutput(Build& b) {
  b.out = openOutputFolder(b.site.outDir, [&b] { return hasBuildRecord(b.site.outDir); });
  b.site.output = b.out.place;
  b.lockFd = lockOutputFolder(b.out);
  std::optional<std::string> root = realPath(".");
  std::string path = recordPathFor(root.value_or("."), b.out.place.real);
  std::string legacy = b.out.pathOf(legacyRecordName);
  struct stat info {};
  // On several threads the record is read and parsed while the site is
  // walked; only its warning, if any, is given here, in its place. A
  // record an earlier version left in DIR is taken over the old way.
  if (b.site.jobs > 1 && lstat(legacy.c_str(), &info) != 0) {
    b.recordFile.path = path;
    b.recordToRead = lookAtRecord(b.recordFile);
    return;
  }
  b.recordFile = loadRecordOrLegacy(path, legacy);
  settleRecord(b);
}

bool insideOutput(const Build& b, const std::string& path) {
  std::optional<std::string> real = realPath(path);
  return real && isAtOrBelow(*real, b.out.place.real);
}

// ---- the walk --------------------------------------------------------------------

// Threads that list the site's folders ahead of the walk: a few are
// enough to keep ahead of it, and one thread lists nothing ahead.
unsigned walkListers(const Site& site) { return site.jobs > 1 ? std::min(site.jobs, 4u) : 0; }

void walkSources(Build& b) {
  b.walkedFolders.push_back("");
  b.report.folders.push_back(b.site.root);
  // A folder that cannot be listed is a failure, and what an earlier build
  // published from it stays: its sources are unknown, not gone.
  auto unlisted = [&b](const std::string& path, const Error& e) {
    b.unlistedFolders.emplace_back(path == b.site.root ? std::string_view() : SitePath{path}.rel());
    fail(b, e);
  };
  walkSite(
      b.site,
      [&b](const WalkEntry& entry, const Source& source) {
        if (source.kind == SourceKind::folder) {
          b.walkedFolders.emplace_back(SitePath{entry.path}.rel());
          b.report.folders.push_back(entry.path);
        }
        // A file the rule leaves out is kept too, unpublished, for its stamp: a
        // page may still include it (a Markdown source), and need not stat it.
        bool leftOutFile = source.kind == SourceKind::leftOut && source.statErrno == 0 && S_ISREG(source.info.st_mode);
        if (source.kind != SourceKind::page && source.kind != SourceKind::copy && !leftOutFile) return;
        SourceFile file;
        file.leftOut = leftOutFile;
        file.path.walk = entry.path;
        file.stamp = stampOf(source.info);
        file.atime = source.info.st_atim;
        file.mtime = source.info.st_mtim;
        file.statErrno = source.statErrno;
        file.candidate = source.kind == SourceKind::page;
        b.files.push_back(std::move(file));
      },
      unlisted, walkListers(b.site));
}

// Keeps every output of an earlier build that lies below a folder the walk
// could not list.
void keepBelowUnlisted(Build& b) {
  for (const std::string& folder : b.unlistedFolders)
    for (auto it = b.record().outputs.begin(); it != b.record().outputs.end(); ++it)
      if (folder.empty() ||
          (it->first.size() > folder.size() && it->first.starts_with(folder) && it->first[folder.size()] == '/'))
        b.kept.push_back(&it->second);
}

// What DIR holds, listed once per folder: the stamps that the up-to-date
// checks compare. The folders are those that the record or the walk names.
// On several threads those the record names are listed while the sources
// are walked (the two touch nothing in common, and neither prints), then
// the walk's others.
void walkSourcesAndListOutput(Build& b) {
  std::set<std::string> recorded;
  auto listRecorded = [&b, &recorded] {
    if (b.recordToRead) readRecord(b.recordFile);
    b.recordToRead = false;
    recorded.insert(b.record().folders.begin(), b.record().folders.end());
    recorded.emplace("");
    std::string_view last;  // the outputs are sorted: a folder's files come together
    for (const auto& [rel, output] : b.record().outputs) {
      std::string_view folder = folderOf(rel);
      if (folder != last) recorded.emplace(folder);
      last = folder;
    }
    b.out.files.reserve(b.record().outputs.size() + b.record().outputs.size() / 4);
    listOutputFolder(b.out, recorded);
  };
  if (b.site.jobs > 1) {
    try {
      b.lister = std::thread(listRecorded);
    } catch (const std::system_error&) {
    }
  }
  // One thread reads the record before the walk, as it always has.
  if (!b.lister.joinable() && b.recordToRead) {
    readRecord(b.recordFile);
    b.recordToRead = false;
  }
  walkSources(b);
  if (b.lister.joinable()) b.lister.join();
  else listRecorded();
  settleRecord(b);
  std::set<std::string> walkedOnly;
  for (const std::string& folder : b.walkedFolders)
    if (recorded.count(folder) == 0) walkedOnly.insert(folder);
  listOutputFolder(b.out, walkedOnly);
  b.fileByRel.reserve(b.files.size());
  for (size_t i = 0; i < b.files.size(); ++i) b.fileByRel.emplace(relOf(b.files[i]), i);
}

// The journal of a killed build joins the record: an output it put in
// place, still with the stamp it was given, is tessel's (so pruned when its
// source is gone), and so is a folder it made. Its inputs are unknown, so
// it is built again like any output the record cannot vouch for.
void takeJournal(Build& b) {
  BuildRecord& record = b.record();
  if (record.written.empty() && record.made.empty()) return;
  for (const auto& [rel, stamp] : record.written) {
    const FileStamp* now = b.out.listed(rel);
    if (now == nullptr || recordStamp(*now) != stamp) continue;  // never put in place, or changed since
    auto found = record.outputs.find(rel);
    if (found == record.outputs.end()) {
      RecordOutput output;
      output.permissions = now->mode & 07777;
      output.inputs.push_back({"./" + rel, RecordStamp{}});
      found = record.outputs.emplace(rel, std::move(output)).first;
    }
    found->second.stamp = stamp;
  }
  record.folders.insert(record.made.begin(), record.made.end());
  record.written.clear();
  record.made.clear();
  b.recordFile.changed = true;
}

// ---- writing into DIR ------------------------------------------------------------

// A folder that a worker made ahead of its turn is made at the first commit
// that needs it, as far as the record can tell: the record names it from
// then on (the journal did already), and no take-back removes it.
std::optional<Error> prepareOutputFolder(Build& b, const std::string& folder) {
  if (folder.empty() || b.out.readyFolders.count(folder) != 0) return std::nullopt;
  std::lock_guard<std::mutex> guard(b.aheadFoldersLock);
  for (std::string_view f = folder; !f.empty() && b.out.readyFolders.count(f) == 0; f = folderOf(f)) {
    auto ahead = b.aheadFolders.find(f);
    if (ahead == b.aheadFolders.end() || ahead->second.slot < 0) continue;
    if (aheadStillPlaced(ahead->second.round)) {
      keepAhead(ahead->second.slot);
      b.record().folders.emplace(f);
      b.recordFile.changed = true;
    }
    ahead->second.slot = -1;
  }
  std::optional<Error> unrecorded;
  std::optional<Error> e = prepareFolder(b.out, folder, [&](std::string_view made) {
    b.record().folders.emplace(made);
    b.recordFile.changed = true;
    b.aheadFolders[std::string(made)] = Build::AheadFolder{};
    if (!unrecorded) unrecorded = journalFolder(b.recordFile, made);
  });
  return e ? e : unrecorded;
}

// The fill of an output's temporary ends here: its stamp, now final (a
// rename keeps it), goes to the journal before the rename puts it in place.
std::optional<Error> journalTemporary(Build& b, std::string_view rel, int fd, const std::string& target) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return fileError("write", target, errno);
  return journalWrite(b.recordFile, rel, recordStamp(info));
}

// ---- pages -----------------------------------------------------------------------

// Any thread may ask: the table is shared, the stat made outside the lock.
std::optional<FileStamp> includeStamp(Build& b, const std::string& path) {
  // A file the walk found under the same path needs no second stat.
  auto walked = b.fileByRel.find(path);
  if (walked != b.fileByRel.end() && b.files[walked->second].statErrno == 0) return b.files[walked->second].stamp;
  {
    std::shared_lock<std::shared_mutex> guard(b.includesLock);
    auto known = b.includes.find(path);
    if (known != b.includes.end() && known->second.stamp) return *known->second.stamp;
  }
  struct stat found {};
  std::optional<FileStamp> stamp = stat(path.c_str(), &found) == 0 ? std::optional<FileStamp>(stampOf(found)) : std::nullopt;
  std::lock_guard<std::shared_mutex> guard(b.includesLock);
  IncludeInfo& info = b.includes[path];
  if (!info.stamp) info.stamp = stamp;
  return *info.stamp;
}

void notePart(Build& b, const FileStamp& stamp) { b.parts.insert(stamp.identity()); }

PageRecord pageRecord(const Build& b, const SourceFile& file) {
  PageRecord page;
  page.page = file.path.walk;
  page.output = b.out.pathOf(relOf(file));
  return page;
}

const RecordOutput* recordedOutput(const Build& b, const SourceFile& file) {
  auto found = b.recordFile.record.outputs.find(relOf(file));
  return found == b.recordFile.record.outputs.end() ? nullptr : &found->second;
}

// A page the record knows: its includes, at every depth, are parts whatever
// the outcome.
Freshness checkPageFreshness(Build& b, const SourceFile& file) {
  const RecordOutput* recorded = recordedOutput(b, file);
  Freshness freshness =
      pageFreshness(recorded, file.path.walk, file.stamp, b.out.listed(relOf(file)),
                    [&b](const std::string& path) {
                      std::optional<FileStamp> stamp = includeStamp(b, path);
                      if (stamp) notePart(b, *stamp);
                      return stamp;
                    },
                    b.recordFile.mtimeNs);
  return freshness;
}

// A page found up to date, as the record describes it, joins the report.
void keepFreshPage(Build& b, const SourceFile& file) {
  const RecordOutput* recorded = recordedOutput(b, file);
  PageRecord page = pageRecord(b, file);
  page.includes.reserve(recorded->inputs.size() - 1);
  for (size_t i = 1; i < recorded->inputs.size(); ++i) page.includes.push_back(recorded->inputs[i].path);
  b.report.pages.push_back(std::move(page));
  b.kept.push_back(recorded);
}

// Writes bytes to the output rel unless it already holds them; the new
// stamp goes to stamp.
// staged, when not -1, is a file without a name that holds the bytes with
// the permissions already: where nothing stands at the output, it is only
// given its name.
// holds, when known, is whether the output as DIR held it at the start
// holds the bytes, as a worker found. Where the output is replaced, staged
// is given the temporary's name and renamed over it.
std::optional<Error> writeOutput(Build& b, std::string_view rel, std::string_view bytes, uint32_t permissions,
                                 struct stat& stamp, bool& rewritten, int& staged, std::optional<bool> holds) {
  rewritten = false;
  if (std::optional<Error> e = prepareOutputFolder(b, parentOf(rel))) return e;
  std::string path = b.out.pathOf(rel);
  // Only a file that DIR held at the start can already hold the bytes.
  std::optional<struct stat> info = b.out.listed(rel) ? outputInfo(path) : std::nullopt;
  if (!info && staged >= 0) {
    // The journal names it before it is in place, as it names a temporary.
    if (std::optional<Error> e = journalTemporary(b, rel, staged, path)) return e;
    if (nameUnnamed(staged, path) == 0 && fstat(staged, &stamp) == 0) {
      rewritten = true;
      return std::nullopt;
    }
  }
  bool same = info && static_cast<uint64_t>(info->st_size) == bytes.size() && (holds ? *holds : fileHolds(path, bytes));
  if (same && permissionsOf(*info) != permissions && chmod(path.c_str(), permissions) != 0)
    return fileError("write", path, errno);
  OpenTemporary temporary;
  if (!same && staged >= 0 && !nameUnnamedAsTemporary(staged, path, path, temporary)) {
    staged = -1;  // the temporary's now
    std::optional<Error> e = journalTemporary(b, rel, temporary.fd, path);
    if (e) abandonTemporary(temporary);
    if (!e) e = closeTemporary(temporary, path);
    if (!e) e = renameTemporary(temporary, path);
    if (e) return e;
    rewritten = true;
  } else if (!same) {
    TemporaryAttributes attributes;
    if (permissions != b.defaultPermissions) attributes.mode = static_cast<mode_t>(permissions);
    TemporaryOutcome outcome = writeThroughTemporaryTo(
        path,
        [&](int fd) -> std::optional<Error> {
          if (int errnum = writeAll(fd, bytes)) return fileError("write", path, errnum);
          return journalTemporary(b, rel, fd, path);
        },
        attributes, path);
    if (outcome.error) return outcome.error;
    rewritten = true;
  }
  info = outputInfo(path);
  if (!info) return fileError("write", path, errno != 0 ? errno : EIO);
  stamp = *info;
  return std::nullopt;
}

// A part that most pages include (a header, a footer) is read once, not once
// per page: a file read for a second page is kept for the rest of the
// build. Large files are read each time, so that what is kept stays small.
ReadOutcome readPart(Build& b, const std::string& path) {
  constexpr size_t keptLimit = size_t{1} << 20;
  std::shared_ptr<const ReadOutcome> kept;
  {
    std::shared_lock<std::shared_mutex> guard(b.includesLock);
    auto known = b.includes.find(path);
    if (known != b.includes.end()) kept = known->second.kept;
  }
  if (kept) return *kept;  // copied outside the lock
  ReadOutcome outcome = readFileOutcome(path);
  if (!outcome.error && outcome.text.size() <= keptLimit) {
    std::lock_guard<std::shared_mutex> guard(b.includesLock);
    IncludeInfo& info = b.includes[path];
    if (!info.kept) {
      if (info.readOnce) info.kept = std::make_shared<const ReadOutcome>(outcome);
      info.readOnce = true;
    }
  }
  return outcome;
}

IncludeReader partReader(Build& b) {
  return [&b](const std::string& path, bool) { return readPart(b, path); };
}

// For learning which files a page takes in: a raw part is read (it may
// hold directives of its own), a Markdown include only looked up, as it is
// never searched for directives.
IncludeReader partFinder(Build& b) {
  return [&b](const std::string& path, bool markdown) {
    if (!markdown) return readPart(b, path);
    ReadOutcome found;
    if (std::optional<FileStamp> stamp = includeStamp(b, path)) found.stamp = *stamp;
    else found.error = fileError("open", path, ENOENT);
    return found;
  };
}

// A page expanded, with nothing shown and nothing put in place: the half
// of its build that can be done on any thread.
struct ExpandedPage {
  ReadOutcome source;
  Page page;  // views into source
  std::vector<ReachedFile> reached;
  std::vector<IncludeFailure> failures;
  std::string expanded;  // without failures: the output's bytes
  std::optional<Error> unexpanded;  // the expansion did not fit in memory
  bool again = false;               // expanded ahead, it met a file to be read at its turn
  int staged = -1;       // the same bytes in a file without a name, or -1
  std::optional<bool> holds;  // whether the output DIR held at the start holds them, once a worker looked
  // staged put in place ahead of its turn: its registration, the round of
  // take-backs it was made in, and its stamp.
  int aheadSlot = -1;
  unsigned aheadRound = 0;
  struct stat placed {};

  ExpandedPage() = default;
  ExpandedPage(const ExpandedPage&) = delete;
  ExpandedPage& operator=(const ExpandedPage&) = delete;
  ~ExpandedPage() { forget(); }

  // All but the source, as before the expansion.
  void forget() {
    page = Page();
    reached.clear();
    failures.clear();
    expanded.clear();
    unexpanded.reset();
    holds.reset();
    again = false;
    if (staged >= 0) close(staged);
    staged = -1;
  }
};

// Whether a worker may read the file a directive names ahead of the page's
// turn: a regular file that the walk found. Anything else (a file outside
// the walk, which may lie in DIR and be written by an earlier page; a pipe
// or a device, which may block where only the main thread can be stopped)
// is read at the page's turn.
bool readableAhead(const Build& b, const std::string& path) {
  auto walked = b.fileByRel.find(path);
  if (walked == b.fileByRel.end()) return false;
  const SourceFile& file = b.files[walked->second];
  return file.statErrno == 0 && S_ISREG(file.stamp.mode);
}

// The page's copy, held whole, as assembleCopy makes it.
std::string expandedCopy(const Page& page, const MarkdownOptions& markdown) {
  std::string expanded;
  std::optional<Error> unmade = writeCopy(page, [&](std::string_view bytes) { expanded += bytes; }, markdown);
  if (unmade) {
    std::string().swap(expanded);
    panic(*unmade);
  }
  return expanded;
}

// ahead: on a worker, before the page's turn; a file not readableAhead is
// then left unread and the page marked to be expanded again at its turn.
void expandPage(Build& b, const SourceFile& file, ExpandedPage& e, bool ahead) {
  IncludeReader reader = partReader(b);
  if (ahead)
    reader = [&b, &e](const std::string& path, bool) {
      if (readableAhead(b, path)) return readPart(b, path);
      e.again = true;
      ReadOutcome unread;
      unread.error = fileError("open", path, EAGAIN);
      return unread;
    };
  // A large Markdown include is converted on several threads, as the
  // default mode converts one; the bytes are the same.
  const MarkdownOptions markdown{b.site.jobs};
  e.failures = readNestedPage(e.source.text, file.path.walk, e.source.stamp, e.page, b.site.keepGoing, reader,
                              e.reached, markdown);
  if (e.again) return;
  if (!e.failures.empty()) return;
  try {
    e.expanded = expandedCopy(e.page, markdown);
  } catch (const std::bad_alloc&) {
    // The page's expansion is what did not fit; it is gone by now.
    std::string().swap(e.expanded);
    e.unexpanded = fileError("expand", file.path.walk, ENOMEM);
  }
}



// An output's bytes written off the committing thread, into a file without
// a name in folder, that the commit only names (a link, which may cross
// into another folder of the same file system), or names as the temporary
// that replaces the output DIR held at the start (listed, its path). That
// one is compared first: a page whose output holds its bytes already
// stages nothing. Only the page's own commit writes its output, so what
// the worker finds there is what the commit would. A large one is left to
// the commit, which writes it through a temporary with a name, where a
// stop signal can end the write. Anything that fails is left to the
// commit's own write.
void stageOutput(ExpandedPage& e, const std::string& folder, std::optional<mode_t> permissions,
                 const std::string& listed) {
  constexpr size_t replacedLimit = size_t{1} << 20;
  if (!e.failures.empty() || e.unexpanded || e.again) return;
  if (!listed.empty()) {
    if (e.expanded.size() > replacedLimit) return;
    std::optional<struct stat> info = outputInfo(listed);
    std::optional<bool> holds = false;
    if (info && static_cast<uint64_t>(info->st_size) == e.expanded.size()) holds = fileHoldsOutcome(listed, e.expanded);
    // A comparison that could not be made here (under a tight limit on
    // open files, say) is left to the commit, which makes it again.
    if (!holds) return;
    e.holds = holds;
    if (*e.holds) return;
  }
  e.staged = openUnnamed(folder, 0644);
  if (e.staged < 0) return;
  // The bits before the bytes, as a temporary gets them.
  if ((permissions && fchmod(e.staged, *permissions) != 0) || writeAll(e.staged, e.expanded) != 0) {
    close(e.staged);
    e.staged = -1;
  }
}

// Whether the folder of DIR (relative to it) stands ready for an output
// put in place ahead: known to be a real folder (there from the start, or
// made by a commit), or made now on the way from one, ahead too. Anything
// else standing in the way is left to the commit, which replaces it.
bool folderAhead(Build& b, std::string_view folder) {
  if (folder.empty()) return true;
  std::lock_guard<std::mutex> guard(b.aheadFoldersLock);
  std::vector<std::string_view> way;  // innermost first
  for (std::string_view f = folder; !f.empty() && b.aheadFolders.count(f) == 0; f = folderOf(f)) way.push_back(f);
  for (auto next = way.rbegin(); next != way.rend(); ++next) {
    std::string path = b.out.pathOf(*next);
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return false;
      b.aheadFolders.emplace(std::string(*next), Build::AheadFolder{});
      continue;
    }
    if (errno != ENOENT) return false;
    Build::AheadFolder made;
    made.slot = claimAhead(path, true, made.round);
    if (made.slot < 0) return false;
    int journalFd = b.aheadJournal.load();
    // Named in the journal once made, as a commit names the folders it makes.
    bool madeHere = mkdir(path.c_str(), 0755) == 0;
    if (madeHere && (journalFd < 0 || journalWriteTo(journalFd, b.recordFile.path, *next, nullptr))) {
      rmdir(path.c_str());
      madeHere = false;
    }
    settleAhead(made.slot, madeHere);
    if (!madeHere) return false;
    b.aheadFolders.emplace(std::string(*next), made);
  }
  return true;
}

// Puts a staged output that DIR did not hold at the start in place on the
// worker, ahead of its turn: named in the journal first, as a commit names
// it, then linked, and registered until its commit, so that a run ending
// before that turn (a fatal failure, a stop signal) takes it back. Only
// once the committing thread has opened the journal, which only it may do.
// Anything that fails is left to the commit, which meets the failure at
// its turn.
void placeAhead(Build& b, std::string_view rel, ExpandedPage& e) {
  if (e.staged < 0 || b.aheadJournal.load() < 0 || std::this_thread::get_id() == b.committer) return;
  if (!folderAhead(b, folderOf(rel))) return;
  std::string path = b.out.pathOf(rel);
  unsigned round = 0;
  int slot = claimAhead(path, false, round);
  if (slot < 0) return;
  int journalFd = b.aheadJournal.load();
  struct stat info {};
  RecordStamp stamp;
  bool placed = journalFd >= 0 && fstat(e.staged, &info) == 0;
  if (placed) stamp = recordStamp(info);
  placed = placed && !journalWriteTo(journalFd, b.recordFile.path, rel, &stamp) && nameUnnamed(e.staged, path) == 0;
  settleAhead(slot, placed);
  if (!placed) return;
  e.aheadSlot = slot;
  e.aheadRound = round;
  e.placed = info;
  // Its name holds it now: the descriptor goes back at once.
  close(e.staged);
  e.staged = -1;
}

// The commit of an output placed ahead: its folders become the commit's,
// and the output stays. false when it was taken back since: it is then
// written at its turn, as one that could not be staged is.
bool keepPlacedAhead(Build& b, std::string_view rel, ExpandedPage& e, std::optional<Error>& unwritten) {
  int slot = std::exchange(e.aheadSlot, -1);
  if (!aheadStillPlaced(e.aheadRound)) return false;
  unwritten = prepareOutputFolder(b, parentOf(rel));
  // A page that fails after all leaves no output, as its sequential build.
  if (unwritten) unlink(b.out.pathOf(rel).c_str());
  keepAhead(slot);
  return true;
}

// Builds a page, once expanded. One that only has to be checked (its
// stamps are not settled) shows on the console only when its output
// changes or it fails.
void finishPage(Build& b, SourceFile& file, ExpandedPage& e, bool onlyChecked) {
  const ReadOutcome& source = e.source;
  bool shown = !onlyChecked;
  auto show = [&] {
    if (!shown) writeConsole(1, file.path.walk + "\n");
    shown = true;
  };
  if (!onlyChecked) writeConsole(1, file.path.walk + "\n");
  // A page not expanded ahead (one thread, or a file to be read at its
  // turn) is expanded now, after its line, as one thread does it.
  if (e.again) {
    e.forget();
    expandPage(b, file, e, false);
  }
  PageRecord record = pageRecord(b, file);
  Page& page = e.page;
  std::vector<ReachedFile>& reached = e.reached;
  std::vector<IncludeFailure>& failures = e.failures;
  for (const ReachedFile& include : reached) {
    // Only a file the walk did not find under the same path can lie in DIR.
    if (b.fileByRel.count(include.path) != 0) continue;
    std::lock_guard<std::shared_mutex> guard(b.includesLock);
    IncludeInfo& info = b.includes[include.path];
    if (!info.stamp) info.stamp = include.stamp;
    if (!info.insideOutput) info.insideOutput = insideOutput(b, include.path);
    if (!*info.insideOutput) continue;
    IncludeFailure failure;
    failure.path = include.path;
    failure.error.text =
        "include " + include.path + " lies in the output folder " + b.out.dir + ", which is never read as a source";
    for (const Directive& d : page.directives)
      if (d.includefile == include.path) failure.error.details = directiveLocation(file.path.walk, d);
    failures.push_back(std::move(failure));
  }
  std::unordered_set<std::string_view> seen;  // a set, so that a page of many includes stays linear
  for (const ReachedFile& include : reached)
    if (seen.insert(include.path).second) record.includes.push_back(include.path);
  for (const IncludeFailure& failure : failures)
    if (failure.readFailed && seen.insert(failure.path).second) record.includes.push_back(failure.path);
  record.failed = true;
  if (!failures.empty()) {
    stopIfAsked(b);  // a read given up for a signal is no failure of the page
    show();
    // The page's earlier output, if any, stays as the record describes it.
    keep(b, relOf(file));
    b.report.pages.push_back(record);
    for (const IncludeFailure& failure : failures) {
      printUnreadLine(failure);
      fail(b, failure.error);
      if (!b.site.keepGoing) break;
    }
    return;
  }
  struct stat written {};
  bool rewritten = false;
  std::optional<Error> unwritten = e.unexpanded;
  if (!unwritten && e.aheadSlot >= 0 && keepPlacedAhead(b, relOf(file), e, unwritten)) {
    written = e.placed;
    rewritten = true;
  } else if (!unwritten) {
    try {
      unwritten =
          writeOutput(b, relOf(file), e.expanded, permissionsOf(file.stamp), written, rewritten, e.staged, e.holds);
    } catch (const std::bad_alloc&) {
      unwritten = fileError("expand", file.path.walk, ENOMEM);
    }
    // From the first line on, the workers may name outputs in the journal.
    if (b.recordFile.journalFd >= 0 && b.aheadJournal.load(std::memory_order_relaxed) != b.recordFile.journalFd)
      b.aheadJournal.store(b.recordFile.journalFd);
  }
  if (std::optional<Error> error = std::move(unwritten)) {
    show();
    keep(b, relOf(file));
    b.report.pages.push_back(record);
    fail(b, *error);
    return;
  }
  bool checkedUnchanged = onlyChecked && !rewritten;
  if (!checkedUnchanged) {
    show();
    printPathLine(Colour::green, record.output);
    b.report.outputsWritten.emplace_back(relOf(file));
  }
  record.failed = false;
  b.report.pages.push_back(std::move(record));
  RecordOutput output;
  output.kind = OutputKind::page;
  output.stamp = recordStamp(written);
  output.permissions = permissionsOf(file.stamp);
  output.inputs.reserve(reached.size() + 1);
  output.inputs.push_back({file.path.walk, recordStamp(source.stamp)});
  for (const ReachedFile& include : reached) output.inputs.push_back({include.path, recordStamp(include.stamp)});
  noteOutput(b, relOf(file), std::move(output));
  if (checkedUnchanged) {
    ++b.upToDate;
    return;
  }
  ++b.built;
  if (!rewritten) ++b.unchanged;
}

bool isPart(const Build& b, const SourceFile& file) {
  return file.statErrno == 0 && b.parts.count(file.stamp.identity()) != 0;
}

// Tasks handed to the pool a few at a time: a hand-over (a lock, a wake-up,
// two functions) costs about as much as reading a small page, and the
// thread that commits would spend its time on hand-overs. A batch is
// prepared by one worker, its tasks in order, and committed in order; on
// one thread every task is still prepared and committed before the next.
//
// What a committed batch holds (a page's text, its expansion, a file
// without a name) is freed by the worker that takes the next batch: freeing
// costs the committing thread, which the whole build waits on, as much as
// a commit.
class Batches {
 public:
  Batches(InOrder& work, size_t size) : work_(work), size_(work.parallel() ? size : 1) {}
  ~Batches() = default;
  Batches(const Batches&) = delete;
  Batches& operator=(const Batches&) = delete;

  void submit(std::function<void()> prepare, std::function<void()> commit) {
    items_->push_back({std::move(prepare), std::move(commit)});
    if (prepare_ == false && items_->back().prepare) prepare_ = true;
    if (items_->size() >= size_) flush();
  }

  // Hands over the tasks gathered so far.
  void flush() {
    if (items_->empty()) return;
    std::shared_ptr<std::vector<Item>> items = std::move(items_);
    items_ = std::make_shared<std::vector<Item>>();
    std::function<void()> prepare;
    std::shared_ptr<Graveyard> dead = work_.parallel() ? dead_ : nullptr;
    if (prepare_)
      prepare = [items, dead] {
        if (dead) dead->free();
        for (Item& item : *items)
          if (item.prepare) item.prepare();
      };
    prepare_ = false;
    work_.submit(std::move(prepare), [items, dead] {
      for (Item& item : *items) item.commit();
      if (dead) dead->take(std::move(*items));
    });
  }

 private:
  struct Item {
    std::function<void()> prepare;
    std::function<void()> commit;
  };
  struct Graveyard {
    std::mutex lock;
    std::vector<std::vector<Item>> batches;
    void take(std::vector<Item>&& items) {
      std::lock_guard<std::mutex> guard(lock);
      batches.push_back(std::move(items));
    }
    void free() {
      std::vector<std::vector<Item>> freed;
      {
        std::lock_guard<std::mutex> guard(lock);
        freed.swap(batches);
      }
    }
  };
  InOrder& work_;
  std::shared_ptr<Graveyard> dead_ = std::make_shared<Graveyard>();
  size_t size_;
  std::shared_ptr<std::vector<Item>> items_ = std::make_shared<std::vector<Item>>();
  bool prepare_ = false;  // some task gathered has a preparation
};

// What reading one page teaches of it, learned on any thread and taken in
// walk order on the main one.
struct FoundPage {
  ReadOutcome source;
  bool plain = false;                 // read, and holds no marker
  std::vector<FileStamp> parts;       // what it includes, at every depth
  bool failed = false;                // an include failed: a signal may be why
  bool again = false;                 // read ahead, it met a file to be read at its turn
};

// Reads the page and, when it holds the marker, its parts at every depth.
// ahead: on a worker, before the page's turn; a part that is not
// readableAhead is then left unread and the page marked to be read again at
// its turn.
void findParts(Build& b, const SourceFile& file, FoundPage& found, bool ahead) {
  found.source = readFileOutcome(file.path.walk);
  const ReadOutcome& source = found.source;
  if (source.error) return;
  if (!holdsIncludeMarker(source.text)) {
    found.plain = true;
    return;
  }
  IncludeReader finder = partFinder(b);
  if (ahead)
    finder = [&b, &found, inner = finder](const std::string& path, bool markdown) {
      if (markdown || readableAhead(b, path)) return inner(path, markdown);
      found.again = true;
      ReadOutcome unread;
      unread.error = fileError("open", path, EAGAIN);
      return unread;
    };
  Page page;
  std::vector<ReachedFile> reached;
  std::vector<IncludeFailure> failures =
      readNestedPage(source.text, file.path.walk, source.stamp, page, true, finder, reached);
  if (found.again) return;
  found.failed = !failures.empty();
  // A page that includes itself is no part of itself but a cycle, which its build reports.
  for (const ReachedFile& include : reached)
    if (include.stamp.identity() != source.stamp.identity()) found.parts.push_back(include.stamp);
  // A part that could not be read (too large for memory) is a part all
  // the same: it is never published as a file of its own.
  for (const IncludeFailure& failure : failures) {
    struct stat info {};
    if (failure.readFailed && stat(failure.path.c_str(), &info) == 0 && identityOf(info) != source.stamp.identity())
      found.parts.push_back(stampOf(info));
  }
}

// Takes what was found of a page, in walk order.
void takeFoundPage(Build& b, SourceFile& file, FoundPage& found) {
  if (found.again) {
    found = FoundPage();
    findParts(b, file, found, false);
  }
  if (found.source.error) {
    stopIfAsked(b);    // the read was given up for a signal
    file.page = true;  // not copied either: it could not be read
    file.source = std::move(found.source);
    return;
  }
  if (found.plain) {
    b.plainPages[file.path.walk] = recordStamp(found.source.stamp);
    return;
  }
  file.page = true;
  if (found.failed) stopIfAsked(b);  // a read given up for a signal
  for (const FileStamp& part : found.parts) notePart(b, part);
  file.source = std::move(found.source);
}

// Every page is decided before any is built: a page that another page
// includes, at any depth, is a part, wherever either stands in the walk. A
// page the record shows up to date names its parts from the record; any
// other page holding the marker is read (and kept) and its includes read
// to learn them.
// The pages to read are read on the pool, each with its parts, and what
// they teach is taken in walk order here; nothing is written meanwhile, so
// a read made ahead is the one the sequential build makes.
void findPagesAndParts(Build& b) {
  InOrder work(b.site.jobs > 1 ? b.site.jobs : 0, size_t{4} * b.site.jobs);
  Batches batches(work, 32);
  for (SourceFile& file : b.files) {
    if (!file.candidate || file.statErrno != 0 || file.leftOut) continue;
    if (b.trustRecord) {
      file.freshness = checkPageFreshness(b, file);
      if (file.freshness == Freshness::upToDate) {
        file.page = file.fresh = true;
        continue;
      }
      auto plain = b.record().plainPages.find(file.path.walk);
      if (plain != b.record().plainPages.end() && stillPlain(&plain->second, file.stamp, b.recordFile.mtimeNs)) {
        b.plainPages.insert(*plain);
        continue;
      }
    }
    auto found = std::make_shared<FoundPage>();
    batches.submit([&b, &file, found, ahead = work.parallel()] { findParts(b, file, *found, ahead); },
                   [&b, &file, found] { takeFoundPage(b, file, *found); });
  }
  batches.flush();
  work.drain();
  // A copy the default mode left beside a page with directives or a part.
  std::unordered_set<std::string> leftovers;
  for (const SourceFile& file : b.files)
    if (file.candidate && (file.page || isPart(b, file))) leftovers.insert(leftoverCopyPath(file.path.walk));
  for (SourceFile& file : b.files) {
    if (isPart(b, file)) file.leftOut = true;
    else if (file.candidate && leftovers.count(file.path.walk) != 0 && !takenBack(b.site, relOf(file), false))
      file.leftOut = true;
  }
}

// Pages are expanded (and, where nothing stood in DIR at the start, written
// to a file without a name and put in place) on several threads and
// finished in walk order, on this thread, which does all that shows: the
// console, the names of replaced outputs, the record. Pages read nothing
// that the build writes (an include in DIR is refused, and read at its
// turn, once what was put in place ahead is taken back), so an expansion
// made early is the one the sequential build makes; a failure ends the
// build at its turn, and takes back what was put in place after it.
void buildPages(Build& b) {
  b.report.pages.reserve(b.report.pages.size() + b.files.size() / 2);
  b.committer = std::this_thread::get_id();
  allowAhead();
  // Four batches a thread in flight: the commits wait on the page at the
  // front (its worker may be waiting for the disk), and the other workers
  // go on with the pages after it meanwhile. 0.90 of the full build's time
  // with two.
  InOrder work(b.site.jobs > 1 ? b.site.jobs : 0, size_t{4} * b.site.jobs);
  // Pages in flight: at most the window's batches of them.
  Batches batches(work, 8);
  for (SourceFile& file : b.files) {
    if (!file.page || file.leftOut) continue;
    if (file.fresh) {
      batches.submit(nullptr, [&b, &file] {
        keepFreshPage(b, file);
        ++b.upToDate;
      });
      continue;
    }
    auto e = std::make_shared<ExpandedPage>();
    e->source = std::move(*file.source);
    file.source.reset();
    if (e->source.error) {
      batches.submit(nullptr, [&b, &file, e] {
        printPathLine(Colour::red, file.path.walk);
        keep(b, relOf(file));
        fail(b, *e->source.error);
      });
      continue;
    }
    std::optional<mode_t> mode;
    if (permissionsOf(file.stamp) != b.defaultPermissions) mode = static_cast<mode_t>(permissionsOf(file.stamp));
    // Made in DIR itself, which is there from the start, and linked into
    // the output's folder, which an earlier commit may still have to make.
    std::string folder = work.parallel() ? b.out.dir : std::string();
    std::string listed = b.out.listed(relOf(file)) ? b.out.pathOf(relOf(file)) : std::string();
    batches.submit(
        [&b, &file, e, folder, listed, mode, ahead = work.parallel()] {
          // One thread reads at the page's turn, after its console line.
          if (!ahead) {
            e->again = true;
            return;
          }
          expandPage(b, file, *e, true);
          if (folder.empty()) return;
          stageOutput(*e, folder, mode, listed);
          if (listed.empty()) placeAhead(b, relOf(file), *e);
        },
        [&b, &file, e, ahead = work.parallel()] {
          // What a page reads at its turn may lie in DIR, which must then
          // hold what the sequential build has made so far, until the page
          // is done: what was placed ahead goes first.
          bool atItsTurn = ahead && e->again;
          if (atItsTurn) takeBack(b);
          finishPage(b, file, *e, file.freshness == Freshness::toCheck);
          if (atItsTurn) allowAhead();
          stopIfAsked(b);
        });
  }
  batches.flush();
  work.drain();
  // The journal may be closed from now on.
  b.aheadJournal.store(-1);
}

// ---- copies ----------------------------------------------------------------------

// A copy made off the committing thread, for an output that DIR did not
// hold at the start: its bytes, bits and times in a file without a name
// in folder, which the commit only names. Anything that fails leaves it
// to the commit's own copy, which then meets the failure at its turn.
struct StagedCopy {
  int fd = -1;
  StagedCopy() = default;
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;
  ~StagedCopy() {
    if (fd >= 0) close(fd);
  }
};

void stageCopy(const SourceFile& file, const std::string& folder, StagedCopy& staged) {
  // Not waiting: a file that became a pipe since the walk is left to the
  // commit, where a stop signal can end the wait.
  int in = open(file.path.walk.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return;
  struct stat info {};
  int fd = fstat(in, &info) == 0 && S_ISREG(info.st_mode) ? openUnnamed(folder, 0600) : -1;
  bool readFailed = false;
  bool whole = fd >= 0 && copyContents(in, fd, readFailed) == 0;
  // The bits after the bytes, as the commit's copy gives them.
  struct timespec times[2] = {file.atime, file.mtime};
  if (whole && (fchmod(fd, static_cast<mode_t>(permissionsOf(file.stamp))) != 0 || futimens(fd, times) != 0))
    whole = false;
  if (whole) staged.fd = fd;
  else if (fd >= 0) close(fd);
  close(in);
}

void copyFile(Build& b, const SourceFile& file, StagedCopy* staged = nullptr) {
  if (file.statErrno != 0) {
    printPathLine(Colour::red, file.path.walk);
    keep(b, relOf(file));
    fail(b, fileError("open", file.path.walk, file.statErrno));
    return;
  }
  Freshness freshness = b.trustRecord ? copyFreshness(recordedOutput(b, file), file.path.walk, file.stamp,
                                                     b.out.listed(relOf(file)), b.recordFile.mtimeNs)
                                       : Freshness::stale;
  if (freshness == Freshness::upToDate) {
    keep(b, relOf(file));
    ++b.upToDate;
    return;
  }
  bool same = false;  // the bytes, time and bits were all right already
  std::string target = b.out.pathOf(relOf(file));
  std::optional<Error> e = prepareOutputFolder(b, parentOf(relOf(file)));
  bool sourceFailed = false;
  if (!e) {
    std::optional<struct stat> info = b.out.listed(relOf(file)) ? outputInfo(target) : std::nullopt;
    if (info && static_cast<uint64_t>(info->st_size) == file.stamp.size && sameContent(file.path.walk, target)) {
      // The bytes are there already: only the time and the bits may differ.
      struct timespec times[2] = {file.atime, file.mtime};
      same = permissionsOf(*info) == permissionsOf(file.stamp) && stampOf(*info).mtimeNs == file.stamp.mtimeNs;
      bool newTime = stampOf(*info).mtimeNs != file.stamp.mtimeNs;
      if (permissionsOf(*info) != permissionsOf(file.stamp) && chmod(target.c_str(), permissionsOf(file.stamp)) != 0)
        e = fileError("write", target, errno);
      // The new time makes a new stamp: the journal holds it first.
      if (!e && newTime)
        e = journalWrite(b.recordFile, relOf(file), RecordStamp{true, file.stamp.size, file.stamp.mtimeNs});
      if (!e && newTime && utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        e = fileError("write", target, errno);
    } else {
      // A copy made ahead is named in the journal before it is in place,
      // as a temporary is.
      bool named = false;
      if (!info && staged != nullptr && staged->fd >= 0) {
        e = journalTemporary(b, relOf(file), staged->fd, target);
        named = !e && nameUnnamed(staged->fd, target) == 0;
      }
      if (!e && !named)
        e = replaceWithCopy({file.path.walk, permissionsOf(file.stamp), file.atime, file.mtime}, target,
                            sourceFailed, [&](int fd) { return journalTemporary(b, relOf(file), fd, target); });
    }
  }
  std::optional<struct stat> written = e ? std::nullopt : outputInfo(target);
  if (!e && !written) e = fileError("write", target, EIO);
  if (e) {
    stopIfAsked(b);
    if (sourceFailed) printPathLine(Colour::red, file.path.walk);
    keep(b, relOf(file));
    fail(b, *e);
    return;
  }
  RecordOutput output;
  output.kind = OutputKind::copy;
  output.stamp = recordStamp(*written);
  output.permissions = permissionsOf(*written);
  output.inputs.push_back({file.path.walk, recordStamp(file.stamp)});
  noteOutput(b, relOf(file), std::move(output));
  ++(same ? b.upToDate : b.copied);
  if (!same) b.report.outputsWritten.emplace_back(relOf(file));
}

// On several threads a copy into DIR of a file DIR did not hold is made
// ahead (stageCopy) and named at its turn: copies read only sources, and
// the staged file shows nowhere until it is named.
void copyFiles(Build& b) {
  InOrder work(b.site.jobs > 1 ? b.site.jobs : 0, size_t{2} * b.site.jobs);
  Batches batches(work, 8);
  for (const SourceFile& file : b.files) {
    if (file.page || file.leftOut) continue;
    if (!work.parallel() || file.statErrno != 0 || b.out.listed(relOf(file))) {
      batches.submit(nullptr, [&b, &file] {
        copyFile(b, file);
        stopIfAsked(b);
      });
      continue;
    }
    auto staged = std::make_shared<StagedCopy>();
    batches.submit([&file, staged, folder = b.out.dir] { stageCopy(file, folder, *staged); },
                   [&b, &file, staged] {
                     copyFile(b, file, staged.get());
                     stopIfAsked(b);
                   });
  }
  batches.flush();
  work.drain();
}

// Every file the build read or copied, for the dependency file: the ignore
// file, every page and copy, every part at every depth, and the newest
// time among them.
void noteInputs(Build& b) {
  RunReport& report = b.report;
  report.build = true;
  std::unordered_set<std::string> seen;
  auto note = [&](const std::string& path, const std::optional<FileStamp>& stamp) {
    if (!seen.insert(plainPath(path)).second) return;
    report.inputs.push_back(path);
    if (stamp && stamp->mtimeNs > report.newestInputNs) report.newestInputNs = stamp->mtimeNs;
  };
  if (b.site.ignoreStamp) note(b.site.root + "/" + std::string(ignoreFileName), b.site.ignoreStamp);
  for (const SourceFile& file : b.files)
    if (file.statErrno == 0 && (!file.leftOut || isPart(b, file))) note(file.path.walk, file.stamp);
  for (const PageRecord& page : report.pages)
    for (const std::string& include : page.includes) note(include, includeStamp(b, include));
}

}  // namespace

namespace {

void buildInto(Build& b) {
  mode_t mask = umask(0);
  umask(mask);
  b.defaultPermissions = 0644 & ~mask;
  walkSourcesAndListOutput(b);
  takeJournal(b);
  findPagesAndParts(b);
  buildPages(b);
  copyFiles(b);
  keepBelowUnlisted(b);
  PruneOutcome pruned = prune(b.record(), std::move(b.kept), b.out, [&b](const Error& e) {
    b.recordFile.changed = true;  // the outputs removed so far are out of the record
    fail(b, e);
  });
  b.removed += pruned.removed;
  b.report.outputsRemoved += pruned.removed;
  if (pruned.changed) b.recordFile.changed = true;
  if (b.record().plainPages != b.plainPages) {
    b.record().plainPages = std::move(b.plainPages);
    b.recordFile.changed = true;
  }
  if (std::optional<Error> e = saveRecord(b.recordFile)) fail(b, *e);
  // The record now lives at the site root: one an earlier build left in DIR
  // would be published.
  else if (b.out.files.count(legacyRecordName) != 0 && unlink(b.out.pathOf(legacyRecordName).c_str()) != 0 &&
           errno != ENOENT)
    fail(b, fileError("remove", b.out.pathOf(legacyRecordName), errno));
  stopIfAsked(b);
  if (!b.site.depsFile.empty()) noteInputs(b);
  std::string line = "tessel: " + counted(b.built, "page built", "pages built");
  if (b.unchanged > 0) line += " (" + std::to_string(b.unchanged) + " unchanged)";
  writeConsole(2, line + ", " + std::to_string(b.upToDate) + " up to date, " +
                      counted(b.copied, "file copied", "files copied") + ", " + std::to_string(b.removed) +
                      " removed\n");
}

}  // namespace

void buildSite(const Site& site, RunReport& report) {
  Build b(site, report);
  noteStopSignals();
  openOutput(b);
  check(readIgnoreFile(b.site));
  try {
    buildInto(b);
  } catch (const Stopped&) {
    // A watch stops: the record is written, and no summary follows.
  }
  close(b.lockFd);  // a watch builds again in the same process
}
