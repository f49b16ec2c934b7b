// A temporary per target, in the target's own folder (a rename cannot cross
// file systems), created exclusively after any leftover of a killed run is
// removed. While it exists its path sits in a fixed buffer that the signal
// handler reads: the handler may only make async-signal-safe calls, so it
// unlinks from that buffer and re-raises the signal with its default effect.
#include "replace.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"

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

}  // namespace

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

std::optional<Error> replaceFile(const std::string& path, std::string_view content, std::optional<mode_t> mode) {
  return replaceFileWith(path, [&](const std::function<void(std::string_view)>& put) { put(content); }, mode);
}

std::optional<Error> replaceFileWith(const std::string& path,
                                     const std::function<void(const std::function<void(std::string_view)>&)>& fill,
                                     std::optional<mode_t> mode) {
  if (path.find('\0') != std::string::npos) return fileError("open", path, EINVAL);
  const std::string temporary = temporaryPathFor(path);
  registerTemporary(temporary);
  unlink(temporary.c_str());  // a leftover of a run that was killed
  int fd;
  do fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int errnum = errno;
    releaseTemporary();
    return fileError("open", path, errnum);
  }
  std::optional<Error> outcome;
  if (mode && fchmod(fd, *mode & 07777) != 0) outcome = fileError("open", path, errno);
  // Pieces after a failure are dropped unwritten; the temporary goes below.
  fill([&](std::string_view content) {
    while (!outcome && !content.empty()) {
      ssize_t n = write(fd, content.data(), content.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        outcome = fileError("write", path, n < 0 ? errno : EIO);
        break;
      }
      content.remove_prefix(static_cast<size_t>(n));
    }
  });
  if (close(fd) != 0 && !outcome) outcome = fileError("close", path, errno);
  if (!outcome && rename(temporary.c_str(), path.c_str()) != 0) outcome = fileError("rename", path, errno);
  if (outcome) unlink(temporary.c_str());
  releaseTemporary();
  return outcome;
}

void removeTemporaryOnInterrupt() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);
}
