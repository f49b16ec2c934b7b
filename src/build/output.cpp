// Where DIR lies (real paths from realpath(3), taken part by part for a
// folder still to be made), what it holds (each folder listed once, through
// a descriptor opened without following a link), and its folders made one
// by one from the outermost that is missing.
#include "build/output.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "console/console.h"
#include "expand/directive.h"

#include "io/replace.h"
#include "site/path.h"
#include "site/sources.h"
#include "site/walk.h"

// Climbs from dir towards its start until realPath succeeds, keeping the names it drops, then puts
// them back in order. With only /s/a there, "/s/a/b/c" drops "c", then "b", and gives /s/a/b/c.
std::optional<std::string> realPathToBe(const std::string& dir) {
  std::string existing = dir;
  std::vector<std::string> rest;  // the names to be made, last first
  for (;;) {
    if (std::optional<std::string> real = realPath(existing)) {
      std::string path = *real;
      for (auto name = rest.rbegin(); name != rest.rend(); ++name) {
        // Doubled slashes leave empty names: "x//y" with no x is kept as "y", "", "x" and must
        // come out as x/y.
        if (name->empty()) continue;
        if (*name == "." || *name == "..") return std::nullopt;
        // The root already ends in a slash, so a second one would give "//name".
        if (path != "/") path += '/';
        path += *name;
      }
      return path;
    }
    // The current folder itself cannot be had when it was deleted: there is
    // nothing left to climb to.
    if (errno != ENOENT || existing == "." || existing == "/") return std::nullopt;
    // A relative name with no slash left hangs off the current folder, so the climb goes on from
    // ".". For "/new" the slash is at 0 and the climb goes on from "/", not from an empty string.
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

void requireCurrentFolder() {
  char buffer[PATH_MAX];
  // Only ENOENT says that the folder was deleted; another failure of getcwd, such as a path too
  // long for the buffer, does not end the run.
  if (getcwd(buffer, sizeof buffer) != nullptr || errno != ENOENT) return;
  Error e;
  e.text = "the folder tessel runs in is gone: it was deleted";
  e.errnum = ENOENT;
  panic(e);
}

std::optional<Error> makeFolders(const std::string& dir) {
  struct stat existing {};
  if (stat(dir.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return std::nullopt;
  // The search starts at 1 so that a leading slash gives no empty prefix: "/a/b" makes "/a", then
  // "/a/b", the last round being the one that finds no slash.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string prefix = dir.substr(0, slash);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return fileError("mkdir", prefix, errno);
    if (slash == std::string::npos) break;
  }
  // EEXIST was accepted above whatever stood there, so a file in the place of dir is only noticed
  // here.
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
  // When DIR does not exist, the identity keeps its default value.
  if (stat(dir.c_str(), &info) == 0) place.identity = identityOf(info);
  return place;
}

std::string OutputFolder::pathOf(std::string_view rel) const { return joinPath(dir, rel); }

const FileStamp* OutputFolder::listed(std::string_view rel) const {
  auto found = files.find(rel);
  // The table also holds links and other entries that are not regular files; they count as nothing
  // here.
  return found == files.end() || !S_ISREG(found->second.mode) ? nullptr : &found->second;
}

namespace {

// The first page with directives found in folder (as named) or below it,
// or nothing. Only pages are read, and only until one is found.
std::optional<std::string> pageWithDirectives(const std::string& folder) {
  std::optional<std::string> found;
  walkTree(folder, [&found](const WalkEntry& entry) {
    // Once a page is found, every later entry is turned down, so nothing more is read.
    if (found || entry.name.front() == '.') return false;
    if (S_ISDIR(entry.mode())) return true;
    if (!S_ISREG(entry.mode()) || classifyEntry(entry.name) != EntryClass::candidate) return false;
    // O_NONBLOCK keeps the open from waiting for a writer should a FIFO have taken the file's
    // place since the walk saw it. A page that cannot be read is passed over.
    ReadOutcome page = readFileOutcome(entry.path, O_NONBLOCK);
    if (!page.error && holdsIncludeMarker(page.text)) found = entry.path;
    return false;
  });
  return found;
}

}  // namespace

std::optional<Error> sourceFolderRefusal(const std::string& dir, const std::function<bool()>& hasRecord) {
  std::optional<std::string> tree = realPath(".");
  std::optional<std::string> target = dir.empty() ? std::nullopt : realPathToBe(dir);
  struct stat info {};
  // The cheap tests come first: hasRecord is asked only for an existing folder inside the tree,
  // and the pages are read only when it says no.
  if (!tree || !target || !isAtOrBelow(*target, *tree) || stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      hasRecord())
    return std::nullopt;
  std::optional<std::string> page = pageWithDirectives(dir);
  if (!page) return std::nullopt;
  Error e;
  e.text = "refusing to build into \"" + dir + "\": it holds pages with directives (" + *page +
           ") and no record of an earlier build, so it looks like a source folder";
  e.details = "hint: choose another output folder, as in tessel -o public\n";
  return e;
}

OutputFolder openOutputFolder(const std::string& dir, const std::function<bool()>& hasRecord) {
  requireCurrentFolder();  // a watch builds again long after the run began
  OutputFolder out;
  out.dir = dir;
  std::optional<std::string> tree = realPath(".");
  std::optional<std::string> target = dir.empty() ? std::nullopt : realPathToBe(dir);
  // Here the tree is tested against the target, the reverse of sourceFolderRefusal: for the tree
  // /s/site, the targets /s and /s/site are refused and /s/site/public passes. A real path that
  // cannot be had is refused too.
  if (!tree || !target || isAtOrBelow(*tree, *target)) {
    Error e;
    e.text = "refusing to build into \"" + dir + "\": it is the folder being built or a folder above it";
    e.details = "hint: name a new folder inside the site or beside it, as in tessel -o public\n";
    panic(e);
  }
  check(sourceFolderRefusal(dir, hasRecord));
  check(makeFolders(dir));
  struct stat info {};
  if (stat(dir.c_str(), &info) != 0) check(fileError("open", dir, errno));
  out.place.identity = identityOf(info);
  // The real path is asked for again now that DIR exists; the one worked out beforehand is the
  // fallback.
  out.place.real = realPath(dir).value_or(*target);
  return out;
}

int lockOutputFolder(const OutputFolder& out) {
  int fd;
  do fd = open(out.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) check(fileError("open", out.dir, errno));
  // The first try does not block, so that the message below can be written before the wait.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  if (errno != EWOULDBLOCK) {
    // A file system without locks: builds are then not kept apart.
    return fd;
  }
  writeConsole(2, "tessel: another build into " + out.dir + " is running; waiting for it to finish\n");
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) break;
    if (notedStopSignal() != 0) {
      int signalNumber = notedStopSignal();
      // With the default action restored, raising the signal again ends the process by that
      // signal, which is what its parent then sees.
      std::signal(signalNumber, SIG_DFL);
      raise(signalNumber);
    }
  }
  return fd;
}

