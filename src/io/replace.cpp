// A temporary per target, in the target's own folder (a rename cannot cross
// file systems), created exclusively; a leftover of a killed run in its way
// is removed first. While it exists its path sits in a fixed buffer that the
// signal handler reads: the handler may only make async-signal-safe calls,
// so it unlinks from that buffer and re-raises the signal with its default
// effect.
#include "io/replace.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/errors.h"

namespace {

// The name limit of the common file systems.
constexpr size_t nameLimit = 255;

// The temporary being written, for the signal handler. Paths longer than the
// buffer are not registered: an interruption then leaves the temporary,
// which the next write of the same file removes.
char pendingTemporary[4096];
std::atomic<bool> pendingSet{false};

void onInterrupt(int signalNumber) {
  if (pendingSet.load()) unlink(pendingTemporary);
  std::signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

void registerTemporary(const std::string& temporary) {
  pendingSet.store(false);
  if (temporary.size() >= sizeof pendingTemporary) return;
  std::memcpy(pendingTemporary, temporary.c_str(), temporary.size() + 1);
  pendingSet.store(true);
}

void releaseTemporary() { pendingSet.store(false); }

int createTemporary(const std::string& temporary, mode_t mode) {
  int fd;
  do fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0 || errno != EEXIST) return fd;
  unlink(temporary.c_str());  // a leftover of a run that was killed
  do fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Owner and group first: changing them clears the set-user and set-group
// bits, which the mode then sets again.
std::optional<Error> giveAttributes(int fd, const TemporaryAttributes& attributes, std::string_view errorPath) {
  if (!attributes.mode && !attributes.owner && !attributes.group) return std::nullopt;
  struct stat made {};
  if (fstat(fd, &made) != 0) return fileError("open", errorPath, errno);
  uid_t owner = attributes.owner.value_or(made.st_uid);
  gid_t group = attributes.group.value_or(made.st_gid);
  if ((owner != made.st_uid || group != made.st_gid) && fchown(fd, owner, group) != 0)
    return fileError("open", errorPath, errno);
  const bool bitsDiffer = attributes.mode && ((made.st_mode & 07777) != (*attributes.mode & 07777) ||
                                              owner != made.st_uid || group != made.st_gid);
  if (bitsDiffer && fchmod(fd, *attributes.mode & 07777) != 0) return fileError("open", errorPath, errno);
  return std::nullopt;
}

}  // namespace

int renameInto(const char* from, const char* to) {
#ifdef RENAME_EXCHANGE
  // Only a file is swapped out: a folder at to must make the rename fail
  // as it always did, not end up under the temporary's name.
  struct stat standing {};
  if (lstat(to, &standing) == 0 && !S_ISDIR(standing.st_mode) &&
      renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
    // from now holds the old file, and is still the registered temporary:
    // an interruption here removes the old bytes, never the new ones.
    unlink(from);
    return 0;
  }
  // Nothing to swap with (no file at to yet, or a folder), or a file system
  // that cannot swap: an ordinary rename.
#endif
  return rename(from, to);
}

bool isTemporaryName(std::string_view name) { return name.substr(0, temporaryPrefix.size()) == temporaryPrefix; }

std::string temporaryPathFor(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string_view folder =
      slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash + 1);
  std::string_view name =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  if (name.size() > nameLimit - temporaryPrefix.size()) name = name.substr(0, nameLimit - temporaryPrefix.size());
  std::string temporary;
  temporary.reserve(path.size() + temporaryPrefix.size());
  temporary += folder;
  temporary += temporaryPrefix;
  temporary += name;
  return temporary;
}

ContentFill fillWith(std::string_view content) {
  return [content](const std::function<void(std::string_view)>& put) -> std::optional<Error> {
    put(content);
    return std::nullopt;
  };
}

