// File access with plain system calls: each call opens, uses and closes its
// own descriptor, and the outcome of every step becomes at most one Error.
// A read sizes its buffer from fstat first, so an ordinary file is read into
// one allocation with a single pass. A write opens its file first without
// truncating it: every error comes out as it always did, the opened file's
// identity is what the caller's guard judges, and only then is the file
// replaced through a temporary, or, where a rename would break what the
// file is (another name of it, a device, a pipe), rewritten in place.
#include "io/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/console.h"
#include "io/replace.h"

namespace {

// A path that holds a NUL byte cannot reach the file system unchanged: the
// system would see only the bytes before the NUL, another file.
bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace


FileStamp stampOf(const struct stat& info) {
  FileStamp stamp;
  stamp.device = static_cast<uint64_t>(info.st_dev);
  stamp.inode = static_cast<uint64_t>(info.st_ino);
  stamp.size = static_cast<uint64_t>(info.st_size);
  stamp.mtimeNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  stamp.mode = static_cast<uint32_t>(info.st_mode);
  return stamp;
}

std::optional<std::string> realPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string result = resolved;
  std::free(resolved);
  return result;
}

bool isAtOrBelow(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

void reserveForFilling(std::string& text, size_t size, size_t filling) {
  text.reserve(size);
  // Neither advice changes a byte, and a system that cannot follow one
  // ignores it.
  adviseHugePages(text.data(), text.capacity());
#ifdef MADV_POPULATE_WRITE
  const uintptr_t start = reinterpret_cast<uintptr_t>(text.data());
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

namespace {

// Whether the file open with info is the one at path (links followed).
bool isFileAt(const std::string& path, const struct stat& info) {
  struct stat there {};
  return !path.empty() && stat(path.c_str(), &there) == 0 && identityOf(there) == identityOf(info);
}

ReadOutcome readOrMap(const std::string& path, int openFlags, bool mayMap, const std::string& notAt = {},
                      size_t limit = SIZE_MAX) {
  ReadOutcome outcome;
  if (holdsNul(path)) {
    outcome.error = fileError("open", path, EINVAL);
    return outcome;
  }
  // An open or a read that waits (a named pipe without a writer, a device)
  // is given up once a stop signal has been noted, and none is begun after.
  if (notedStopSignal() != 0) {
    outcome.error = fileError("open", path, EINTR);
    return outcome;
  }
  // Opened without waiting: a named pipe without a writer, or a device, would
  // otherwise hold the open, where no signal noted on another thread can
  // reach it. A regular file reads the same either way; one held under a
  // lease that must be broken first is opened again, waiting as any reader
  // would.
  int fd;
  do fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | openFlags);
  while (fd < 0 && errno == EINTR && notedStopSignal() == 0);
  if (fd < 0 && errno == EWOULDBLOCK && (openFlags & O_NONBLOCK) == 0) {
    do fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | openFlags);
    while (fd < 0 && errno == EINTR && notedStopSignal() == 0);
  }
  if (fd < 0) {
    outcome.error = fileError("open", path, errno);
    return outcome;
  }
  struct stat info {};
  size_t expected = 0;
  bool mayWait = false;  // reads may have to wait: waited for in steps, a stop signal looked for between them
  if (fstat(fd, &info) == 0) {
    outcome.stamp = stampOf(info);
    if (S_ISREG(info.st_mode) && info.st_size > 0) expected = static_cast<size_t>(info.st_size);
    mayWait = !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
  }
  if (expected > limit) {
    close(fd);
    outcome.error = fileError("read", path, EFBIG);
    return outcome;
  }
  // The lease is what keeps the bytes as they are while they are mapped;
  // a file that cannot be held so, or is the one file the caller is about
  // to write, is read.
  // (The size is looked at first, so that a small file costs no look at notAt.)
  if (mayMap && expected >= mapThreshold && !isFileAt(notAt, info)) {
    outcome.mapped = mapHeldFile(fd, expected);
    if (outcome.mapped) return outcome;
  }
  // One byte more than the size lets the read that meets the end of an
  // unchanged file come back at once instead of after a regrowth.
  std::string& text = outcome.text;
  size_t length = 0;
  try {
    const size_t initial = expected > 0 ? expected + 1 : 4096;
    reserveForFilling(text, initial, initial);
    text.resize(initial);
    for (;;) {
      if (notedStopSignal() != 0) {
        // A file without an end (/dev/urandom) would otherwise be read until
        // memory runs out.
        outcome.error = fileError("read", path, EINTR);
        break;
      }
      if (length == text.size()) text.resize(text.size() * 2);
      if (mayWait) {
        // A pipe with no writer yet shows neither data nor a hang-up: the
        // wait goes on, as a blocking open would have waited for a writer.
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
      }
      ssize_t n = read(fd, text.data() + length, text.size() - length);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        outcome.error = fileError("read", path, errno);
        break;
      }
      if (n == 0) break;
      length += static_cast<size_t>(n);
    }
  } catch (const std::bad_alloc&) {
    // A file larger than memory, or one without an end (/dev/zero). The
    // buffer goes first, so that the error can still be made.
    std::string().swap(text);
    outcome.error = fileError("read", path, ENOMEM);
  } catch (const std::length_error&) {
    std::string().swap(text);
    outcome.error = fileError("read", path, ENOMEM);
  }
  close(fd);  // nothing was written, so a failed close loses nothing
  text.resize(outcome.error ? 0 : length);
  return outcome;
}

}  // namespace

