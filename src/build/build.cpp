// From a source tree to a published folder, in four passes: walk the tree
// once (stats only), decide and build every page in walk order, copy every
// other file that no page includes, then remove what an earlier build wrote
// and this one no longer gives. What makes a rebuild cheap is that every
// decision is taken from stamps: a page whose own stamp, whose includes'
// stamps and whose output's stamp all match the record is neither read nor
// written. What keeps DIR and the record in step is that the record in
// memory is changed file by file as DIR is, and written (atomically) on
// every way out: the end, a failure, an interruption.
#include "build/build.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "build/output.h"
#include "build/record.h"
#include "console/console.h"
#include "expand/page.h"
#include "io/errors.h"
#include "io/files.h"
#include "io/replace.h"
#include "site/report.h"
#include "site/site.h"
#include "site/sources.h"
#include "site/walk.h"

namespace {

// The signal that asked the build to stop, or 0. The build stops between
// two files, so that the file being written is finished and renamed and the
// record can be written to match DIR; then the signal is raised again.
volatile sig_atomic_t stopSignal = 0;

void onStopSignal(int signalNumber) { stopSignal = signalNumber; }

// Lets a table keyed by strings be searched with a view, without a copy.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

using IdentitySet = std::unordered_set<FileIdentity, FileIdentityHash>;

RecordStamp recordStamp(const FileStamp& stamp) { return {true, stamp.size, stamp.mtimeNs}; }
RecordStamp recordStamp(const struct stat& info) { return recordStamp(stampOf(info)); }

uint32_t permissionsOf(const struct stat& info) { return static_cast<uint32_t>(info.st_mode & 07777); }
uint32_t permissionsOf(const FileStamp& stamp) { return stamp.mode & 07777; }

// A regular file found by the walk (a link is taken as what it points to).
struct SourceFile {
  std::string path;  // as the walk names it: "./blog/post.html"
  FileStamp stamp;   // a site has many files: only what the build compares
  struct timespec atime {};
  struct timespec mtime {};
  int statErrno = 0;  // a link whose target could not be had
  bool candidate = false;
  bool page = false;  // holds directives: built, not copied
};

// The same path inside DIR: "blog/post.html".
std::string_view relOf(const SourceFile& file) { return std::string_view(file.path).substr(2); }

struct Build {
  Build(const Site& s, RunReport& r) : site(s), report(r) {}
  Site site;  // with where DIR lies, once it is made
  RunReport& report;
  std::string out;      // DIR as named, without trailing slashes

  std::string recordText;  // as read, so that an unchanged record is not written again
  bool trustRecord = false;
  BuildRecord record;    // what DIR holds now, changed as DIR is
  bool changed = false;  // record differs from recordText
  // When the record was written: a source stamp no older than that may
  // belong to an edit made in the same tick of the file system's clock,
  // after the file was read, so it is checked by content, not trusted.
  int64_t recordMtimeNs = 0;
  mode_t defaultPermissions = 0644;  // what a new file gets without asking

  std::vector<SourceFile> files;
  std::vector<std::string> walkedFolders;                  // relative to the root, "" for the root
  std::unordered_map<std::string_view, size_t> fileByRel;  // into files, once the walk is done
  IdentitySet parts;                                       // every file some page includes
  std::vector<const RecordOutput*> kept;                   // outputs this build wrote or found up to date
  std::unordered_set<std::string, StringHash, std::equal_to<>> readyFolders;  // folders of DIR known to be real
  std::unordered_map<std::string, FileStamp, StringHash, std::equal_to<>> outputFiles;  // DIR at the start
  std::unordered_map<std::string, std::optional<FileStamp>> includeStamps;
  std::unordered_map<std::string, bool> includeInsideOutput;
  std::unordered_set<std::string> includedOnce;              // read for one page so far
  std::unordered_map<std::string, ReadOutcome> sharedParts;  // read for two or more: kept
  std::map<std::string, RecordStamp> plainPages;             // the record's next "plain" lines