TemporaryOutcome writeThroughTemporaryTo(const std::string& target, const DescriptorFill& write,
                                         const TemporaryAttributes& attributes, std::string_view errorPath) {
  TemporaryOutcome outcome;
  if (target.find('\0') != std::string::npos) {
    outcome.end = TemporaryEnd::noTemporary;
    outcome.error = fileError("open", errorPath, EINVAL);
    return outcome;
  }
  const std::string temporary = temporaryPathFor(target);
  registerTemporary(temporary);
  int fd = createTemporary(temporary, attributes.created);
  if (fd < 0) {
    int errnum = errno;
    releaseTemporary();
    outcome.end = TemporaryEnd::noTemporary;
    outcome.error = fileError("open", errorPath, errnum);
    return outcome;
  }
  outcome.error = giveAttributes(fd, attributes, errorPath);
  if (outcome.error) {
    outcome.end = TemporaryEnd::noTemporary;
  } else if ((outcome.error = write(fd))) {
    outcome.end = TemporaryEnd::failed;
  }
  if (close(fd) != 0 && !outcome.error) {
    outcome.end = TemporaryEnd::failed;
    outcome.error = fileError("close", errorPath, errno);
  }
  if (!outcome.error && renameInto(temporary.c_str(), target.c_str()) != 0) {
    outcome.end = TemporaryEnd::notRenamed;
    outcome.error = fileError("rename", errorPath, errno);
  }
  if (outcome.error) unlink(temporary.c_str());
  releaseTemporary();
  return outcome;
}

TemporaryOutcome writeThroughTemporaryWith(const std::string& target, const ContentFill& fill,
                                           const TemporaryAttributes& attributes, std::string_view errorPath) {
  return writeThroughTemporaryTo(
      target,
      [&](int fd) -> std::optional<Error> {
        std::optional<Error> failed;
        std::optional<Error> unmade = fill([&](std::string_view content) {
          if (failed) return;
          if (int errnum = writeAll(fd, content)) failed = fileError("write", errorPath, errnum);
        });
        return failed ? failed : unmade;
      },
      attributes, errorPath);
}

std::optional<Error> replaceFile(const std::string& path, std::string_view content, std::optional<mode_t> mode) {
  TemporaryAttributes attributes;
  attributes.mode = mode;
  return writeThroughTemporaryWith(path, fillWith(content), attributes, path).error;
}

std::optional<Error> replaceFileWith(const std::string& path, const ContentFill& fill, std::optional<mode_t> mode) {
  TemporaryAttributes attributes;
  attributes.mode = mode;
  return writeThroughTemporaryWith(path, fill, attributes, path).error;
}

void catchStopSignals(void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction inherited {};
    if (sigaction(signalNumber, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    sigaction(signalNumber, &action, nullptr);
  }
}

void removeTemporaryOnInterrupt() { catchStopSignals(onInterrupt, 0); }

namespace {

// The signal that asked the run to stop, or 0.
volatile sig_atomic_t stopSignal = 0;

void onStopSignal(int signalNumber) { stopSignal = signalNumber; }

}  // namespace

void noteStopSignals() { catchStopSignals(onStopSignal, SA_RESTART); }

int notedStopSignal() { return stopSignal; }

void removePendingTemporary() {
  if (!pendingSet.load()) return;
  unlink(pendingTemporary);
  pendingSet.store(false);
}

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::optional<Error> replaceWithCopy(const CopySource& source, const std::string& target, bool& sourceFailed) {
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
    std::string block(65536, '\0');
    for (;;) {
      ssize_t got = read(in, block.data(), block.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        sourceFailed = true;
        return fileError("read", source.path, errno);
      }
      if (got == 0) return std::nullopt;
      if (int errnum = writeAll(fd, std::string_view(block.data(), static_cast<size_t>(got))))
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
        if (fchmod(fd, static_cast<mode_t>(source.permissions)) != 0 || futimens(fd, times) != 0)
          return fileError("write", target, errno);
        return std::nullopt;
      },
      privateUntilDone, target);
  close(in);
  return outcome.error;
}
