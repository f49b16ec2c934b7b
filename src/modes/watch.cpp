// One inotify descriptor watches every folder the run entered (its report
// names them) and every folder that holds an include, each once; a signalfd takes SIGINT, SIGTERM and SIGHUP, which
// stay blocked the whole time, so a signal can only be acted on between two
// pages, never while a file is being written. The loop blocks in poll on
// those two descriptors: idle, it costs nothing. A change starts a batch;
// the batch is closed once the tree has been quiet for a tenth of a second,
// and then every page whose own path or one of whose includes is in the
// batch is expanded again (with -j above 1 on the page pool, committed in
// the same order). Paths are matched by their names with "." steps
// and doubled slashes taken out, so "./parts/head.html" as the walk names it
// and "parts/head.html" as a directive names it are one file. What tessel
// writes itself (the copies, their temporaries and unnamed stagings, the
// dependency file) is left out of every batch.
#include "modes/watch.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "build/output.h"
#include "cli/dispatch.h"
#include "console/clock.h"
#include "console/console.h"
#include "expand/page.h"
#include "io/errors.h"
#include "io/files.h"
#include "io/replace.h"
#include "modes/default.h"
#include "modes/deps.h"
#include "modes/watchplan.h"
#include "site/path.h"
#include "site/report.h"
#include "site/site.h"
#include "site/sources.h"
#include "site/walk.h"

namespace {

constexpr int quietMilliseconds = 100;
// How often an idle watch looks whether its root is still there.
constexpr int rootCheckMilliseconds = 1000;

constexpr uint32_t watchMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_ONLYDIR;

struct Folder {
  std::vector<std::string> names;  // every name it was watched by
  std::string treeName;            // as the walk names it, when the walk enters it
};

struct Watcher {
  // With -o DIR the build walks every folder that is not hidden, copies
  // every file, and judges by stamps what to redo: any change there is a
  // reason to build again, and the build itself finds what it touches.
  Site site;
  BuildListener afterBuild;
  int inotifyFd = -1;
  int signalFd = -1;
  sigset_t stopSignals{};
  std::unordered_map<int, Folder> folders;
  std::map<std::string, int> watchedNames;  // every name a folder is watched by, plain
  RunReport report;
  std::set<std::string> outputs;  // plain paths of the copies the records name
  std::set<std::string> failing;  // pages whose latest build failed
  bool otherFailure = false;      // a failure that no page record holds
  bool depsFailed = false;        // the latest dependency file could not be written
  bool stopped = false;
  bool rootGone = false;  // the site root was deleted: nothing is left to watch

  void watchFolder(const std::string& path, bool inTree);
  void watchTree(const std::string& root, std::vector<std::string>* found);
  void watchIncludeFolders();
  bool ownWrite(const std::string& plain) const;
  bool isUnnamedFile(const Folder& folder, const std::string& name) const;
  Batch pending;  // what came since the last rebuild began