  size_t built = 0;
  size_t upToDate = 0;
  size_t copied = 0;
  size_t removed = 0;
};

std::string outPath(const Build& b, std::string_view rel) {
  std::string path;
  path.reserve(b.out.size() + 1 + rel.size());
  path += b.out;
  path += '/';
  path += rel;
  return path;
}

std::string_view folderOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

std::string parentOf(std::string_view rel) { return std::string(folderOf(rel)); }

// ---- the record on every way out ------------------------------------------------

std::optional<Error> saveRecord(Build& b) {
  if (!b.changed) return std::nullopt;
  std::string text = formatRecord(b.record);
  if (text == b.recordText) return std::nullopt;
  std::optional<Error> e = replaceFile(outPath(b, recordName), text);
  if (!e) {
    b.recordText = std::move(text);
    b.changed = false;
  }
  return e;
}

// The output rel of an earlier build stays, as the record describes it.
void keep(Build& b, std::string_view rel) {
  auto found = b.record.outputs.find(rel);
  if (found != b.record.outputs.end()) b.kept.push_back(&found->second);
}

// The output rel is now what output describes.
void noteOutput(Build& b, std::string_view rel, RecordOutput output) {
  auto found = b.record.outputs.find(rel);
  if (found == b.record.outputs.end()) found = b.record.outputs.emplace(std::string(rel), RecordOutput{}).first;
  found->second = std::move(output);
  b.kept.push_back(&found->second);
  b.changed = true;
}

void fail(Build& b, const Error& e) {
  if (!b.site.keepGoing) {
    // Whatever was done before the failure stays, and the record says so.
    saveRecord(b);
    panic(e);
  }
  reportError(e);
  ++b.report.failures;
}

void stopIfAsked(Build& b) {
  int signalNumber = stopSignal;
  if (signalNumber == 0) return;
  saveRecord(b);
  std::signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

// ---- where DIR is ---------------------------------------------------------------

// The record's bytes, or nothing when it cannot be read. A plain read: the
// record is small, and read once.
std::optional<std::string> readRecordFile(const std::string& path, int64_t& mtimeNs) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::string text;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (ok) text.resize(static_cast<size_t>(info.st_size));
  if (ok) mtimeNs = stampOf(info).mtimeNs;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  close(fd);
  if (!ok) return std::nullopt;
  return text;
}

// Refuses DIR when it is the tree itself or above it (the build would read
// its own output as a source, or write over the sources), makes it, and
// reads its record.
void openOutput(Build& b) {
  b.out = b.site.outDir;
  std::optional<std::string> tree = realPath(".");
  std::optional<std::string> target = b.out.empty() ? std::nullopt : realPathToBe(b.out);
  if (!tree || !target || isAtOrBelow(*tree, *target)) {
    Error e;
    e.text = "refusing to build into \"" + b.out + "\": it is the folder being built or a folder above it";
    e.details = "hint: name a new folder inside the site or beside it, as in tessel -o public\n";
    panic(e);
  }
  check(makeFolders(b.out));
  struct stat info {};
  if (stat(b.out.c_str(), &info) != 0) check(fileError("open", b.out, errno));
  b.site.output.identity = identityOf(info);
  b.site.output.real = realPath(b.out).value_or(*target);

  std::optional<std::string> text = readRecordFile(outPath(b, recordName), b.recordMtimeNs);
  if (!text) return;  // no record: a full build
  b.recordText = std::move(*text);
  b.changed = true;  // until the record is known to be a usable one
  if (std::optional<BuildRecord> record = parseRecord(b.recordText)) {
    b.changed = false;
    b.record = std::move(*record);
    // -B trusts no stamp, but still knows what tessel wrote, for pruning.
    b.trustRecord = !b.site.always;
  }
}

bool insideOutput(const Build& b, const std::string& path) {
  std::optional<std::string> real = realPath(path);
  return real && isAtOrBelow(*real, b.site.output.real);
}

// ---- the walk --------------------------------------------------------------------

void walkSources(Build& b) {
  b.walkedFolders.push_back("");
  walkSite(b.site, [&b](const WalkEntry& entry, const Source& source) {
    if (source.kind == SourceKind::folder) b.walkedFolders.push_back(entry.path.substr(2));
    if (source.kind != SourceKind::page && source.kind != SourceKind::copy) return;
    SourceFile file;
    file.path = entry.path;
    file.stamp = stampOf(source.info);
    file.atime = source.info.st_atim;
    file.mtime = source.info.st_mtim;
    file.statErrno = source.statErrno;
    file.candidate = source.kind == SourceKind::page;
    b.files.push_back(std::move(file));
  });
}

// Whether a folder of DIR really lies in DIR: a link put in its place (or
// in the place of a folder above it) could lead a listing or a removal out.
bool folderInsideOutput(const Build& b, std::string_view folder) {
  if (folder.empty()) return true;
  std::optional<std::string> real = realPath(outPath(b, folder));
  return real && isAtOrBelow(*real, b.site.output.real);
}

// What DIR holds, listed once per folder: the stamps that the up-to-date
// checks compare, and the temporaries that a build killed outright left
// (removed here). The folders are those that the record or the walk names.
void listOutput(Build& b) {
  std::set<std::string> folders(b.walkedFolders.begin(), b.walkedFolders.end());
  folders.insert(b.record.folders.begin(), b.record.folders.end());
  std::string_view last;  // the outputs are sorted: a folder's files come together
  for (const auto& [rel, output] : b.record.outputs) {
    std::string_view folder = folderOf(rel);
    if (folder != last) folders.emplace(folder);
    last = folder;
  }
  b.outputFiles.reserve(b.record.outputs.size() + b.files.size() / 4);
  for (const std::string& folder : folders) {
    std::string path = folder.empty() ? b.out : outPath(b, folder);
    if (!folderInsideOutput(b, folder)) continue;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder.empty() ? 0 : O_NOFOLLOW));
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
      if (fd >= 0) close(fd);
      continue;
    }
    while (const dirent* entry = readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == ".." || entry->d_type == DT_DIR) continue;
      if (isTemporaryName(name)) {
        unlinkat(dirfd(dir), entry->d_name, 0);
        continue;
      }
      struct stat info {};
      if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0)
        b.outputFiles.emplace(folder.empty() ? std::string(name) : folder + "/" + std::string(name), stampOf(info));
    }
    closedir(dir);
  }
  b.fileByRel.reserve(b.files.size());
  for (size_t i = 0; i < b.files.size(); ++i) b.fileByRel.emplace(relOf(b.files[i]), i);
}

