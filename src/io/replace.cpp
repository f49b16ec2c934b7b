// A temporary per target, in the target's own folder (a rename cannot cross
// file systems), created exclusively; a leftover of a killed run in its way
// is removed first. While it exists its path sits in a fixed buffer that the
// signal handler reads: the handler may only make async-signal-safe calls,
// so it unlinks from that buffer and re-raises the signal with its default
// effect. What is put in place ahead of its turn is registered the same way,
// in a table of its own, and removed with the temporaries.
#include "io/replace.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/errors.h"

namespace {

// The name limit of the common file systems.
constexpr size_t nameLimit = 255;

// The temporaries being written, for the signal handler: one slot each,
// as several threads may each be writing one. Paths longer than a slot are
// not registered: an interruption then leaves the temporary, which the next
// write of the same file removes. A slot is claimed before its file is
// created and freed once the file is renamed or removed; "ending" tells every
// writer that the process is about to end, so that no temporary is created
// after the slots have been emptied.
enum SlotState : int { slotFree, slotCreating, slotSet };
struct Slot {
  std::atomic<int> state{slotFree};
  char path[4096];
};
Slot slots[temporarySlots];
std::atomic<bool> ending{false};

// What was put in place ahead of its turn, for take-backs and the signal
// handler: the states apart from the paths, so that a take-back reads one
// small array and only the paths in use are ever touched.
enum AheadState : int { aheadFree, aheadClaimed, aheadPlaced };
constexpr size_t aheadPathSize = 512;
std::atomic<int> aheadStates[aheadSlots];
bool aheadFolder[aheadSlots];
char aheadPaths[aheadSlots][aheadPathSize];
std::atomic<bool> aheadClosed{false};
std::atomic<unsigned> aheadRound{0};
std::atomic<unsigned> aheadHint{0};

void removeAhead() {
  aheadClosed.store(true);
  // A placement under way ends in a few calls, on a thread that takes no
  // stop signal: it is waited for, so that nothing lands after the removal.
  for (std::atomic<int>& state : aheadStates)
    while (state.load() == aheadClaimed) {
    }
  for (int i = 0; i < aheadSlots; ++i)
    if (aheadStates[i].load() == aheadPlaced && !aheadFolder[i]) {
      unlink(aheadPaths[i]);
      aheadStates[i].store(aheadFree);
    }
  // A folder made ahead inside another one made ahead goes first: passes
  // until none more can go, as many as folders nest.
  for (bool removedOne = true; removedOne;) {
    removedOne = false;
    for (int i = 0; i < aheadSlots; ++i)
      if (aheadStates[i].load() == aheadPlaced && aheadFolder[i] && (rmdir(aheadPaths[i]) == 0 || errno == ENOENT)) {
        aheadStates[i].store(aheadFree);
        removedOne = true;
      }
  }
  // One that cannot go (something else was put in it) stays, unregistered.
  for (std::atomic<int>& state : aheadStates) state.store(aheadFree);
  aheadRound.fetch_add(1);
}

// Removes every registered temporary; from now on none is registered.
// Async-signal-safe: atomics and unlink only, and no waiting: a slot is set
// only once its path is whole, before its file is made, and a slot still
// being filled has no file yet.
void removeRegistered() {
  ending.store(true);
  removeAhead();
  for (Slot& slot : slots) {
    if (slot.state.load() == slotSet) unlink(slot.path);
    slot.state.store(slotFree);
  }
}

void onInterrupt(int signalNumber) {
  removeRegistered();
  std::signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

// A free slot for temporary, set, or -1 when none is free,
// the path is too long, or the process is ending (then errno is EINTR).
int claimSlot(const std::string& temporary) {
  if (temporary.size() >= sizeof slots[0].path) return -1;
  for (int i = 0; i < temporarySlots; ++i) {
    int expected = slotFree;
    if (!slots[i].state.compare_exchange_strong(expected, slotCreating)) continue;
    if (ending.load()) {
      slots[i].state.store(slotFree);
      return -2;
    }
    std::memcpy(slots[i].path, temporary.c_str(), temporary.size() + 1);
    slots[i].state.store(slotSet);
    return i;
  }
  return -1;
}

void releaseSlot(int slot) {
  if (slot >= 0) slots[slot].state.store(slotFree);
}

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
  // Where nothing stands yet (a first run), the rename that refuses to
  // replace is all it takes, and asks nothing first; any refusal goes the
  // way below, whose errors are rename's own.
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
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

bool descriptorToSpare(int fd) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  return static_cast<rlim_t>(fd) < limit.rlim_cur / 2;
}

int openUnnamed(const std::string& folder, mode_t mode) {
#ifdef O_TMPFILE
  int fd;
  do fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  // Never a standard descriptor that the process was started without: the
  // console's writes would land in the file.
  if (fd >= 0 && fd <= 2) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = moved;
  }
  // Files held for later take at most half of the descriptors the process
  // may have, so that the opens of the run itself never run short.
  if (fd >= 0 && !descriptorToSpare(fd)) {
    close(fd);
    fd = -1;
  }
  return fd;
#else
  (void)folder;
  (void)mode;
  return -1;
#endif
}