  void readEvents();
  bool stopPending();
  bool rootDeleted();
  bool isTreeFolder(const std::string& folder, const std::string& name) const;
  void buildAgain(const Batch& batch, size_t foundFiles);
  void forgetFolder(const std::string& gone);
  void forgetNames(const Folder& folder);
  void rebuild(const Batch& batch);
  void fullRun();
  void writeDeps();
  void noteOutputs();
  void noteFailures();
  bool failed() const { return !failing.empty() || otherFailure || depsFailed; }
  void tellListener() const {
    if (site.building() && afterBuild) afterBuild(report, failed());
  }
};

void Watcher::watchFolder(const std::string& path, bool inTree) {
  int wd = inotify_add_watch(inotifyFd, path.c_str(), watchMask);
  if (wd < 0) {
    if (errno == ENOSPC) {
      Error e = fileError("watch", path, errno);
      e.details = "hint: the system's limit of watched folders is reached; raise fs.inotify.max_user_watches\n";
      reportError(e);
      otherFailure = true;
    }
    return;  // a folder that is gone or cannot be read has nothing to watch
  }
  Folder& folder = folders[wd];
  if (std::find(folder.names.begin(), folder.names.end(), path) == folder.names.end()) folder.names.push_back(path);
  watchedNames[plainPath(path)] = wd;
  if (inTree && folder.treeName.empty()) folder.treeName = path;
}

// Whether the entry name of the tree's folder is a folder the walk enters,
// by the one source rule; one that is gone is taken for the folder it was.
bool Watcher::isTreeFolder(const std::string& folder, const std::string& name) const {
  WalkEntry entry;
  entry.directory = folder;
  entry.name = name;
  entry.path = folder + "/" + name;
  if (lstat(entry.path.c_str(), &entry.info) != 0) entry.info.st_mode = S_IFDIR;
  return classifySource(site, entry).kind == SourceKind::folder;
}

// root and every folder the walk enters below it; the other files of the
// site met on the way go to found when asked for.
void Watcher::watchTree(const std::string& root, std::vector<std::string>* found) {
  watchFolder(root, true);
  Site below = site;
  below.root = root;
  walkSite(below, [&](const WalkEntry& entry, const Source& source) {
    if (source.kind == SourceKind::folder) watchFolder(entry.path, true);
    else if (found != nullptr && source.kind != SourceKind::skip && source.kind != SourceKind::skippedFolder &&
             source.kind != SourceKind::leftOut)
      found->push_back(entry.path);
  });
}

void Watcher::watchIncludeFolders() {
  std::set<std::string> seen;
  for (const PageRecord& record : report.pages)
    for (const std::string& include : record.includes) {
      std::string_view named = folderOf(include);
      std::string folder = named.empty() ? std::string(".") : std::string(named);
      // A folder already watched under the same name (the tree's own parts
      // folder, most often) needs no second watch.
      if (seen.insert(folder).second && watchedNames.count(plainPath(folder)) == 0) watchFolder(folder, false);
    }
}

// A file made without a name (the copy a worker of the page pool stages) is
// told of, once closed, under "#" and its inode number, a name the folder
// does not hold: what it becomes is told of under its own name.
bool Watcher::isUnnamedFile(const Folder& folder, const std::string& name) const {
  if (name.size() < 2 || name[0] != '#' || folder.names.empty()) return false;
  if (!std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  struct stat info {};
  return lstat((folder.names.front() + "/" + name).c_str(), &info) != 0 && errno == ENOENT;
}

bool Watcher::ownWrite(const std::string& plain) const {
  if (site.building() && (plain == site.outPlain || plain.starts_with(site.outPlain + "/"))) return true;
  std::string_view name = std::string_view(plain).substr(plain.rfind('/') + 1);
  if (isTemporaryName(name)) return true;
  if (site.building() && plain.find('/') == std::string::npos && name.starts_with(recordFilePrefix)) return true;
  if (!site.depsFile.empty() && plain == plainPath(site.depsFile)) return true;
  return outputs.count(plain) != 0;
}

// After a run over the whole tree: which pages failed. A page that could
// not even be read leaves no record, so it counts until the next full run.
void Watcher::noteFailures() {
  failing.clear();
  size_t failedRecords = 0;
  for (const PageRecord& record : report.pages)
    if (record.failed) {
      failing.insert(record.page);
      ++failedRecords;
    }
  otherFailure = report.failures > failedRecords;
}

void Watcher::noteOutputs() {
  outputs.clear();
  for (const PageRecord& record : report.pages) outputs.insert(plainPath(record.output));
}

// Everything the kernel has queued, into pending; returns when the queue is
// empty (the descriptor does not block).
void Watcher::readEvents() {
  alignas(inotify_event) char buffer[65536];
  for (;;) {
    ssize_t n = read(inotifyFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (char* at = buffer; at < buffer + n;) {
      const inotify_event* event = reinterpret_cast<const inotify_event*>(at);
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        pending.overflow = true;
        continue;
      }
      auto found = folders.find(event->wd);
      if (found == folders.end()) continue;
      if ((event->mask & IN_DELETE_SELF) && found->second.treeName == site.root) rootGone = true;
      if (event->mask & IN_IGNORED) {
        forgetNames(found->second);
        folders.erase(found);
        continue;
      }
      if (event->len == 0) continue;
      const Folder& folder = found->second;
      std::string name = event->name;
      bool isFolder = (event->mask & IN_ISDIR) != 0;
      // Hidden names (editors' swap files, tessel's temporaries) are no
      // source in either mode.
      if (site.building() && name.front() == '.') continue;
      // Only a folder of the tree is looked up, never a file.
      if (isFolder && !folder.treeName.empty()) {
        std::string path = folder.treeName + "/" + name;
        if (isTreeFolder(folder.treeName, name)) {
          if (event->mask & (IN_CREATE | IN_MOVED_TO)) pending.newFolders.push_back(path);
          if (event->mask & (IN_DELETE | IN_MOVED_FROM)) pending.goneFolders.push_back(path);
          continue;
        }
      }
      if ((event->mask & IN_CLOSE_WRITE) && isUnnamedFile(folder, name)) continue;
      for (const std::string& watchedName : folder.names) {
        std::string path = watchedName + "/" + name;
        if (ownWrite(plainPath(path))) break;
        pending.changes.push_back({path, watchedName == folder.treeName});
      }
    }
  }
}

// The site root is the folder tessel runs in: deleted, it keeps its inode
// (so no event says it went) but has no name left, which its link count
// shows. Deleting it with what it holds sets off events for what it held.
bool Watcher::rootDeleted() {
  struct stat info {};
  if (stat(site.root.c_str(), &info) != 0 || info.st_nlink == 0) rootGone = true;
  return rootGone;
}

bool Watcher::stopPending() {
  if (stopped || notedStopSignal() != 0) return stopped = true;
  sigset_t raised;
  sigemptyset(&raised);
  sigpending(&raised);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP})
    if (sigismember(&raised, signalNumber)) stopped = true;
  return stopped;
}