// ---- writing into DIR ------------------------------------------------------------

// Makes the folders on the way to rel's folder. Something else standing
// where a folder must be (a file, a link that could lead out of DIR) is
// replaced: DIR is tessel's to write.
std::optional<Error> prepareFolder(Build& b, const std::string& folder) {
  // The folders not known to be ready yet, innermost first: a loop, not a
  // recursion, so that a deep tree costs no stack.
  std::vector<std::string_view> way;
  for (std::string_view f = folder; !f.empty() && b.readyFolders.count(f) == 0; f = folderOf(f)) way.push_back(f);
  for (auto next = way.rbegin(); next != way.rend(); ++next) {
    std::string path = outPath(b, *next);
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
      if (unlink(path.c_str()) != 0) return fileError("remove", path, errno);
    }
    if (mkdir(path.c_str(), 0755) == 0) {
      b.record.folders.emplace(*next);
      b.changed = true;
    } else if (errno != EEXIST) {
      return fileError("mkdir", path, errno);
    }
    b.readyFolders.emplace(*next);
  }
  return std::nullopt;
}

// Whether the file at path holds exactly bytes. Compared in blocks, so
// that a large file costs no more memory than a block.
bool fileHolds(const std::string& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char block[65536];
  bool same = true;
  for (;;) {
    ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      same = false;
      break;
    }
    if (n == 0) {
      same = bytes.empty();
      break;
    }
    if (static_cast<size_t>(n) > bytes.size() || std::memcmp(block, bytes.data(), static_cast<size_t>(n)) != 0) {
      same = false;
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  close(fd);
  return same;
}

// Whether two files hold the same bytes.
bool sameContent(const std::string& a, const std::string& b) {
  int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa < 0) return false;
  int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fb < 0) {
    close(fa);
    return false;
  }
  static char blockA[65536];
  static char blockB[65536];
  bool same = true;
  for (;;) {
    ssize_t na = read(fa, blockA, sizeof blockA);
    ssize_t nb = na <= 0 ? na : read(fb, blockB, static_cast<size_t>(na));
    if (na < 0 || nb != na || std::memcmp(blockA, blockB, static_cast<size_t>(na)) != 0) {
      same = false;
      break;
    }
    if (na == 0) {
      char extra;
      same = read(fb, &extra, 1) == 0;
      break;
    }
  }
  close(fa);
  close(fb);
  return same;
}

