// Loading and saving the record: the read is readFileOutcome's, not
// following a link, and only a regular file is a record.
#include "build/recordfile.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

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

RecordFile loadRecord(const std::string& path) {
  RecordFile file;
  file.path = path;
  ReadOutcome read = readFileOutcome(path, O_NOFOLLOW);
  if (read.error || !S_ISREG(read.stamp.mode)) return file;  // no record: a full build
  file.text = std::move(read.text);
  file.mtimeNs = read.stamp.mtimeNs;
  file.changed = true;  // until the record is known to be a usable one
  if (std::optional<BuildRecord> record = parseRecord(file.text)) {
    file.changed = false;
    file.usable = true;
    file.record = std::move(*record);
  }
  return file;
}

std::optional<Error> saveRecord(RecordFile& file) {
  if (!file.changed) return std::nullopt;
  std::string text = formatRecord(file.record);
  if (text == file.text) return std::nullopt;
  std::optional<Error> e = replaceFile(file.path, text);
  if (!e) {
    file.text = std::move(text);
    file.changed = false;
  }
  return e;
}
