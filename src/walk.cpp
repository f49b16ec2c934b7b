// From a folder to its expanded copies: list, classify by name, expand,
// write. The walk keeps an explicit stack of folder snapshots instead of
// recursing; the identities (device, inode) of the folders on that stack are
// what stop a symbolic link that points back up the tree from being walked
// again and again.
#include "walk.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/console.h"
#include "errors.h"
#include "expand.h"
#include "files.h"
#include "options.h"
#include "run.h"

namespace {

struct ListedEntry {
  std::string name;
  struct stat info {};
};

struct Snapshot {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<ListedEntry> entries;
  size_t next = 0;
};

// The sorted entries of path, or nothing when any step of the listing fails
// (a partial listing would hide which entries are missing) or when path is a
// directory already open higher up the walk, reached again through a link.
std::optional<Snapshot> listDirectory(const std::string& path, const std::vector<Snapshot>& walk) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  Snapshot snapshot;
  snapshot.path = path;
  int fd = dirfd(dir);
  struct stat info {};
  bool ok = fstat(fd, &info) == 0;
  snapshot.device = info.st_dev;
  snapshot.inode = info.st_ino;
  for (const Snapshot& above : walk)
    if (above.device == snapshot.device && above.inode == snapshot.inode) ok = false;
  while (ok) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat entryInfo {};
    if (fstatat(fd, entry->d_name, &entryInfo, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since the names were read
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

// A copy path that leads to its own page or to a file the page includes (a
// symbolic link, or a second name of the same file) would overwrite that
// file with the expansion and lose it for good; the copy is refused instead,
// before anything is written. target is the copy's file as opened for the
// write, so that no link swapped in after a check can lead the write
// elsewhere. Each source is compared as it was read and as its name stands
// now.
std::optional<Error> copyOverSource(const std::string& source, const FileStamp& sourceStamp, const Page& page,
                                    const std::string& copy, const FileStamp& target) {
  auto isTarget = [&target](const FileStamp& stamp) {
    return stamp.inode != 0 && stamp.device == target.device && stamp.inode == target.inode;
  };
  auto isTargetNow = [&isTarget](const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && isTarget(stampOf(info));
  };
  Error e;
  if (isTarget(sourceStamp) || isTargetNow(source)) {
    e.text = "expanded copy " + copy + " is the source file " + source + " itself; refusing to overwrite it";
    return e;
  }
  for (size_t i = 0; i < page.directives.size(); ++i) {
    const std::string& include = page.directives[i].includefile;
    if (!isTarget(page.includes[i].stamp) && !isTargetNow(include)) continue;
    e.text =
        "expanded copy " + copy + " is the file " + include + " that " + source + " includes; refusing to overwrite it";
    return e;
  }
  return std::nullopt;
}

// A failure ends the run, or with --keep-going is reported and counted.
void fail(const Error& e, const Options& options, RunReport& report) {
  if (!options.keepGoing) panic(e);
  reportError(e);
  ++report.failures;
}

void expandCandidate(const WalkEntry& entry, const Options& options, RunReport& report) {
  ReadOutcome source = readFileOutcome(entry.path);
  if (source.error) {
    printPathLine(Colour::red, entry.path);
    fail(*source.error, options, report);
    return;
  }
  const std::string& text = source.text;
  if (!holdsIncludeMarker(text)) return;
  writeConsole(1, entry.path + "\n");
  PageRecord record;
  record.page = entry.path;
  record.output = entry.directory + "/" + expandedCopyName(entry.name);
  Page page;
  std::vector<IncludeFailure> failures = readPage(text, entry.path, page, options.keepGoing);
  record.includes = includePaths(page, failures);
  record.failed = true;
  if (!failures.empty()) {
    for (const IncludeFailure& failure : failures) {
      printUnreadLine(failure);
      fail(failure.error, options, report);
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
        unmade = writeCopy(page, put);
        return unmade;
      },
      [&](const FileStamp& target) { return copyOverSource(entry.path, source.stamp, page, record.output, target); });
  if (unmade) panic(*unmade);
  if (refused) {
    fail(*refused, options, report);
  } else {
    printPathLine(Colour::green, record.output);
    record.failed = false;
  }
  report.pages.push_back(std::move(record));
}

}  // namespace

std::vector<std::string_view> splitFileName(std::string_view name) {
  std::vector<std::string_view> fileNameSplitted;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    fileNameSplitted.push_back(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return fileNameSplitted;
    start = dot + 1;
  }
}

EntryClass classifyEntry(std::string_view name) {
  std::vector<std::string_view> fileNameSplitted = splitFileName(name);
  if (fileNameSplitted.size() < 2) return EntryClass::directory;
  if (fileNameSplitted[1] == "txt" || fileNameSplitted[1] == "html") return EntryClass::candidate;
  return EntryClass::ignored;
}

std::string expandedCopyName(std::string_view name) {
  std::vector<std::string_view> fileNameSplitted = splitFileName(name);
  std::string copy(fileNameSplitted[0]);
  copy += "OUT.";
  if (fileNameSplitted.size() > 1) copy += fileNameSplitted[1];
  return copy;
}

std::string plainPath(std::string_view path) {
  std::string plain;
  if (!path.empty() && path.front() == '/') plain = "/";
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view name = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!name.empty() && name != ".") {
      if (!plain.empty() && plain.back() != '/') plain += '/';
      plain += name;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return plain.empty() ? "." : plain;
}

bool mayBeListed(mode_t mode) { return S_ISDIR(mode) || S_ISLNK(mode); }

bool isSpecialFile(mode_t mode) { return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode); }

bool isReadableCandidate(const std::string& path, mode_t mode) {
  if (isSpecialFile(mode)) return false;
  if (S_ISLNK(mode)) {
    struct stat target {};
    // A dangling link stays a candidate: reading it reports the missing file.
    if (stat(path.c_str(), &target) == 0 && isSpecialFile(target.st_mode)) return false;
  }
  return true;
}

void walkTree(const std::string& root, const WalkVisitor& visit) {
  std::vector<Snapshot> walk;  // the folders from root down to the current one
  auto enter = [&walk](const std::string& directory) {
    std::optional<Snapshot> snapshot = listDirectory(directory, walk);
    if (snapshot) walk.push_back(std::move(*snapshot));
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
    if (visit(entry)) enter(entry.path);
  }
}

void expandTree(const std::string& root, const Options& options, RunReport& report) {
  walkTree(root, [&](const WalkEntry& entry) {
    switch (classifyEntry(entry.name)) {
      case EntryClass::directory:
        return mayBeListed(entry.mode());
      case EntryClass::candidate:
        if (isReadableCandidate(entry.path, entry.mode())) expandCandidate(entry, options, report);
        return false;
      case EntryClass::ignored: return false;
    }
    return false;
  });
}

void expandPage(const std::string& path, const Options& options, RunReport& report) {
  WalkEntry entry;
  size_t slash = path.rfind('/');
  entry.directory = slash == std::string::npos ? "." : path.substr(0, slash);
  entry.name = slash == std::string::npos ? path : path.substr(slash + 1);
  entry.path = path;
  if (lstat(path.c_str(), &entry.info) != 0) entry.info = {};
  if (isReadableCandidate(entry.path, entry.mode())) expandCandidate(entry, options, report);
}

void scrapDirectory(const std::string& path) {
  RunReport report;
  expandTree(path, Options{}, report);
}
