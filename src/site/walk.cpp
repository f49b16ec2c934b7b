// Listing folders and handing out their entries: the walk keeps an explicit
// stack of folder snapshots instead of recursing; the identities (device,
// inode) of the folders on that stack are what stop a symbolic link that
// points back up the tree from being walked again and again.
#include "site/walk.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <pthread.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/files.h"

namespace {

struct Snapshot {
  std::string path;
  FileIdentity identity;
  std::vector<ListedEntry> entries;
  size_t next = 0;
};

// What listing one folder gave: its sorted entries, or the failure.
struct Listing {
  std::optional<FileIdentity> identity;  // the folder's, once it was open
  std::optional<Snapshot> snapshot;
  std::optional<Error> failure;
};

// The sorted entries of path, or nothing when any step of the listing fails
// (a partial listing would hide which entries are missing). Looks at
// nothing but the folder itself, so a listing made ahead on another thread
// is the one the walk would make at its turn.
Listing listFolder(const std::string& path) {
  Listing listing;
  std::optional<Error>& failure = listing.failure;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    failure = fileError("open", path, errno);
    return listing;
  }
  Snapshot snapshot;
  snapshot.path = path;
  int fd = dirfd(dir);
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    closedir(dir);
    return listing;  // nothing to tell: the folder is taken as empty
  }
  snapshot.identity = identityOf(info);
  listing.identity = snapshot.identity;
  bool ok = true;
  while (ok) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      ok = errno == 0;
      if (!ok) failure = fileError("read", path, errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat entryInfo {};
    if (fstatat(fd, entry->d_name, &entryInfo, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since the names were read
      failure = fileError("read", path + "/" + std::string(name), errno);
      ok = false;
      break;
    }
    snapshot.entries.push_back({std::string(name), entryInfo});
  }
  closedir(dir);
  if (!ok) return listing;
  // std::string compares bytes as unsigned values: upper case sorts first.
  std::sort(snapshot.entries.begin(), snapshot.entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  listing.snapshot = std::move(snapshot);
  return listing;
}

// Folders listed ahead of the walk on a few threads: each folder below one
// the walk enters is queued as the walk enters it, and taken by the walk at
// its turn, waited for if need be. Only what listFolder does is done ahead
// (it reads, and changes nothing); whether a folder is walked at all, the
// check for a folder open higher up, and every failure stay with the walk,
// in its order. A folder queued but never walked (left out by the caller)
// is only listed for nothing.
class ListingsAhead {
 public:
  explicit ListingsAhead(unsigned threads) {
    // Stop signals go to the walking thread alone, as with every worker.
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&blocked, signalNumber);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    for (unsigned i = 0; i < threads; ++i) {
      try {
        helpers.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer helpers; with none, every folder is listed at its turn
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  ~ListingsAhead() {
    {
      std::lock_guard<std::mutex> guard(lock);
      stopping = true;
    }
    queued.notify_all();
    for (std::thread& helper : helpers) helper.join();
  }
  ListingsAhead(const ListingsAhead&) = delete;
  ListingsAhead& operator=(const ListingsAhead&) = delete;

  // Queues the folders among snapshot's entries (not links: what a link
  // leads to is looked at only at its turn), hidden names left out, as a
  // walk seldom enters them.
  void queueBelow(const Snapshot& snapshot) {
    if (helpers.empty()) return;
    {
      std::lock_guard<std::mutex> guard(lock);
      for (const ListedEntry& entry : snapshot.entries) {
        if (!S_ISDIR(entry.info.st_mode) || entry.name.front() == '.') continue;
        std::string path = snapshot.path + "/" + entry.name;
        if (slots.count(path) != 0) continue;
        slots.emplace(path, Slot{});
        waiting.push_back(std::move(path));
      }
    }
    queued.notify_all();
  }

  // The listing of path: the one made ahead, or one made now.
  Listing take(const std::string& path) {
    std::unique_lock<std::mutex> guard(lock);
    auto found = slots.find(path);
    if (found == slots.end()) {
      guard.unlock();
      return listFolder(path);
    }
    if (!found->second.taken) {
      // Not begun yet: listed here, where it is needed first; a helper
      // that comes to it finds it gone.
      slots.erase(found);
      guard.unlock();
      return listFolder(path);
    }
    listed.wait(guard, [&found] { return found->second.done; });
    Listing listing = std::move(found->second.listing);
    slots.erase(found);
    return listing;
  }

 private:
  struct Slot {
    bool taken = false;  // a helper is listing it
    bool done = false;
    Listing listing;
  };

  void work() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      queued.wait(guard, [this] { return stopping || !waiting.empty(); });
      if (stopping) return;
      std::string path = std::move(waiting.front());
      waiting.pop_front();
      auto found = slots.find(path);
      if (found == slots.end() || found->second.taken) continue;
      Slot& slot = found->second;  // a table's nodes stay where they are
      slot.taken = true;
      guard.unlock();
      Listing listing = listFolder(path);
      guard.lock();
      slot.listing = std::move(listing);
      slot.done = true;
      listed.notify_all();
    }
  }

  std::mutex lock;
  std::condition_variable queued;
  std::condition_variable listed;
  std::deque<std::string> waiting;  // in the order queued
  std::unordered_map<std::string, Slot> slots;
  bool stopping = false;
  std::vector<std::thread> helpers;
};

}  // namespace

const struct stat* listedAfter(const WalkEntry& entry, std::string_view name) {
  const ListedEntry* found = std::lower_bound(entry.laterBegin, entry.laterEnd, name,
                                              [](const ListedEntry& e, std::string_view n) { return e.name < n; });
  return found != entry.laterEnd && found->name == name ? &found->info : nullptr;
}

bool mayBeListed(mode_t mode) { return S_ISDIR(mode) || S_ISLNK(mode); }

bool isSpecialFile(mode_t mode) { return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode); }

void walkTree(const std::string& root, const WalkVisitor& visit, const ListingFailure& failed, unsigned listers) {
  std::vector<Snapshot> walk;  // the folders from root down to the current one
  ListingsAhead ahead(listers);
  auto enter = [&walk, &failed, &ahead](const std::string& directory) {
    Listing listing = ahead.take(directory);
    // A folder already open higher up the walk, reached again through a
    // link, is not walked again, and is no failure.
    if (listing.identity)
      for (const Snapshot& above : walk)
        if (above.identity == *listing.identity) return;
    if (listing.snapshot) {
      ahead.queueBelow(*listing.snapshot);
      walk.push_back(std::move(*listing.snapshot));
    } else if (listing.failure && failed) {
      failed(directory, *listing.failure);
    }
  };
  enter(root);
  WalkEntry entry;
  while (!walk.empty()) {
    Snapshot& current = walk.back();
    if (current.next == current.entries.size()) {
      walk.pop_back();
      continue;
    }
    ListedEntry& listed = current.entries[current.next++];
    entry.directory = current.path;  // current may move when enter grows the walk
    entry.name = std::move(listed.name);
    entry.info = listed.info;
    entry.path = entry.directory + "/" + entry.name;
    entry.laterBegin = current.entries.data() + current.next;
    entry.laterEnd = current.entries.data() + current.entries.size();
    if (visit(entry)) enter(entry.path);
  }
}