ReadOutcome readFileOutcome(const std::string& path, int openFlags) { return readOrMap(path, openFlags, false); }

ReadOutcome readFileWithin(const std::string& path, size_t limit) { return readOrMap(path, 0, false, {}, limit); }

ReadOutcome mapFileOutcome(const std::string& path, const std::string& notAt) { return readOrMap(path, 0, true, notAt); }

std::optional<Error> cutShortError(const ReadOutcome& read, const std::string& path) {
  // The system's word for a mapped page that could not be read.
  if (read.mapped && read.mapped->cutShort()) return fileError("read", path, EIO);
  return std::nullopt;
}

std::string readFile(const std::string& path) {
  ReadOutcome outcome = readFileOutcome(path);
  if (outcome.error) {
    printPathLine(Colour::red, path);
    check(outcome.error);
  }
  return std::move(outcome.text);
}

namespace {

// Opens path for writing as the copy's own open: created (0644 less the
// umask) when missing, never truncated, so that every failure to open comes
// out under the copy's name with the error it always had, and nothing is
// lost yet. Without O_NONBLOCK, opening a named pipe that stands where the
// copy goes would wait for a reader forever; with it the open fails at once
// ("no such device or address"). The flag also makes an open that would
// have to break a lease held on the file (a file server's read lease)
// fail at once: that open is made again without it, which waits for the
// holder to let go, as any other writer would.
int openForWriting(const std::string& path, bool regular) {
  // A regular file is opened for reading too, so that its bytes can be
  // compared with the new ones; one that may not be read is opened for
  // writing alone, as before. Anything else (a pipe above all, which a
  // read-write open would not refuse, or a link to one) only ever for
  // writing.
  int fd = -1;
  if (regular) {
    do fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    while (fd < 0 && errno == EINTR);
  }
  if (fd < 0 && (!regular || errno == EACCES || errno == EPERM)) {
    do fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    while (fd < 0 && errno == EINTR);
  }
  if (fd >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return fd;
  const int leaseError = errno;
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) {
    errno = leaseError;
    return -1;
  }
  do fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  while (fd < 0 && errno == EINTR);
  return fd;
}

bool sameFile(const struct stat& a, const struct stat& b) { return identityOf(a) == identityOf(b); }

// Where the data of the file opened as path lives under its own name: path
// itself, or the end of the chain of symbolic links that path starts, so
// that a rename there replaces the file and keeps every link. Nothing when
// the chain cannot be followed or no longer ends at the opened file (the
// tree changed since the open); mismatch tells the second case.
std::optional<std::string> finalTarget(const std::string& path, const struct stat& opened, bool& mismatch) {
  mismatch = false;
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (lstat(current.c_str(), &info) != 0) return std::nullopt;
    if (!S_ISLNK(info.st_mode)) {
      if (sameFile(info, opened)) return current;
      mismatch = true;
      return std::nullopt;
    }
    std::string target(static_cast<size_t>(info.st_size) + 1, '\0');
    ssize_t n = readlink(current.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;  // changed while read
    target.resize(static_cast<size_t>(n));
    if (target.empty()) return std::nullopt;
    if (target.front() == '/') {
      current = std::move(target);
    } else {
      size_t slash = current.rfind('/');
      current = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + target;
    }
  }
  return std::nullopt;
}

// The old way, kept for what a rename cannot replace: truncate the opened
// file and write into it.
std::optional<Error> writeInPlace(int fd, const struct stat& info, const std::string& path,
                                  std::string_view newContent) {
  std::optional<Error> outcome;
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (S_ISREG(info.st_mode) && ftruncate(fd, 0) != 0) outcome = fileError("open", path, errno);
  if (!outcome)
    if (int errnum = writeAll(fd, newContent)) outcome = fileError("write", path, errnum);
  return outcome;
}


// Whether the file open as fd holds exactly bytes at offset, read in blocks.
bool holdsAt(int fd, uint64_t offset, std::string_view bytes, std::string& block) {
  constexpr size_t blockSize = 65536;
  block.resize(std::min(blockSize, std::max<size_t>(bytes.size(), 1)));
  while (!bytes.empty()) {
    size_t want = std::min(block.size(), bytes.size());
    ssize_t n = pread(fd, block.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || std::string_view(block.data(), static_cast<size_t>(n)) != bytes.substr(0, static_cast<size_t>(n)))
      return false;
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Copies the first length bytes of the file open as from to the file open as
// to; 0 or the error number.
int copyPrefix(int from, int to, uint64_t length, std::string& block) {
  constexpr size_t blockSize = 65536;
  block.resize(blockSize);
  uint64_t offset = 0;
  while (offset < length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(blockSize, length - offset));
    ssize_t n = pread(from, block.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // the old file shrank under us
    if (int errnum = writeAll(to, std::string_view(block.data(), static_cast<size_t>(n)))) return errnum;
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

// What a write through a temporary came to before the rename.
struct Staging {
  bool unchanged = false;     // the file held the new bytes already: nothing was made
  OpenTemporary temporary;    // otherwise the new bytes, closed, not yet in place
  TemporaryEnd end = TemporaryEnd::replaced;
  std::optional<Error> error;  // set when the temporary could not be made or written
};

// The content made by fill, compared as it comes with the old file open as
// old (size oldSize; -1 when there is nothing to compare with), and, from
// the first difference on, written to target's temporary: the old bytes
// that matched are copied in first, then the rest as it comes. A content
// that equals the old one ends with no temporary ever made.
Staging stageThroughTemporary(const std::string& target, const ContentFill& fill,
                              const TemporaryAttributes& attributes, std::string_view errorPath, int old,
                              uint64_t oldSize) {
  Staging staging;
  bool comparing = old >= 0;
  uint64_t matched = 0;
  std::string block;
  std::optional<Error>& failed = staging.error;
  OpenTemporary& temporary = staging.temporary;
  auto startWriting = [&] {
    if ((failed = openTemporary(target, attributes, errorPath, temporary))) {
      staging.end = TemporaryEnd::noTemporary;
      return false;
    }
    if (matched == 0) return true;
    if (int errnum = copyPrefix(old, temporary.fd, matched, block)) {
      failed = fileError("write", errorPath, errnum);
      staging.end = TemporaryEnd::failed;
      return false;
    }
    return true;
  };
  if (!comparing) startWriting();
  std::optional<Error> unmade = fill([&](std::string_view piece) {
    if (failed) return;
    if (comparing) {
      if (matched + piece.size() <= oldSize && holdsAt(old, matched, piece, block)) {
        matched += piece.size();
        return;
      }
      comparing = false;
      if (!startWriting()) return;
    }
    if (int errnum = writeAll(temporary.fd, piece)) {
      failed = fileError("write", errorPath, errnum);
      staging.end = TemporaryEnd::failed;
    }
  });
  if (!failed && unmade) {
    failed = std::move(unmade);
    staging.end = TemporaryEnd::failed;
  }
  if (!failed && comparing) {
    char extra;
    // The old file may have grown since it was measured.
    if (matched == oldSize && pread(old, &extra, 1, static_cast<off_t>(matched)) == 0) {
      staging.unchanged = true;
      return staging;
    }
    startWriting();
  }
  if (failed) {
    abandonTemporary(temporary);
    return staging;
  }
  if ((failed = closeTemporary(temporary, errorPath))) staging.end = TemporaryEnd::failed;
  return staging;
}

// The modification time of an unchanged file set to now, as a rewrite
// would leave it.
int touch(int fd) {
  struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  return futimens(fd, now) == 0 ? 0 : errno;
}

}  // namespace

void writeFile(const std::string& path, std::string_view newContent, const WriteGuard& guard) {
  check(writeFileOutcome(path, newContent, guard));
  printPathLine(Colour::green, path);
}

std::optional<Error> writeFileOutcome(const std::string& path, std::string_view newContent, const WriteGuard& guard) {
  return writeFileWith(path, fillWith(newContent), guard);
}

std::optional<Error> writeFileWith(const std::string& path, const ContentFill& fill, const WriteGuard& guard) {
  if (holdsNul(path)) return fileError("open", path, EINVAL);
  // Where no copy stands yet (not even a link), the temporary is all there
  // is to make: creating an empty copy first would only be undone by the
  // rename. When the temporary cannot be made or renamed, the ordinary open
  // below gives the error, under the copy's own name, that it always gave.
  struct stat standing {};
  const bool existed = lstat(path.c_str(), &standing) == 0 || errno != ENOENT;
  if (!existed) {
    TemporaryOutcome temporary = writeThroughTemporaryWith(path, fill, TemporaryAttributes {}, path);
    if (temporary.end == TemporaryEnd::replaced || temporary.end == TemporaryEnd::failed) return temporary.error;
  }
  // A name that no longer leads to the opened file is opened again: a few
  // times, then the opened file is written in place.
  for (int attempt = 0;; ++attempt) {
    int fd = openForWriting(path, !existed || S_ISREG(standing.st_mode));
    if (fd < 0) return fileError("open", path, errno);
    struct stat info {};
    if (fstat(fd, &info) != 0) {
      int errnum = errno;
      close(fd);
      return fileError("open", path, errnum);
    }
    if (guard) {
      std::optional<Error> refused = guard(stampOf(info));
      if (refused) {
        close(fd);  // opened without truncation: the file is as it was
        return refused;
      }
    }
    // The old bytes can be compared only through a descriptor that reads.
    const int accessMode = fcntl(fd, F_GETFL) & O_ACCMODE;
    const int old = S_ISREG(info.st_mode) && accessMode == O_RDWR ? fd : -1;
    std::optional<Error> outcome;
    bool replaced = false;
    // Another name of the same file would keep the old bytes after a
    // rename: a hard-linked file is rewritten where it is, as are devices
    // and pipes, which cannot be renamed over.
    if (S_ISREG(info.st_mode) && info.st_nlink == 1) {
      bool mismatch = false;
      std::optional<std::string> target = finalTarget(path, info, mismatch);
      if (mismatch && attempt < 3) {
        close(fd);
        continue;
      }
      if (target) {
        TemporaryAttributes attributes;
        attributes.mode = info.st_mode & 07777;
        attributes.owner = info.st_uid;
        attributes.group = info.st_gid;
        Staging staging =
            stageThroughTemporary(*target, fill, attributes, path, old, static_cast<uint64_t>(info.st_size));
        if (staging.unchanged) {
          // The bytes are there: no temporary, no rename, only the time.
          replaced = true;
          if (int errnum = touch(fd)) outcome = fileError("write", path, errnum);
        } else if (staging.end == TemporaryEnd::failed) {
          replaced = true;
          outcome = std::move(staging.error);
        } else if (staging.end == TemporaryEnd::replaced) {
          replaced = true;
          if ((outcome = renameTemporary(staging.temporary, path))) replaced = false;  // the old way, below
        }
        // A temporary that cannot be made or given the old owner, or a
        // rename that is refused, leaves the old way; a write that fails
        // is the outcome, with the old file whole.
        // A copy that this call created (the temporary could not be made
        // beside it at first) and then failed to fill is removed again, so
        // that a failed write never leaves an empty copy behind.
        if (replaced && outcome && !existed && info.st_size == 0) unlink(target->c_str());
      }
    }
    if (!replaced) {
      std::string whole;
      outcome = fill([&](std::string_view piece) { whole += piece; });
      if (!outcome) {
        std::string block;
        if (old >= 0 && static_cast<uint64_t>(info.st_size) == whole.size() && holdsAt(old, 0, whole, block)) {
          if (int errnum = touch(fd)) outcome = fileError("write", path, errnum);
        } else {
          outcome = writeInPlace(fd, info, path, whole);
        }
      }
    }
    // After a failed write the close's own outcome adds nothing: the write's
    // error is the one that explains the file's state. Nothing was written
    // through fd when the file was replaced.
    if (close(fd) != 0 && !outcome && !replaced) outcome = fileError("close", path, errno);
    return outcome;
  }
}

int openIfHolding(const std::string& path, std::string_view bytes, const WriteGuard& guard,
                  std::optional<FileIdentity>& standing) {
  standing.reset();
  if (holdsNul(path)) return -1;
  int fd;
  do fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat info {};
  std::string block;
  if (fstat(fd, &info) == 0) standing = identityOf(info);
  if (!standing || !descriptorToSpare(fd) || !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) != bytes.size() ||
      (guard && guard(stampOf(info))) || !holdsAt(fd, 0, bytes, block)) {
    close(fd);
    return -1;
  }
  return fd;
}

int touchFile(int fd) { return touch(fd); }

namespace {

constexpr size_t compareBlockSize = 65536;

// Reads fd to its end a block at a time and hands each block to matches,
// which says whether it is what was expected next; at the end, atEnd says
// whether nothing more was expected. The one block comparison of both
// fileHolds and sameContent.
bool holdsWhatIsExpected(int fd, const std::function<bool(std::string_view block)>& matches,
                         const std::function<bool()>& atEnd) {
  std::string block(compareBlockSize, '\0');
  for (;;) {
    ssize_t n = read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return atEnd();
    if (!matches(std::string_view(block.data(), static_cast<size_t>(n)))) return false;
  }
}

// Reads exactly size bytes of fd into out, short only at the end of the file.
ssize_t readFully(int fd, char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

bool fileHolds(const std::string& path, std::string_view bytes) { return fileHoldsOutcome(path, bytes).value_or(false); }

std::optional<bool> fileHoldsOutcome(const std::string& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  bool same = holdsWhatIsExpected(
      fd,
      [&bytes](std::string_view block) {
        if (block.size() > bytes.size() || block != bytes.substr(0, block.size())) return false;
        bytes.remove_prefix(block.size());
        return true;
      },
      [&bytes] { return bytes.empty(); });
  close(fd);
  return same;
}

bool sameContent(const std::string& a, const std::string& b) {
  int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa < 0) return false;
  int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fb < 0) {
    close(fa);
    return false;
  }
  std::string other(compareBlockSize, '\0');
  bool same = holdsWhatIsExpected(
      fb,
      [&](std::string_view block) {
        return readFully(fa, other.data(), block.size()) == static_cast<ssize_t>(block.size()) &&
               block == std::string_view(other.data(), block.size());
      },
      [&] {
        char extra;
        return readFully(fa, &extra, 1) == 0;
      });
  close(fa);
  close(fb);
  return same;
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
