// Listing folders and handing out their entries: the walk keeps an explicit
// stack of folder snapshots instead of recursing; the identities (device,
// inode) of the folders on that stack are what stop a symbolic link that
// points back up the tree from being walked again and again.
#include "site/walk.h"

#include <algorithm>
#include <cerrno>
#include <optional>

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

// The sorted entries of path, or nothing when any step of the listing fails
// (a partial listing would hide which entries are missing) or when path is a
// directory already open higher up the walk, reached again through a link.
std::optional<Snapshot> listDirectory(const std::string& path, const std::vector<Snapshot>& walk,
                                      std::optional<Error>& failure) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    failure = fileError("open", path, errno);
    return std::nullopt;
  }
  Snapshot snapshot;
  snapshot.path = path;
  int fd = dirfd(dir);
  struct stat info {};
  bool ok = fstat(fd, &info) == 0;
  snapshot.identity = identityOf(info);
  for (const Snapshot& above : walk)
    if (above.identity == snapshot.identity) ok = false;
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
  if (!ok) return std::nullopt;
  // std::string compares bytes as unsigned values: upper case sorts first.
  std::sort(snapshot.entries.begin(), snapshot.entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return snapshot;
}

}  // namespace

const struct stat* listedAfter(const WalkEntry& entry, std::string_view name) {
  const ListedEntry* found = std::lower_bound(entry.laterBegin, entry.laterEnd, name,
                                              [](const ListedEntry& e, std::string_view n) { return e.name < n; });
  return found != entry.laterEnd && found->name == name ? &found->info : nullptr;
}

bool mayBeListed(mode_t mode) { return S_ISDIR(mode) || S_ISLNK(mode); }

bool isSpecialFile(mode_t mode) { return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode); }

void walkTree(const std::string& root, const WalkVisitor& visit, const ListingFailure& failed) {
  std::vector<Snapshot> walk;  // the folders from root down to the current one
  auto enter = [&walk, &failed](const std::string& directory) {
    std::optional<Error> failure;
    std::optional<Snapshot> snapshot = listDirectory(directory, walk, failure);
    if (snapshot) walk.push_back(std::move(*snapshot));
    else if (failure && failed) failed(directory, *failure);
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