// The copy of an asset: its bytes, permission bits and modification time
// are all on the temporary before it is renamed into place, so a reader of
// DIR never sees the new bytes with the old time.
std::optional<Error> replaceWithCopy(const SourceFile& source, const std::string& target, bool& sourceFailed) {
  sourceFailed = false;
  int in = open(source.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    sourceFailed = true;
    return fileError("open", source.path, errno);
  }
  auto copyBytes = [&](int fd) -> std::optional<Error> {
    // In the kernel where the file system can; by reads and writes where
    // it cannot, or the two files lie on different ones.
    for (;;) {
      ssize_t n = copy_file_range(in, nullptr, fd, nullptr, size_t{1} << 30, 0);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n == 0) return std::nullopt;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
        return fileError("write", target, errno);
      break;
    }
    static char block[65536];
    for (;;) {
      ssize_t got = read(in, block, sizeof block);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        sourceFailed = true;
        return fileError("read", source.path, errno);
      }
      if (got == 0) return std::nullopt;
      if (int errnum = writeAll(fd, std::string_view(block, static_cast<size_t>(got))))
        return fileError("write", target, errnum);
    }
  };
  // Made for its owner alone: the bits, which may be narrower than 0644,
  // come with the time once the bytes are written (a write would clear a
  // set-user bit given before it).
  TemporaryAttributes privateUntilDone;
  privateUntilDone.created = 0600;
  TemporaryOutcome outcome = writeThroughTemporaryTo(
      target,
      [&](int fd) -> std::optional<Error> {
        if (std::optional<Error> e = copyBytes(fd)) return e;
        struct timespec times[2] = {source.atime, source.mtime};
        if (fchmod(fd, permissionsOf(source.stamp)) != 0 || futimens(fd, times) != 0)
          return fileError("write", target, errno);
        return std::nullopt;
      },
      privateUntilDone, target);
  close(in);
  return outcome.error;
}

// The output's stamp as it stands, or nothing when it is not a regular file.
std::optional<struct stat> outputInfo(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info;
}

// The output as DIR held it at the start, when it was a regular file.
const FileStamp* listedOutput(const Build& b, std::string_view rel) {
  auto found = b.outputFiles.find(rel);
  return found == b.outputFiles.end() || !S_ISREG(found->second.mode) ? nullptr : &found->second;
}

bool outputMatches(const Build& b, std::string_view rel, const RecordOutput& output) {
  const FileStamp* stamp = listedOutput(b, rel);
  return stamp && recordStamp(*stamp) == output.stamp && permissionsOf(*stamp) == output.permissions;
}

// ---- pages -----------------------------------------------------------------------

std::optional<FileStamp> includeStamp(Build& b, const std::string& path) {
  // A file the walk found under the same path needs no second stat.
  auto walked = b.fileByRel.find(path);
  if (walked != b.fileByRel.end() && b.files[walked->second].statErrno == 0) return b.files[walked->second].stamp;
  auto found = b.includeStamps.find(path);
  if (found != b.includeStamps.end()) return found->second;
  std::optional<FileStamp> stamp;
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) stamp = stampOf(info);
  return b.includeStamps.emplace(path, stamp).first->second;
}

void notePart(Build& b, const FileStamp& stamp) { b.parts.insert(stamp.identity()); }

PageRecord pageRecord(const Build& b, const SourceFile& file) {
  PageRecord page;
  page.page = file.path;
  page.output = outPath(b, relOf(file));
  return page;
}

// Whether a recorded source stamp can be trusted: it is older than the record.
bool settled(const Build& b, const RecordStamp& stamp) { return !stamp.present || stamp.mtimeNs < b.recordMtimeNs; }

enum class Freshness { stale, upToDate, toCheck };

