// Loading and saving the record: the read is readFileOutcome's, not
// following a link and not waiting, and only a regular file of a size a
// record can have is a record.
#include "build/recordfile.h"

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/console.h"
#include "io/files.h"
#include "io/replace.h"
#include "site/path.h"
#include "site/site.h"

namespace {

// The names of a path, empty ones (a leading or doubled "/") left out.
std::vector<std::string_view> segmentsOf(std::string_view path) {
  std::vector<std::string_view> segments;
  for (std::string_view segment : splitAt(path, '/'))
    if (!segment.empty()) segments.push_back(segment);
  return segments;
}

// The path from one real path to another: "public", "out/site", "../www".
std::string pathFrom(std::string_view from, std::string_view to) {
  std::vector<std::string_view> a = segmentsOf(from);
  std::vector<std::string_view> b = segmentsOf(to);
  size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  std::string path;
  for (size_t i = common; i < a.size(); ++i) path += path.empty() ? ".." : "/..";
  for (size_t i = common; i < b.size(); ++i) {
    if (!path.empty()) path += '/';
    path += b[i];
  }
  return path.empty() ? "." : path;
}

bool isPlainName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.' || name.front() == '-') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  return true;
}

// FNV-1a, 64 bits: the name only has to tell output folders apart.
std::string hashName(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3u;
  }
  static const char hex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<size_t>(i)] = hex[hash & 15];
  return out;
}

}  // namespace

std::string recordPathFor(const std::string& rootReal, const std::string& outReal) {
  std::string fromRoot = pathFrom(rootReal, outReal);
  // "-" then a plain name, or "." then a hash: the two forms never meet.
  std::string name(recordFilePrefix);
  name += isPlainName(fromRoot) ? "-" + fromRoot : "." + hashName(fromRoot);
  return "./" + name;
}

RecordFile loadRecordOrLegacy(const std::string& path, const std::string& legacyPath) {
  RecordFile file = loadRecord(path);
  if (file.usable) return file;
  RecordFile legacy = loadRecord(legacyPath);
  if (!legacy.usable) return file;
  legacy.path = path;
  legacy.text.clear();  // so that it is written where it now belongs
  legacy.changed = true;
  return legacy;
}

bool hasBuildRecord(const std::string& dir) {
  struct stat info {};
  std::optional<std::string> rootReal = realPath(".");
  std::optional<std::string> outReal = realPath(dir);
  if (rootReal && outReal && lstat(recordPathFor(*rootReal, *outReal).c_str(), &info) == 0) return true;
  // A record an earlier version left in DIR.
  return lstat((withoutTrailingSlashes(dir) + "/" + std::string(legacyRecordName)).c_str(), &info) == 0;
}

RecordFile loadRecord(const std::string& path) {
  RecordFile file;
  file.path = path;
  if (lookAtRecord(file)) readRecord(file);
  return file;
}

bool lookAtRecord(RecordFile& file) {
  const std::string& path = file.path;
  // Opened without waiting (a named pipe put there would block the build
  // for ever), looked at before a byte is read.
  int fd;
  do fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;  // no record: a full build
  struct stat info {};
  bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  close(fd);
  if (!regular || static_cast<uint64_t>(info.st_size) > recordSizeLimit) {
    file.changed = true;  // replaced by a true record on the way out
    writeConsole(2, "tessel: warning: " + path +
                        (regular ? " is larger than any build record (64 MiB)" : " is not a regular file") +
                        ", so it is no build record; building everything\n");
    return false;
  }
  return true;
}

void readRecord(RecordFile& file) {
  ReadOutcome read = readFileOutcome(file.path, O_NOFOLLOW | O_NONBLOCK);
  // Changed since it was looked at: taken for no record all the same.
  if (read.error || !S_ISREG(read.stamp.mode) || read.text.size() > recordSizeLimit) return;
  file.text = std::move(read.text);
  file.mtimeNs = read.stamp.mtimeNs;
  file.changed = true;  // until the record is known to be a usable one
  if (std::optional<BuildRecord> record = parseRecord(file.text)) {
    file.changed = false;
    file.usable = true;
    file.record = std::move(*record);
  }
}

std::optional<Error> saveRecord(RecordFile& file) {
  bool journaled = file.journalFd >= 0;
  if (!file.changed && !journaled) return std::nullopt;
  std::string text = formatRecord(file.record);
  if (text == file.text && !journaled) return std::nullopt;
  std::optional<Error> e = replaceFile(file.path, text);
  if (!e) {
    file.text = std::move(text);
    file.changed = false;
    if (journaled) close(file.journalFd);
    file.journalFd = -1;
  }
  return e;
}

namespace {

std::optional<Error> journal(RecordFile& file, const std::string& line) {
  if (file.journalFd < 0) {
    // The journal follows a record that holds everything done before it:
    // the one read, when it could be used and nothing was done yet that
    // it does not say, or else the record as it stands now.
    if (!file.usable || file.changed) {
      std::string text = formatRecord(file.record);
      if (std::optional<Error> e = replaceFile(file.path, text)) return e;
      file.text = std::move(text);
      file.usable = true;
      file.changed = false;
    }
    do file.journalFd = open(file.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    while (file.journalFd < 0 && errno == EINTR);
    if (file.journalFd < 0) return fileError("open", file.path, errno);
  }
  // One write: a kill can cut the line short only at the end, where the
  // parser leaves it out.
  if (int errnum = writeAll(file.journalFd, line)) return fileError("write", file.path, errnum);
  return std::nullopt;
}

}  // namespace

std::optional<Error> journalWrite(RecordFile& file, std::string_view rel, const RecordStamp& stamp) {
  return journal(file, journalLine("wrote", rel, &stamp));
}

std::optional<Error> journalFolder(RecordFile& file, std::string_view rel) {
  return journal(file, journalLine("made", rel, nullptr));
}

std::optional<Error> journalWriteTo(int journalFd, const std::string& path, std::string_view rel,
                                    const RecordStamp* stamp) {
  if (int errnum = writeAll(journalFd, journalLine(stamp ? "wrote" : "made", rel, stamp)))
    return fileError("write", path, errnum);
  return std::nullopt;
}
