// File access with plain system calls: each call opens, uses and closes its
// own descriptor, and the outcome of every step becomes at most one Error.
// A read sizes its buffer from fstat first, so an ordinary file is read into
// one allocation with a single pass.
#include "files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/console.h"

namespace {

// A path that holds a NUL byte cannot reach the file system unchanged: the
// system would see only the bytes before the NUL, another file.
bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

Error fileError(std::string_view operation, std::string_view path, int errnum) {
  Error e;
  e.text.reserve(operation.size() + path.size() + 40);
  e.text += operation;
  e.text += ' ';
  e.text += path;
  e.text += ": ";
  e.text += systemDescription(errnum);
  e.errnum = errnum;
  return e;
}

FileStamp stampOf(const struct stat& info) {
  FileStamp stamp;
  stamp.device = static_cast<uint64_t>(info.st_dev);
  stamp.inode = static_cast<uint64_t>(info.st_ino);
  stamp.size = static_cast<uint64_t>(info.st_size);
  stamp.mtimeNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  stamp.mode = static_cast<uint32_t>(info.st_mode);
  return stamp;
}

void reserveForFilling(std::string& text, size_t size, size_t filling) {
  text.reserve(size);
  // Neither advice changes a byte, and a system that cannot follow one
  // ignores it.
  const uintptr_t start = reinterpret_cast<uintptr_t>(text.data());
#ifdef MADV_HUGEPAGE
  // Only the whole 2 MiB stretches inside the buffer.
  constexpr uintptr_t huge = uintptr_t{2} << 20;
  const uintptr_t hugeBegin = (start + huge - 1) & ~(huge - 1);
  const uintptr_t hugeEnd = (start + text.capacity()) & ~(huge - 1);
  if (hugeEnd > hugeBegin) madvise(reinterpret_cast<void*>(hugeBegin), hugeEnd - hugeBegin, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  // From the page that holds the current end; a page already present stays
  // as it is. Small buffers are left to fault in: the call would cost more.
  constexpr uintptr_t page = 4096;
  filling = std::min(filling, text.capacity() - text.size());
  if (filling >= 16 * page) {
    const uintptr_t begin = (start + text.size()) & ~(page - 1);
    madvise(reinterpret_cast<void*>(begin), start + text.size() + filling - begin, MADV_POPULATE_WRITE);
  }
#endif
}

ReadOutcome readFileOutcome(const std::string& path) {
  ReadOutcome outcome;
  if (holdsNul(path)) {
    outcome.error = fileError("open", path, EINVAL);
    return outcome;
  }
  int fd;
  do fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    outcome.error = fileError("open", path, errno);
    return outcome;
  }
  struct stat info {};
  size_t expected = 0;
  if (fstat(fd, &info) == 0) {
    outcome.stamp = stampOf(info);
    if (S_ISREG(info.st_mode) && info.st_size > 0) expected = static_cast<size_t>(info.st_size);
  }
  // One byte more than the size lets the read that meets the end of an
  // unchanged file come back at once instead of after a regrowth.
  std::string& text = outcome.text;
  const size_t initial = expected > 0 ? expected + 1 : 4096;
  reserveForFilling(text, initial, initial);
  text.resize(initial);
  size_t length = 0;
  for (;;) {
    if (length == text.size()) text.resize(text.size() * 2);
    ssize_t n = read(fd, text.data() + length, text.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome.error = fileError("read", path, errno);
      break;
    }
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  close(fd);  // nothing was written, so a failed close loses nothing
  text.resize(outcome.error ? 0 : length);
  return outcome;
}

std::string readFile(const std::string& path) {
  ReadOutcome outcome = readFileOutcome(path);
  if (outcome.error) {
    printPathLine(Colour::red, path);
    check(outcome.error);
  }
  return std::move(outcome.text);
}

void writeFile(const std::string& path, std::string_view newContent) {
  check(writeFileOutcome(path, newContent));
  printPathLine(Colour::green, path);
}

namespace {

// Writes bytes whole to fd; a failure is the "write" error of path.
std::optional<Error> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fileError("write", path, n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> writeFileOutcome(const std::string& path, std::string_view newContent) {
  return writeFileWith(path, [&](const std::function<void(std::string_view)>& put) { put(newContent); });
}

std::optional<Error> writeFileWith(const std::string& path,
                                   const std::function<void(const std::function<void(std::string_view)>&)>& fill) {
  if (holdsNul(path)) return fileError("open", path, EINVAL);
  // Without O_NONBLOCK, opening a named pipe that stands where the copy goes
  // would wait for a reader forever; with it the open fails at once ("no such
  // device or address"). Ordinary files ignore the flag; it is cleared again
  // so that a pipe with a reader, or a terminal, takes blocking writes.
  int fd;
  do fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fileError("open", path, errno);
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::optional<Error> outcome;
  // After a failed write the pieces still to come are dropped unwritten.
  fill([&](std::string_view piece) {
    if (!outcome) outcome = writeAll(fd, piece, path);
  });
  // After a failed write the close's own outcome adds nothing: the write's
  // error is the one that explains the file's state.
  if (close(fd) != 0 && !outcome) outcome = fileError("close", path, errno);
  return outcome;
}

std::vector<std::string_view> getLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string concatStringsWithJumps(const std::vector<std::string_view>& lines) {
  size_t total = 0;
  for (std::string_view l : lines) total += l.size() + 1;
  std::string joined;
  joined.reserve(total);
  for (std::string_view l : lines) {
    joined += l;
    joined += '\n';
  }
  return joined;
}