// A page the record knows: up to date when its own stamp, every include's
// and its output's match (to be checked by content when a stamp is not
// settled). Its includes are parts either way.
Freshness pageFreshness(Build& b, const SourceFile& file) {
  auto found = b.record.outputs.find(relOf(file));
  if (found == b.record.outputs.end()) return Freshness::stale;
  const RecordOutput& output = found->second;
  if (output.kind != OutputKind::page || output.inputs.front().path != file.path ||
      output.inputs.front().stamp != recordStamp(file.stamp))
    return Freshness::stale;
  bool fresh = permissionsOf(file.stamp) == output.permissions && outputMatches(b, relOf(file), output);
  bool settledStamps = settled(b, output.inputs.front().stamp);
  PageRecord page = pageRecord(b, file);
  page.includes.reserve(output.inputs.size() - 1);
  for (size_t i = 1; i < output.inputs.size(); ++i) {
    const RecordInput& input = output.inputs[i];
    std::optional<FileStamp> stamp = includeStamp(b, input.path);
    if (stamp) notePart(b, *stamp);
    RecordStamp now = stamp ? recordStamp(*stamp) : RecordStamp{};
    if (now != input.stamp) fresh = false;
    if (!settled(b, input.stamp)) settledStamps = false;
    page.includes.push_back(input.path);
  }
  if (!fresh) return Freshness::stale;
  if (!settledStamps) return Freshness::toCheck;
  b.report.pages.push_back(std::move(page));
  b.kept.push_back(&output);
  return Freshness::upToDate;
}