void Watcher::writeDeps() {
  if (site.depsFile.empty()) return;
  std::optional<Error> e = writeDependencyFile(site.depsFile, report);
  if (e) reportError(*e);
  depsFailed = e.has_value();
}

// The whole tree, with nothing watched: a full run writes every copy, and
// the events of those writes alone could overflow the kernel's queue (which
// would ask for another full run). The watches are made afresh afterwards.
void Watcher::fullRun() {
  if (inotifyFd >= 0) close(inotifyFd);
  folders.clear();
  watchedNames.clear();
  report = RunReport{};
  runSite(site, report);
  if (site.building()) {
    site.output = locateOutput(site.outDir);
    // The watches follow what the build reads; a file it cannot read failed the build already.
    (void)readIgnoreFile(site);
  }
  noteFailures();
  noteOutputs();
  inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotifyFd < 0) check(fileError("watch", ".", errno));
  // The run reports the folders it entered: they are watched without a
  // second walk.
  for (const std::string& folder : report.folders) watchFolder(folder, true);
  watchIncludeFolders();
  writeDeps();
  tellListener();
}

// The build mode: a change to any source, or to an include outside the
// tree, builds the site again; the build's record keeps that to the pages
// and files that changed, and removes what no source gives any more.
void Watcher::buildAgain(const Batch& batch, size_t foundFiles) {
  size_t changes = changesForBuild(batch, foundFiles, report);
  if (changes == 0) return;
  writeConsole(2, localDateTime() + " tessel: " + counted(changes, "change", "changes") + ", building again\n");
  RunReport again;
  runSite(site, again);
  report = std::move(again);
  noteFailures();
  noteOutputs();
  watchIncludeFolders();
  writeDeps();
  tellListener();
}