int nameUnnamed(int fd, const std::string& path) {
  if (linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != EPERM && errno != ENOENT && errno != EINVAL) return errno;
  // Without the right to link a descriptor itself, its name under /proc.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

std::optional<Error> nameUnnamedAsTemporary(int fd, const std::string& target, std::string_view errorPath,
                                            OpenTemporary& temporary) {
  if (target.find('\0') != std::string::npos) return fileError("open", errorPath, EINVAL);
  std::string path = temporaryPathFor(target);
  int slot = claimSlot(path);
  if (slot == -2) return fileError("open", errorPath, EINTR);  // the process is ending
  int errnum = nameUnnamed(fd, path);
  if (errnum == EEXIST && unlink(path.c_str()) == 0) errnum = nameUnnamed(fd, path);  // a leftover of a killed run
  if (errnum != 0) {
    releaseSlot(slot);
    return fileError("open", errorPath, errnum);
  }
  temporary.path = std::move(path);
  temporary.target = target;
  temporary.fd = fd;
  temporary.slot = slot;
  return std::nullopt;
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

std::optional<Error> openTemporary(const std::string& target, const TemporaryAttributes& attributes,
                                   std::string_view errorPath, OpenTemporary& temporary) {
  if (target.find('\0') != std::string::npos) return fileError("open", errorPath, EINVAL);
  temporary.path = temporaryPathFor(target);
  temporary.target = target;
  temporary.slot = claimSlot(temporary.path);
  if (temporary.slot == -2) return fileError("open", errorPath, EINTR);  // the process is ending
  temporary.fd = createTemporary(temporary.path, attributes.created);
  if (temporary.fd < 0) {
    int errnum = errno;
    releaseSlot(temporary.slot);
    temporary.slot = -1;
    return fileError("open", errorPath, errnum);
  }
  std::optional<Error> e = giveAttributes(temporary.fd, attributes, errorPath);
  if (e) abandonTemporary(temporary);
  return e;
}

void abandonTemporary(OpenTemporary& temporary) {
  if (temporary.fd >= 0) close(temporary.fd);
  temporary.fd = -1;
  if (!temporary.path.empty()) unlink(temporary.path.c_str());
  releaseSlot(temporary.slot);
  temporary.slot = -1;
  temporary.path.clear();
}

std::optional<Error> closeTemporary(OpenTemporary& temporary, std::string_view errorPath) {
  int fd = std::exchange(temporary.fd, -1);
  if (close(fd) == 0) return std::nullopt;
  Error e = fileError("close", errorPath, errno);
  abandonTemporary(temporary);
  return e;
}

std::optional<Error> renameTemporary(OpenTemporary& temporary, std::string_view errorPath) {
  std::optional<Error> e;
  if (renameInto(temporary.path.c_str(), temporary.target.c_str()) != 0) {
    e = fileError("rename", errorPath, errno);
    unlink(temporary.path.c_str());
  }
  releaseSlot(temporary.slot);
  temporary.slot = -1;
  temporary.path.clear();
  return e;
}

TemporaryOutcome writeThroughTemporaryTo(const std::string& target, const DescriptorFill& write,
                                         const TemporaryAttributes& attributes, std::string_view errorPath) {
  TemporaryOutcome outcome;
  OpenTemporary temporary;
  if ((outcome.error = openTemporary(target, attributes, errorPath, temporary))) {
    outcome.end = TemporaryEnd::noTemporary;
    return outcome;
  }
  if ((outcome.error = write(temporary.fd))) {
    outcome.end = TemporaryEnd::failed;
    abandonTemporary(temporary);
    return outcome;
  }
  if ((outcome.error = closeTemporary(temporary, errorPath))) {
    outcome.end = TemporaryEnd::failed;
    return outcome;
  }
  if ((outcome.error = renameTemporary(temporary, errorPath))) outcome.end = TemporaryEnd::notRenamed;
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

// The signal that asked the run to stop, or 0: set by the handler on the
// main thread, read by the page pool's workers as well, so an atomic (one
// without a lock, which a handler may use) rather than a plain flag.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The first signal is noted; a second one, which can only come when the
// first did not end what the run was waiting for (it came just before the
// wait began), ends the run as it would have without tessel's handler.
void onStopSignal(int signalNumber) {
  if (stopSignal.load(std::memory_order_relaxed) != 0) onInterrupt(signalNumber);
  stopSignal.store(signalNumber, std::memory_order_relaxed);
}

}  // namespace

// Without SA_RESTART: an open or a read that waits (a named pipe, a device)
// comes back with EINTR, and the read loops end there when a signal was
// noted, so that nothing a source does can keep the run from stopping.
void noteStopSignals() { catchStopSignals(onStopSignal, 0); }

int notedStopSignal() { return stopSignal.load(std::memory_order_relaxed); }

void removePendingTemporary() { removeRegistered(); }

int claimAhead(const std::string& path, bool folder, unsigned& round) {
  if (path.size() >= aheadPathSize || path.find('\0') != std::string::npos || aheadClosed.load()) return -1;
  // Placements are claimed on many threads at once: each starts its search
  // somewhere else.
  unsigned start = aheadHint.fetch_add(1, std::memory_order_relaxed);
  for (int n = 0; n < aheadSlots; ++n) {
    int i = static_cast<int>((start + static_cast<unsigned>(n)) % aheadSlots);
    int expected = aheadFree;
    if (aheadStates[i].load(std::memory_order_relaxed) != aheadFree ||
        !aheadStates[i].compare_exchange_strong(expected, aheadClaimed))
      continue;
    // Claimed first, then the check: a take-back that begins after it waits
    // for this placement, and one that began before is seen here.
    if (aheadClosed.load() || ending.load()) {
      aheadStates[i].store(aheadFree);
      return -1;
    }
    round = aheadRound.load();
    std::memcpy(aheadPaths[i], path.c_str(), path.size() + 1);
    aheadFolder[i] = folder;
    return i;
  }
  return -1;
}

void settleAhead(int slot, bool placed) { aheadStates[slot].store(placed ? aheadPlaced : aheadFree); }

void keepAhead(int slot) { aheadStates[slot].store(aheadFree); }

bool aheadStillPlaced(unsigned round) { return aheadRound.load() == round; }

void takeBackAhead() { removeAhead(); }

void allowAhead() {
  if (!ending.load()) aheadClosed.store(false);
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

int copyContents(int in, int out, bool& readFailed) {
  readFailed = false;
  // In the kernel where the file system can; by reads and writes where it
  // cannot, or the two files lie on different ones.
  for (;;) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    if (n == 0) return 0;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
    break;
  }
  std::string block(65536, '\0');
  for (;;) {
    ssize_t got = read(in, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      readFailed = true;
      return errno;
    }
    if (got == 0) return 0;
    if (int errnum = writeAll(out, std::string_view(block.data(), static_cast<size_t>(got)))) return errnum;
  }
}

std::optional<Error> replaceWithCopy(const CopySource& source, const std::string& target, bool& sourceFailed,
                                     const DescriptorFill& beforeRename) {
  sourceFailed = false;
  int in = open(source.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    sourceFailed = true;
    return fileError("open", source.path, errno);
  }
  auto copyBytes = [&](int fd) -> std::optional<Error> {
    bool readFailed = false;
    int errnum = copyContents(in, fd, readFailed);
    if (errnum == 0) return std::nullopt;
    sourceFailed = readFailed;
    return readFailed ? fileError("read", source.path, errnum) : fileError("write", target, errnum);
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
        return beforeRename ? beforeRename(fd) : std::nullopt;
      },
      privateUntilDone, target);
  close(in);
  return outcome.error;
}