bool holdsFolder(const OutputFolder& out, std::string_view folder) {
  if (folder.empty()) return true;
  // realPath resolves every link on the way, so the result compares with place.real, which must be
  // filled in before this is called.
  std::optional<std::string> real = realPath(out.pathOf(folder));
  return real && isAtOrBelow(*real, out.place.real);
}

void listOutputFolder(OutputFolder& out, const std::set<std::string>& folders) {
  for (const std::string& folder : folders) {
    std::string path = folder.empty() ? out.dir : out.pathOf(folder);
    if (!holdsFolder(out, folder)) continue;
    // DIR itself may be named through a link, so only the folders below it refuse one. O_NOFOLLOW
    // guards just the last name; holdsFolder has looked at those above it.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder.empty() ? 0 : O_NOFOLLOW));
    DIR* listing = fd < 0 ? nullptr : fdopendir(fd);
    if (listing == nullptr) {
      // fdopendir takes over the descriptor only when it succeeds; after that closedir closes it.
      if (fd >= 0) close(fd);
      continue;
    }
    while (const dirent* entry = readdir(listing)) {
      std::string_view name = entry->d_name;
      // Some file systems give no type in d_type; a folder met that way gets into files, where
      // listed() passes it over.
      if (name == "." || name == ".." || entry->d_type == DT_DIR) continue;
      if (isTemporaryName(name)) {
        // Whatever bears a temporary's name goes, including one that a running build is still
        // writing, so the lock on DIR must be held by then.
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
  // The climb stops at the first ready folder, as those above it were made ready before it. For
  // "a/b/c" with "a" ready, way holds "a/b/c", "a/b", and the loop below makes them in reverse.
  for (std::string_view f = folder; !f.empty() && out.readyFolders.count(f) == 0; f = folderOf(f)) way.push_back(f);
  for (auto next = way.rbegin(); next != way.rend(); ++next) {
    std::string path = out.pathOf(*next);
    struct stat info {};
    // lstat sees a link to a folder as a link, so the link is unlinked and its target is left
    // alone.
    if (lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
      if (unlink(path.c_str()) != 0) return fileError("remove", path, errno);
    }
    // EEXIST means that a folder already stood there: it becomes ready, but made does not hear of
    // it.
    if (mkdir(path.c_str(), 0755) == 0) made(*next);
    else if (errno != EEXIST) return fileError("mkdir", path, errno);
    out.readyFolders.emplace(*next);
  }
  return std::nullopt;
}

std::optional<struct stat> outputInfo(const std::string& path) {
  struct stat info {};
  // lstat does not follow a link, so a link to a regular file gives nothing.
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info;
}
