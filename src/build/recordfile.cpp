// Loading and saving the record: the read is readFileOutcome's, not
// following a link, and only a regular file is a record.
#include "build/recordfile.h"

#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include "io/files.h"
#include "io/replace.h"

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