// Writes bytes to the output rel unless it already holds them; the new
// stamp goes to stamp.
std::optional<Error> writeOutput(Build& b, std::string_view rel, std::string_view bytes, uint32_t permissions,
                                 struct stat& stamp, bool& rewritten) {
  rewritten = false;
  if (std::optional<Error> e = prepareFolder(b, parentOf(rel))) return e;
  std::string path = outPath(b, rel);
  // Only a file that DIR held at the start can already hold the bytes.
  std::optional<struct stat> info = listedOutput(b, rel) ? outputInfo(path) : std::nullopt;
  bool same = info && static_cast<uint64_t>(info->st_size) == bytes.size() && fileHolds(path, bytes);
  if (same && permissionsOf(*info) != permissions && chmod(path.c_str(), permissions) != 0)
    return fileError("write", path, errno);
  if (!same) {
    std::optional<mode_t> mode;
    if (permissions != b.defaultPermissions) mode = static_cast<mode_t>(permissions);
    if (std::optional<Error> e = replaceFile(path, bytes, mode)) return e;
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
  auto kept = b.sharedParts.find(path);
  if (kept != b.sharedParts.end()) return kept->second;
  ReadOutcome outcome = readFileOutcome(path);
  if (!outcome.error && outcome.text.size() <= keptLimit && !b.includedOnce.insert(path).second)
    b.sharedParts.emplace(path, outcome);
  return outcome;
}

// Builds a page. One that only has to be checked (its stamps are not
// settled) shows on the console only when its output changes or it fails.
void buildPage(Build& b, SourceFile& file, const ReadOutcome& source, bool onlyChecked) {
  bool shown = !onlyChecked;
  auto show = [&] {
    if (!shown) writeConsole(1, file.path + "\n");
    shown = true;
  };
  if (!onlyChecked) writeConsole(1, file.path + "\n");
  PageRecord record = pageRecord(b, file);
  Page page;
  std::vector<IncludeFailure> failures = readPage(source.text, file.path, page, b.site.keepGoing,
                                                  [&b](const std::string& path) { return readPart(b, path); });
  for (size_t i = 0; i < page.directives.size(); ++i) {
    const std::string& include = page.directives[i].includefile;
    notePart(b, page.includes[i].stamp);
    // Only a file the walk did not find under the same path can lie in DIR.
    bool inside = false;
    if (b.fileByRel.count(include) == 0) {
      b.includeStamps.try_emplace(include, page.includes[i].stamp);
      auto known = b.includeInsideOutput.find(include);
      if (known == b.includeInsideOutput.end())
        known = b.includeInsideOutput.emplace(include, insideOutput(b, include)).first;
      inside = known->second;
    }
    if (inside) {
      IncludeFailure failure;
      failure.lineNumber = page.directives[i].lineNumber;
      failure.path = include;
      failure.error.text =
          "include " + include + " lies in the output folder " + b.out + ", which is never read as a source";
      failure.error.details = directiveLocation(file.path, page.directives[i]);
      failures.push_back(std::move(failure));
    }
  }
  record.includes = includePaths(page, failures);
  record.failed = true;
  if (!failures.empty()) {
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
  std::string expanded = assembleCopy(page);
  struct stat written {};
  bool rewritten = false;
  if (std::optional<Error> e = writeOutput(b, relOf(file), expanded, permissionsOf(file.stamp), written, rewritten)) {
    show();
    keep(b, relOf(file));
    b.report.pages.push_back(record);
    fail(b, *e);
    return;
  }
  bool unchanged = onlyChecked && !rewritten;
  if (!unchanged) {
    show();
    printPathLine(Colour::green, record.output);
  }
  record.failed = false;
  b.report.pages.push_back(std::move(record));
  RecordOutput output;
  output.kind = OutputKind::page;
  output.stamp = recordStamp(written);
  output.permissions = permissionsOf(file.stamp);
  output.inputs.push_back({file.path, recordStamp(source.stamp)});
  std::unordered_set<std::string_view> seen;  // a set, so that a page of many directives stays linear
  for (size_t i = 0; i < page.directives.size(); ++i) {
    const std::string& include = page.directives[i].includefile;
    if (seen.insert(include).second) output.inputs.push_back({include, recordStamp(page.includes[i].stamp)});
  }
  noteOutput(b, relOf(file), std::move(output));
  ++(unchanged ? b.upToDate : b.built);
}

void buildPages(Build& b) {
  b.report.pages.reserve(b.report.pages.size() + b.files.size() / 2);
  for (SourceFile& file : b.files) {
    if (!file.candidate || file.statErrno != 0) continue;
    Freshness freshness = Freshness::stale;
    if (b.trustRecord) {
      freshness = pageFreshness(b, file);
      if (freshness == Freshness::upToDate) {
        file.page = true;
        ++b.upToDate;
        continue;
      }
      auto plain = b.record.plainPages.find(file.path);
      if (plain != b.record.plainPages.end() && plain->second == recordStamp(file.stamp) && settled(b, plain->second)) {
        b.plainPages.insert(*plain);
        continue;
      }
    }
    ReadOutcome source = readFileOutcome(file.path);
    if (source.error) {
      file.page = true;  // not copied either: it could not be read
      printPathLine(Colour::red, file.path);
      keep(b, relOf(file));
      fail(b, *source.error);
      continue;
    }
    if (!holdsIncludeMarker(source.text)) {
      b.plainPages[file.path] = recordStamp(source.stamp);
      continue;
    }
    file.page = true;
    buildPage(b, file, source, freshness == Freshness::toCheck);
    stopIfAsked(b);
  }
}

// ---- copies ----------------------------------------------------------------------

Freshness copyFreshness(const Build& b, const SourceFile& file) {
  auto found = b.record.outputs.find(relOf(file));
  if (found == b.record.outputs.end()) return Freshness::stale;
  const RecordOutput& output = found->second;
  bool fresh = output.kind == OutputKind::copy && output.inputs.size() == 1 &&
               output.inputs.front().path == file.path && output.inputs.front().stamp == recordStamp(file.stamp) &&
               output.permissions == permissionsOf(file.stamp) && outputMatches(b, relOf(file), output);
  if (!fresh) return Freshness::stale;
  return settled(b, output.inputs.front().stamp) ? Freshness::upToDate : Freshness::toCheck;
}

void copyFile(Build& b, const SourceFile& file) {
  if (file.statErrno != 0) {
    printPathLine(Colour::red, file.path);
    keep(b, relOf(file));
    fail(b, fileError("open", file.path, file.statErrno));
    return;
  }
  Freshness freshness = b.trustRecord ? copyFreshness(b, file) : Freshness::stale;
  if (freshness == Freshness::upToDate) {
    keep(b, relOf(file));
    ++b.upToDate;
    return;
  }
  bool same = false;  // the bytes, time and bits were all right already
  std::string target = outPath(b, relOf(file));
  std::optional<Error> e = prepareFolder(b, parentOf(relOf(file)));
  bool sourceFailed = false;
  if (!e) {
    std::optional<struct stat> info = listedOutput(b, relOf(file)) ? outputInfo(target) : std::nullopt;
    if (info && static_cast<uint64_t>(info->st_size) == file.stamp.size && sameContent(file.path, target)) {
      // The bytes are there already: only the time and the bits may differ.
      struct timespec times[2] = {file.atime, file.mtime};
      same = permissionsOf(*info) == permissionsOf(file.stamp) && stampOf(*info).mtimeNs == file.stamp.mtimeNs;
      if (permissionsOf(*info) != permissionsOf(file.stamp) && chmod(target.c_str(), permissionsOf(file.stamp)) != 0)
        e = fileError("write", target, errno);
      else if (stampOf(*info).mtimeNs != file.stamp.mtimeNs &&
               utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        e = fileError("write", target, errno);
    } else {
      e = replaceWithCopy(file, target, sourceFailed);
    }
  }
  std::optional<struct stat> written = e ? std::nullopt : outputInfo(target);
  if (!e && !written) e = fileError("write", target, EIO);
  if (e) {
    if (sourceFailed) printPathLine(Colour::red, file.path);
    keep(b, relOf(file));
    fail(b, *e);
    return;
  }
  RecordOutput output;
  output.kind = OutputKind::copy;
  output.stamp = recordStamp(*written);
  output.permissions = permissionsOf(*written);
  output.inputs.push_back({file.path, recordStamp(file.stamp)});
  noteOutput(b, relOf(file), std::move(output));
  ++(freshness == Freshness::toCheck && same ? b.upToDate : b.copied);
}

void copyFiles(Build& b) {
  for (const SourceFile& file : b.files) {
    if (file.page) continue;
    if (file.statErrno == 0 && b.parts.count(file.stamp.identity()) != 0) continue;  // a part
    copyFile(b, file);
    stopIfAsked(b);
  }
}

// ---- pruning ---------------------------------------------------------------------

// Removes what an earlier build wrote and this one did not give again: an
// output whose source is gone or is now a part, then the folders tessel made
// that hold nothing of the site any more. A file that is no longer what
// tessel left there, or a folder that still holds anything, is someone
// else's and stays.
void prune(Build& b) {
  std::sort(b.kept.begin(), b.kept.end());
  for (auto it = b.record.outputs.begin(); it != b.record.outputs.end();) {
    if (std::binary_search(b.kept.begin(), b.kept.end(), &it->second)) {
      ++it;
      continue;
    }
    std::string path = outPath(b, it->first);
    std::optional<struct stat> info = outputInfo(path);
    if (info && recordStamp(*info) == it->second.stamp && folderInsideOutput(b, folderOf(it->first))) {
      if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        ++it;
        fail(b, fileError("remove", path, errno));
        continue;
      }
      ++b.removed;
    }
    it = b.record.outputs.erase(it);
    b.changed = true;
  }
  std::set<std::string, std::less<>> needed;
  std::string_view last;
  for (const auto& [rel, output] : b.record.outputs) {
    if (folderOf(rel) == last) continue;  // the outputs are sorted: a folder's files come together
    last = folderOf(rel);
    for (std::string_view folder = last; !folder.empty(); folder = folderOf(folder))
      if (!needed.emplace(folder).second) break;
  }
  // In reverse order a folder comes before the folder that holds it.
  std::vector<std::string> folders(b.record.folders.rbegin(), b.record.folders.rend());
  for (const std::string& folder : folders) {
    if (needed.count(folder) != 0) continue;
    if (rmdir(outPath(b, folder).c_str()) == 0) {
      ++b.removed;
      b.record.folders.erase(folder);
      b.changed = true;
    } else if (errno == ENOENT || errno == ENOTDIR) {
      b.record.folders.erase(folder);
      b.changed = true;
    }
  }
  if (b.record.plainPages != b.plainPages) {
    b.record.plainPages = std::move(b.plainPages);
    b.changed = true;
  }
}

}  // namespace

void buildSite(const Site& site, RunReport& report) {
  Build b(site, report);
  openOutput(b);
  catchStopSignals(onStopSignal, SA_RESTART);

  mode_t mask = umask(0);
  umask(mask);
  b.defaultPermissions = 0644 & ~mask;
  walkSources(b);
  listOutput(b);
  buildPages(b);
  copyFiles(b);
  prune(b);
  if (std::optional<Error> e = saveRecord(b)) fail(b, *e);
  stopIfAsked(b);
  writeConsole(2, "tessel: " + counted(b.built, "page built", "pages built") + ", " + std::to_string(b.upToDate) +
                      " up to date, " + counted(b.copied, "file copied", "files copied") + ", " +
                      std::to_string(b.removed) + " removed\n");
}