void Watcher::forgetNames(const Folder& folder) {
  for (const std::string& name : folder.names) watchedNames.erase(plainPath(name));
}

// A folder moved away keeps its watch, under a name that is no longer true.
void Watcher::forgetFolder(const std::string& gone) {
  std::string plain = plainPath(gone);
  for (auto it = folders.begin(); it != folders.end();) {
    const std::string& treeName = it->second.treeName;
    std::string watched = plainPath(treeName);
    if (!treeName.empty() && (watched == plain || watched.starts_with(plain + "/"))) {
      inotify_rm_watch(inotifyFd, it->first);
      forgetNames(it->second);
      it = folders.erase(it);
    } else {
      ++it;
    }
  }
}

void Watcher::rebuild(const Batch& batch) {
  for (const std::string& folder : batch.goneFolders) forgetFolder(folder);
  std::vector<std::string> found;
  for (const std::string& folder : batch.newFolders) watchTree(folder, &found);
  if (site.building()) {
    buildAgain(batch, found.size());
    return;
  }
  std::vector<std::string> order = pagesTouched(batch, found, report);
  std::set<std::string> known;
  for (const PageRecord& record : report.pages) known.insert(record.page);
  std::vector<std::string> toExpand;
  std::set<std::string> toDrop;
  for (const std::string& page : order) {
    struct stat info {};
    if (lstat(page.c_str(), &info) != 0) {
      toDrop.insert(page);  // the page is gone; its copy stays
      continue;
    }
    // A file saved without directives was no page and still is none: a
    // normal run would print nothing for it either.
    if (known.count(page) == 0 && failing.count(page) == 0) {
      ReadOutcome text = readFileOutcome(page);
      if (!text.error && !holdsIncludeMarker(text.text)) continue;
    }
    toExpand.push_back(page);
  }
  // Records are replaced in one pass at the end: a header that every page
  // includes makes every page a rebuild.
  std::set<std::string> replaced;  // pages whose old records go
  size_t droppedPages = 0;
  for (const std::string& page : toDrop) {
    replaced.insert(page);
    failing.erase(page);
  }
  for (const PageRecord& record : report.pages) droppedPages += toDrop.count(record.page);
  if (toExpand.empty() && droppedPages == 0) return;
  std::string line = localDateTime() + " tessel: ";
  if (!toExpand.empty()) line += counted(toExpand.size(), "page", "pages") + " to rebuild";
  if (!toExpand.empty() && droppedPages != 0) line += ", ";
  if (droppedPages != 0) line += counted(droppedPages, "page", "pages") + " gone";
  writeConsole(2, line + "\n");
  RunReport rebuilt;
  size_t expanded = 0;
  size_t failuresBefore = 0;
  size_t recordsBefore = 0;
  PageTurns turns;
  // The pages not reached keep their records.
  turns.goOn = [this] { return !stopPending(); };
  turns.done = [&](const std::string& page) {
    ++expanded;
    replaced.insert(page);
    if (rebuilt.failures > failuresBefore) failing.insert(page);
    else failing.erase(page);
    // The events of this page's writes are read (and left out) as they
    // come: a header that every page includes would otherwise fill the
    // kernel's queue with tessel's own writes, which would then ask for a
    // full run.
    for (size_t i = recordsBefore; i < rebuilt.pages.size(); ++i) outputs.insert(plainPath(rebuilt.pages[i].output));
    failuresBefore = rebuilt.failures;
    recordsBefore = rebuilt.pages.size();
    readEvents();
  };
  // With -j above 1 on the page pool, committed in this order all the same.
  expandPages(toExpand, site, rebuilt, turns);
  std::erase_if(report.pages, [&](const PageRecord& record) { return replaced.count(record.page) != 0; });
  for (PageRecord& record : rebuilt.pages) report.pages.push_back(std::move(record));
  std::stable_sort(report.pages.begin(), report.pages.end(),
                   [](const PageRecord& a, const PageRecord& b) { return walksBefore(a.page, b.page); });
  // The summary a build gives: what this rebuild made, what it left alone.
  size_t failed = rebuilt.failures;
  size_t upToDate = report.pages.size() - std::min(report.pages.size(), rebuilt.pages.size());
  std::string summary = "tessel: " + counted(expanded - std::min(expanded, failed), "page built", "pages built") +
                        ", " + std::to_string(upToDate) + " up to date";
  if (failed != 0) summary += ", " + std::to_string(failed) + " failed";
  writeConsole(2, summary + "\n");
  noteOutputs();
  watchIncludeFolders();
  writeDeps();
}

}  // namespace

