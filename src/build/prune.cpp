// Pruning in two passes over the sorted record: the outputs, then the
// folders from the innermost out (in reverse order a folder comes before
// the folder that holds it), each folder kept that some output still needs.
// Every removal goes through descriptors opened name by name without
// following a link: a link in DIR is never walked, so nothing outside DIR
// is ever removed.
#include "build/prune.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "build/freshness.h"
#include "site/path.h"

namespace {

// The folder of DIR at rel ("" is DIR), opened one name at a time without
// following a link, so that nothing outside DIR is ever reached through a
// link standing where a folder was; -1 when a name on the way is no folder.
// The last folder opened is kept: the record is sorted, so a folder's
// entries come together.
class FolderOpener {
 public:
  explicit FolderOpener(const OutputFolder& out) : out_(out) {}
  ~FolderOpener() { forget(); }
  FolderOpener(const FolderOpener&) = delete;
  FolderOpener& operator=(const FolderOpener&) = delete;

  int open(std::string_view rel) {
    if (fd_ >= 0 && rel == rel_) return fd_;
    forget();
    rel_ = rel;
    int fd = ::open(out_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd >= 0 && !rel.empty()) {
      size_t slash = rel.find('/');
      std::string name(rel.substr(0, slash));
      int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(fd);
      fd = next;
      rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    }
    fd_ = fd;
    return fd_;
  }

 private:
  void forget() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const OutputFolder& out_;
  std::string rel_;
  int fd_ = -1;
};

std::string nameOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

}  // namespace

PruneOutcome prune(BuildRecord& record, std::vector<const RecordOutput*> kept, const OutputFolder& out,
                   const std::function<void(const Error&)>& fail) {
  PruneOutcome outcome;
  FolderOpener folders(out);
  std::sort(kept.begin(), kept.end());
  for (auto it = record.outputs.begin(); it != record.outputs.end();) {
    if (std::binary_search(kept.begin(), kept.end(), &it->second)) {
      ++it;
      continue;
    }
    int fd = folders.open(folderOf(it->first));
    std::string name = nameOf(it->first);
    struct stat info {};
    // A link standing where the output was is not what tessel wrote: left.
    if (fd >= 0 && fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        recordStamp(stampOf(info)) == it->second.stamp) {
      if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        Error e = fileError("remove", out.pathOf(it->first), errno);
        ++it;
        fail(e);
        continue;
      }
      ++outcome.removed;
    }
    it = record.outputs.erase(it);
    outcome.changed = true;
  }
  std::set<std::string, std::less<>> needed;
  std::string_view last;
  for (const auto& [rel, output] : record.outputs) {
    if (folderOf(rel) == last) continue;  // the outputs are sorted: a folder's files come together
    last = folderOf(rel);
    for (std::string_view folder = last; !folder.empty(); folder = folderOf(folder))
      if (!needed.emplace(folder).second) break;
  }
  std::vector<std::string> made(record.folders.rbegin(), record.folders.rend());
  for (const std::string& folder : made) {
    if (needed.count(folder) != 0) continue;
    int fd = folders.open(folderOf(folder));
    // A link in the place of the folder is not removed through: rmdir of a
    // link fails with "not a directory", and the link stays.
    if (fd >= 0 && unlinkat(fd, nameOf(folder).c_str(), AT_REMOVEDIR) == 0) {
      ++outcome.removed;
      record.folders.erase(folder);
      outcome.changed = true;
    } else if (fd < 0 || errno == ENOENT || errno == ENOTDIR) {
      record.folders.erase(folder);
      outcome.changed = true;
    }
  }
  return outcome;
}
