// Where DIR lies (real paths from realpath(3), taken part by part for a
// folder still to be made), what it holds (each folder listed once, through
// a descriptor opened without following a link), and its folders made one
// by one from the outermost that is missing.
#include "build/output.h"

#include <cerrno>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "io/replace.h"
#include "site/path.h"

std::optional<std::string> realPathToBe(const std::string& dir) {
  std::string existing = dir;
  std::vector<std::string> rest;  // the names to be made, last first
  for (;;) {
    if (std::optional<std::string> real = realPath(existing)) {
      std::string path = *real;
      for (auto name = rest.rbegin(); name != rest.rend(); ++name) {
        if (name->empty()) continue;
        if (*name == "." || *name == "..") return std::nullopt;
        if (path != "/") path += '/';
        path += *name;
      }
      return path;
    }
    if (errno != ENOENT) return std::nullopt;
    size_t slash = existing.rfind('/');
    if (slash == std::string::npos) {
      rest.push_back(existing);
      existing.assign(1, '.');
    } else {
      rest.push_back(existing.substr(slash + 1));
      existing = slash == 0 ? std::string("/") : existing.substr(0, slash);
    }
  }
}

std::optional<Error> makeFolders(const std::string& dir) {
  struct stat existing {};
  if (stat(dir.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return std::nullopt;
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string prefix = dir.substr(0, slash);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return fileError("mkdir", prefix, errno);
    if (slash == std::string::npos) break;
  }
  struct stat info {};
  if (stat(dir.c_str(), &info) != 0) return fileError("mkdir", dir, errno);
  if (!S_ISDIR(info.st_mode)) return fileError("mkdir", dir, ENOTDIR);
  return std::nullopt;
}

OutputPlace locateOutput(const std::string& dir) {
  OutputPlace place;
  if (dir.empty()) return place;
  place.real = realPathToBe(dir).value_or(std::string());
  struct stat info {};
  if (stat(dir.c_str(), &info) == 0) place.identity = identityOf(info);
  return place;
}

std::string OutputFolder::pathOf(std::string_view rel) const { return joinPath(dir, rel); }

const FileStamp* OutputFolder::listed(std::string_view rel) const {
  auto found = files.find(rel);
  return found == files.end() || !S_ISREG(found->second.mode) ? nullptr : &found->second;
}

OutputFolder openOutputFolder(const std::string& dir) {
  OutputFolder out;
  out.dir = dir;
  std::optional<std::string> tree = realPath(".");
  std::optional<std::string> target = dir.empty() ? std::nullopt : realPathToBe(dir);
  if (!tree || !target || isAtOrBelow(*tree, *target)) {
    Error e;
    e.text = "refusing to build into \"" + dir + "\": it is the folder being built or a folder above it";
    e.details = "hint: name a new folder inside the site or beside it, as in tessel -o public\n";
    panic(e);
  }
  check(makeFolders(dir));
  struct stat info {};
  if (stat(dir.c_str(), &info) != 0) check(fileError("open", dir, errno));
  out.place.identity = identityOf(info);
  out.place.real = realPath(dir).value_or(*target);
  return out;
}

bool holdsFolder(const OutputFolder& out, std::string_view folder) {
  if (folder.empty()) return true;
  std::optional<std::string> real = realPath(out.pathOf(folder));
  return real && isAtOrBelow(*real, out.place.real);
}

void listOutputFolder(OutputFolder& out, const std::set<std::string>& folders) {
  for (const std::string& folder : folders) {
    std::string path = folder.empty() ? out.dir : out.pathOf(folder);
    if (!holdsFolder(out, folder)) continue;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder.empty() ? 0 : O_NOFOLLOW));
    DIR* listing = fd < 0 ? nullptr : fdopendir(fd);
    if (listing == nullptr) {
      if (fd >= 0) close(fd);
      continue;
    }
    while (const dirent* entry = readdir(listing)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == ".." || entry->d_type == DT_DIR) continue;
      if (isTemporaryName(name)) {
        unlinkat(dirfd(listing), entry->d_name, 0);
        continue;
      }
      struct stat info {};
      if (fstatat(dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0)
        out.files.emplace(folder.empty() ? std::string(name) : folder + "/" + std::string(name), stampOf(info));
    }
    closedir(listing);
  }
}

std::optional<Error> prepareFolder(OutputFolder& out, std::string_view folder,
                                   const std::function<void(std::string_view folder)>& made) {
  // The folders not known to be ready yet, innermost first: a loop, not a
  // recursion, so that a deep tree costs no stack.
  std::vector<std::string_view> way;
  for (std::string_view f = folder; !f.empty() && out.readyFolders.count(f) == 0; f = folderOf(f)) way.push_back(f);
  for (auto next = way.rbegin(); next != way.rend(); ++next) {
    std::string path = out.pathOf(*next);
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
      if (unlink(path.c_str()) != 0) return fileError("remove", path, errno);
    }
    if (mkdir(path.c_str(), 0755) == 0) made(*next);
    else if (errno != EEXIST) return fileError("mkdir", path, errno);
    out.readyFolders.emplace(*next);
  }
  return std::nullopt;
}

std::optional<struct stat> outputInfo(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info;
}