int watchSite(const Site& given, const BuildListener& afterBuild) {
  Watcher w;
  w.site = given;
  w.afterBuild = afterBuild;
  w.site.keepGoing = true;  // a failure is reported and watching goes on
  sigemptyset(&w.stopSignals);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&w.stopSignals, signalNumber);
  w.site.watching = true;  // a build stops at a signal and hands back, for the watch to end
  // While tessel waits for changes the stop signals are blocked and come
  // through the signalfd; while it builds they are let through and only
  // noted, so that a read that waits (an include that is a named pipe) is
  // ended by them, and the run stops between two files.
  noteStopSignals();
  sigprocmask(SIG_BLOCK, &w.stopSignals, nullptr);
  w.signalFd = signalfd(-1, &w.stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (w.signalFd < 0) check(fileError("watch", ".", errno));
  auto unblocked = [&w](const std::function<void()>& work) {
    sigprocmask(SIG_UNBLOCK, &w.stopSignals, nullptr);
    work();
    sigprocmask(SIG_BLOCK, &w.stopSignals, nullptr);
  };
  unblocked([&w] { w.fullRun(); });
  // A preview's serving line, written after the first build, has said how
  // to stop already.
  writeConsole(2, "tessel: watching " + counted(w.folders.size(), "folder", "folders") +
                      (afterBuild ? "\n" : "; press Ctrl-C to stop\n"));

  bool gathering = false;
  while (!w.stopPending()) {
    pollfd fds[2] = {{w.signalFd, POLLIN, 0}, {w.inotifyFd, POLLIN, 0}};
    // Idle, the root is looked at once a second: a root deleted while it is
    // the current folder sets off no event when it held nothing.
    int ready = poll(fds, 2, gathering ? quietMilliseconds : rootCheckMilliseconds);
    if (ready < 0) {
      if (errno == EINTR) continue;
      check(fileError("watch", ".", errno));
    }
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & POLLIN) {
      w.readEvents();
      if (w.rootDeleted()) break;
      gathering = !w.pending.empty();
      continue;
    }
    if (!gathering) {
      if (w.rootDeleted()) break;
      continue;
    }
    // The tree has been quiet for the whole wait: the batch is complete.
    if (w.rootDeleted()) break;
    Batch batch = std::exchange(w.pending, Batch{});
    if (batch.overflow) {
      // Events were lost: only a full run is sure to catch up.
      writeConsole(2, localDateTime() + " tessel: too many changes at once; running over the whole tree\n");
      unblocked([&w] { w.fullRun(); });
    } else {
      unblocked([&] { w.rebuild(batch); });
    }
    if (w.rootDeleted()) break;
    // What was saved while the rebuild ran starts the next batch.
    gathering = !w.pending.empty();
  }
  close(w.inotifyFd);
  close(w.signalFd);
  if (w.rootGone) {
    writeConsole(2, localDateTime() + " tessel: the site root " + w.site.root +
                        " is gone (deleted); nothing is left to watch\n");
    return 2;
  }
  return w.failed() ? 2 : 0;
}
