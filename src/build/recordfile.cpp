// Loading and saving the record: the read is readFileOutcome's, not
// following a link and not waiting, and only a regular file of a size a
// record can have is a record.
#include "build/recordfile.h"

#include <cerrno>
#include <cstdint>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/console.h"

#include "io/files.h"
#include "io/replace.h"

RecordFile loadRecord(const std::string& path) {
  RecordFile file;
  file.path = path;
  // Opened without waiting (a named pipe put there would block the build
  // for ever), looked at before a byte is read.
  int fd;
  do fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return file;  // no record: a full build
  struct stat info {};
  bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  close(fd);
  if (!regular || static_cast<uint64_t>(info.st_size) > recordSizeLimit) {
    file.changed = true;  // replaced by a true record on the way out
    writeConsole(2, "tessel: warning: " + path +
                        (regular ? " is larger than any build record (64 MiB)" : " is not a regular file") +
                        ", so it is no build record; building everything\n");
    return file;
  }
  ReadOutcome read = readFileOutcome(path, O_NOFOLLOW | O_NONBLOCK);
  // Changed since it was looked at: taken for no record all the same.
  if (read.error || !S_ISREG(read.stamp.mode) || read.text.size() > recordSizeLimit) return file;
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
