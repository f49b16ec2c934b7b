// The process runner keeps every descriptor it hands the child apart from
// the ones it reads, and reads all streams in one poll loop, so a program
// that fills one stream while the test waits on the other cannot deadlock.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace harness {

namespace {

// One output stream of the child. An end of -1 does not exist: both are -1 for a closed stream and
// for /dev/full, and only parentEnd is for a pipe without a reader.
struct Channel {
  int parentEnd = -1;  // read by the test
  int childEnd = -1;   // given to the program
};

// Call it straight after the failing call, while errno still holds the reason. The message travels
// through the report pipe and ends up as setupError in the parent's result.
[[noreturn]] void failInChild(int reportFd, const char* what) {
  std::string message = std::string(what) + ": " + std::strerror(errno);
  ssize_t ignored = write(reportFd, message.data(), message.size());
  (void)ignored;
  // Not exit: that would run the destructors and flush the buffers that the child inherited from
  // the test process.
  _exit(127);
}

Channel openChannel(Output kind) {
  Channel c;
  // Nothing to open here: connectOutput closes the descriptor or opens the device in the child.
  if (kind == Output::closed || kind == Output::deviceFull) return c;
  if (kind == Output::terminal) {
    struct termios raw {};
    // Raw mode passes bytes through as written. A terminal's usual output processing would turn
    // "\n" into "\r\n" and spoil the comparison.
    cfmakeraw(&raw);
    if (openpty(&c.parentEnd, &c.childEnd, nullptr, &raw, nullptr) != 0)
      throw std::runtime_error("openpty failed");
  } else {
    int fds[2];
    // Close-on-exec applies to these two numbers only. The copies that dup2 makes at 1 and 2 do
    // not inherit it and stay open in the program.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    c.parentEnd = fds[0];
    c.childEnd = fds[1];
    if (kind == Output::closedPipe) {
      // With the reading end gone before the fork, a write by the child meets a pipe without a
      // reader: SIGPIPE, or EPIPE if that signal is ignored.
      close(c.parentEnd);
      c.parentEnd = -1;
    }
  }
  // openpty has no way to ask for this flag, so it is set afterwards; for a pipe it is set
  // already.
  if (c.parentEnd >= 0) fcntl(c.parentEnd, F_SETFD, FD_CLOEXEC);
  return c;
}

// Runs in the child, so a failure goes to the report and not into an exception.
void connectOutput(Output kind, const Channel& c, int target, int reportFd) {
  if (kind == Output::closed) {
    close(target);
    return;
  }
  // Opening /dev/full succeeds and each write to it fails with ENOSPC, which imitates a full disk.
  int fd = kind == Output::deviceFull ? open("/dev/full", O_WRONLY) : c.childEnd;
  if (fd < 0 || dup2(fd, target) < 0) failInChild(reportFd, "connect output");
}

void bindReadOnly(const std::string& directory, int reportFd) {
  // A mount namespace of the child's own: the mounts below are gone when the child ends. Without
  // the privilege for it the run is reported as a failed setup.
  if (unshare(CLONE_NEWNS) != 0) failInChild(reportFd, "unshare");
  // Where the root mount is shared, the new namespace would still pass its mounts back to the
  // system; making everything private first prevents that.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failInChild(reportFd, "mount private");
  // Binding the folder onto itself turns it into a mount of its own, so that a flag can be set for
  // it alone.
  if (mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0)
    failInChild(reportFd, "bind mount");
  // A second step, since the first bind mount does not take the read-only flag. MS_BIND with
  // MS_REMOUNT limits the change to this mount and leaves the filesystem below it writable
  // elsewhere.
  if (mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    failInChild(reportFd, "remount read-only");
}

// Every signal at its default effect and none blocked, as a program
// expects to start. Async-signal-safe calls only: it runs in a fresh child.
void defaultSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // SIGKILL, SIGSTOP and the C library's own signals refuse, and keep their effect.
  for (int s = 1; s < NSIG; ++s) sigaction(s, &action, nullptr);
  // An exec resets handlers but keeps ignored signals and the blocked mask, so both must be
  // cleared here or the program would inherit them from the test process.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In the child: standard input from /dev/null, the outputs as options say,
// SIGPIPE ignored if asked (every other signal is at its default already),
// then inChild.
[[noreturn]] void becomeChild(const RunOptions& options, const Channel& out, const Channel& err, int reportFd,
                              const std::function<void(int reportFd)>& inChild) {
  int devNull = open("/dev/null", O_RDONLY);
  if (devNull < 0 || dup2(devNull, 0) < 0) failInChild(reportFd, "stdin");
  connectOutput(options.out, out, 1, reportFd);
  if (options.mergeErrIntoOut) {
    // Standard output is connected by now, so both numbers share one open file and their writes
    // arrive in the order they were made.
    if (dup2(1, 2) < 0) failInChild(reportFd, "stderr");
  } else {
    connectOutput(options.err, err, 2, reportFd);
  }
  // An ignored signal stays ignored across the exec, so this reaches the program itself.
  if (options.ignoreSigpipe) signal(SIGPIPE, SIG_IGN);
  // Only the standard descriptors (and the report, closed by the exec) go
  // on: whatever else the test process holds open would count against a
  // limit on open files that a test sets for the program.
  if (reportFd > 3) close_range(3, static_cast<unsigned>(reportFd) - 1, 0);
  close_range(static_cast<unsigned>(reportFd) + 1, ~0U, 0);
  // Returns only for a function body. When a program is run, the exec replaces the child or
  // failInChild ends it.
  inChild(reportFd);
  _exit(0);
}

// Everything the child wrote to fd until it closed it (at exec, or at exit).
std::string readAll(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the stream. An error ends the loop too, and what has arrived so far is
    // returned.
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

// collect takes over fd and closes it. The string belongs to the caller and must stay in place
// until collect returns.
struct Stream {
  int fd;
  std::string* into;
};

// Reads every stream to its end in one poll loop; kills the child and
// notes it when the deadline passes first.
void collect(std::vector<Stream> streams, pid_t pid, int timeoutSeconds, RunResult& result) {
  char buffer[65536];
  // A steady clock, so that setting the system time during a run neither shortens nor stretches
  // the limit.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (!streams.empty()) {
    std::vector<pollfd> fds;
    // Rebuilt on each pass, so fds[i] and streams[i] describe the same stream.
    for (const Stream& s : streams) fds.push_back({s.fd, POLLIN, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left is rounded down to 0 and counts as passed. The kill ends the
    // child, and runChild still collects its status.
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // When the time runs out, poll returns 0 with no events set; the loop below skips all entries
    // and the next pass finds the deadline passed.
    int ready = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw std::runtime_error("poll failed");
    // From the back, because erasing entry i shifts only those after it. If both of two streams
    // end together, 1 is erased first and index 0 still fits.
    for (size_t i = fds.size(); i-- > 0;) {
      // Not a test for POLLIN: a hang-up or an error is reported without being asked for, and only
      // the read tells whether bytes are left.
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        streams[i].into->append(buffer, static_cast<size_t>(n));
        continue;
      }
      // End of file on a pipe; EIO on a terminal whose other side is closed.
      close(fds[i].fd);
      streams.erase(streams.begin() + static_cast<long>(i));
    }
  }
  // Streams are left here only after a timeout; the others were closed as they ended.
  for (const Stream& s : streams) close(s.fd);
}

// The one path by which run and runFunction start a child. The parent waits for the report first,
// then drains the streams and only then collects the status; waiting for the status before
// draining could hang on a child blocked by a full pipe.
RunResult runChild(const RunOptions& options, const std::function<void(int reportFd)>& inChild) {
  RunResult result;
  Channel out = openChannel(options.out);
  // When merged, no channel exists for standard error: result.err stays empty and its bytes appear
  // in result.out.
  Channel err = options.mergeErrIntoOut ? Channel{} : openChannel(options.err);
  int report[2];
  // A successful exec closes the writing end through O_CLOEXEC, so an empty report means that the
  // setup worked.
  if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  pid_t pid = forkChild();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(report[0]);
    becomeChild(options, out, err, report[1], inChild);
  }
  // The parent must let go of its copies of the writing ends. While it held one, the end of that
  // stream would not arrive.
  close(report[1]);
  if (out.childEnd >= 0) close(out.childEnd);
  if (err.childEnd >= 0) close(err.childEnd);
  // Blocks until the exec, a failed setup or the start of a function body. The setup writes
  // nothing to the output streams, so none can fill up while they are unread.
  std::string setup = readAll(report[0]);

  std::vector<Stream> streams;
  if (out.parentEnd >= 0) streams.push_back({out.parentEnd, &result.out});
  if (err.parentEnd >= 0) streams.push_back({err.parentEnd, &result.err});
  collect(streams, pid, options.timeoutSeconds, result);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Either the exit status or the signal is set. After a timeout the signal is normally the
  // SIGKILL sent by collect.
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // A failed setup also leaves exit status 127, which a program could return by itself; the flag
  // tells the two apart.
  if (!setup.empty()) {
    result.setupFailed = true;
    result.setupError = setup;
  }
  return result;
}

// The order is fixed: groups and group id need the privilege that setuid gives up, so the user id
// changes last.
void becomeUser(User user, int reportFd) {
  if (setgroups(0, nullptr) != 0) failInChild(reportFd, "setgroups");
  if (setgid(user.gid) != 0) failInChild(reportFd, "setgid");
  if (setuid(user.uid) != 0) failInChild(reportFd, "setuid");
}

// Whether every user may pass through each folder from the root down to folder.
bool everyoneMayEnter(const std::string& folder) {
  std::error_code error;
  fs::path p = fs::absolute(folder, error);
  if (error) return false;
  // Climbs one folder at a time and stops at the first that is closed to others. With /home/u at
  // 0700, /home/u/tmp is refused whatever its own bits are.
  for (;; p = p.parent_path()) {
    struct stat info {};
    if (stat(p.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & S_IXOTH) == 0) return false;
    if (p == p.root_path()) return true;
  }
}

// A program copied into a fresh folder of its own that every user may enter
// and read. Only the process that made it removes it: a forked child that
// calls exit runs the same destructors.
class CopyForAnyUser {
 public:
  explicit CopyForAnyUser(const std::string& program) : owner_(getpid()) {
    // $TMPDIR where everyone may reach it; a private one would hide the copy again.
    const char* base = std::getenv("TMPDIR");
    std::string under = base != nullptr && *base != '\0' && everyoneMayEnter(base) ? base : "/tmp";
    std::string pattern = under + "/tessel-program-XXXXXX";
    // mkdtemp writes the chosen name into pattern in place and creates the folder for its owner
    // alone, which is why the folder needs a chmod below.
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    folder_ = pattern;
    path_ = folder_ + "/tessel";
    std::error_code error;
    fs::copy_file(program, path_, error);
    if (error || chmod(path_.c_str(), 0755) != 0 || chmod(folder_.c_str(), 0755) != 0) {
      // The destructor does not run for an object whose constructor throws, so the folder is
      // removed by hand.
      remove();
      throw std::runtime_error("cannot copy " + program + " to " + path_ + ": " + error.message());
    }
  }
  ~CopyForAnyUser() {
    if (getpid() == owner_) remove();
  }
  // A second object with the same paths would remove the folder while the first still uses it.
  CopyForAnyUser(const CopyForAnyUser&) = delete;
  CopyForAnyUser& operator=(const CopyForAnyUser&) = delete;

  const std::string& path() const { return path_; }

 private:
  // The file goes first, since rmdir takes only an empty folder.
  void remove() const {
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }
  pid_t owner_;
  std::string folder_;
  std::string path_;
};

}  // namespace

const std::string& tesselForAnyUser() {
  // Copied once, on the first call, and shared by later runs; the destructor removes it when the
  // test process exits.
  static const CopyForAnyUser copy(TESSEL_BINARY);
  return copy.path();
}

pid_t forkChild() {
  // A child's status can be waited for only while SIGCHLD is not ignored.
  signal(SIGCHLD, SIG_DFL);
  // Output still buffered would be copied by the fork and could be written twice, once by each
  // process.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) defaultSignals();
  return pid;
}

RunResult run(const std::string& program, const std::string& cwd, const RunOptions& options) {
  // These strings own the bytes that argv points to. The list is complete before any pointer is
  // taken, since growing it could move the strings.
  std::vector<std::string> argStrings;
  argStrings.push_back(program);
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The program gets exactly these variables; nothing is added from the test's own environment.
  std::vector<std::string> envStrings = options.env;
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  return runChild(options, [&](int reportFd) {
    // Opened before a switch of user, so that the folders on the way to the
    // program need not be open to that user.
    int programFd = open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (programFd < 0) failInChild(reportFd, "open the program");
    // After the program is opened, so a relative program path is resolved from the test's folder
    // and not from cwd.
    if (chdir(cwd.c_str()) != 0) failInChild(reportFd, "chdir");
    // Before the switch of user, because an ordinary user may not mount.
    if (!options.readOnlyDirectory.empty()) bindReadOnly(options.readOnlyDirectory, reportFd);
    if (options.user) becomeUser(*options.user, reportFd);
    // Returns only on failure, with errno set for the report.
    fexecve(programFd, argv.data(), envp.data());
    failInChild(reportFd, "execve");
  });
}

RunResult runFunction(const std::function<void()>& body, const RunOptions& options) {
  return runChild(options, [&](int reportFd) {
    // The parent waits in readAll for this end to close; left open, it would not start to read the
    // body's output until the body had finished.
    close(reportFd);  // the body runs: nothing to report
    body();
  });
}

RunResult runTessel(const std::string& cwd, const RunOptions& options) {
  // The copy is made here in the test process, before the fork, so its destructor recognises this
  // process as the owner.
  return run(options.user ? tesselForAnyUser() : std::string(TESSEL_BINARY), cwd, options);
}

bool isStartUpLine(std::string_view line) {
  // "YYYY/MM/DD HH:MM:SS tessel\n": D stands for a digit.
  constexpr std::string_view shape = "DDDD/DD/DD DD:DD:DD tessel\n";
  if (line.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'D' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

std::string afterStartUpLine(const std::string& err) {
  size_t end = err.find('\n');
  // Without a proper first line the whole text is kept behind a marker, so the comparison fails
  // and shows what was there instead.
  if (end == std::string::npos || !isStartUpLine(std::string_view(err).substr(0, end + 1)))
    return "<no start-up line>" + err;
  return err.substr(end + 1);
}

// Makes bytes readable in a failure message without letting two different texts look alike. A tab,
// 0x09, becomes \x09, and bytes from 0x80 up pass unchanged, so UTF-8 stays legible.
std::string visible(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string shown;
  for (unsigned char c : bytes) {
    if (c == '\n') {
      // The escape is followed by a real line break, so that a difference is shown line by line.
      shown += "\\n\n";
    } else if (c == '\\') {
      // Doubled, so that a backslash in the text cannot be taken for the start of an escape.
      shown += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      shown += "\\x";
      shown += hex[c >> 4];
      shown += hex[c & 15];
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

TempTree::TempTree() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the folder would be created in the filesystem root.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tessel-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

TempTree::~TempTree() {
  std::error_code ignored;
  // Folders made unreadable by a test must be opened again to be removed.
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Links are left out because changing permissions follows them and could reach a folder
    // outside the tree. The bits are added before increment steps into the folder, so nested
    // closed folders are reached too.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  // The iterator visits what is below the root but not the root itself.
  chmod(root_.c_str(), 0700);
  fs::remove_all(root_, ignored);
}

std::string TempTree::path(std::string_view relative) const { return root_ + "/" + std::string(relative); }

void TempTree::file(std::string_view relative, std::string_view content) const {
  fs::path p = path(relative);
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Also catches a failed open, since the write then leaves the stream in its failed state.
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

void TempTree::dir(std::string_view relative) const { fs::create_directories(path(relative)); }

// The target is stored as given: it may name nothing, and a relative one counts from the link's
// own folder, not from the root of the tree.
void TempTree::link(std::string_view relative, std::string_view target) const {
  fs::path p = path(relative);
  fs::create_directories(p.parent_path());
  if (symlink(std::string(target).c_str(), p.c_str()) != 0) throw std::runtime_error("symlink failed");
}

// Unlike file and link, this makes no parent folders; an earlier entry has to create them.
void TempTree::fifo(std::string_view relative) const {
  if (mkfifo(path(relative).c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
}

void TempTree::socket(std::string_view relative) const {
  // Bind from inside the folder: socket addresses hold only about 100 bytes.
  fs::path p = path(relative);
  std::string name = p.filename().string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // One byte less than the field holds, so the zero from the initialisation remains as the
  // terminator.
  std::strncpy(address.sun_path, name.c_str(), sizeof address.sun_path - 1);
  // The working folder belongs to the whole process, so a handle to it is kept and the way back
  // does not depend on a path.
  int cwd = open(".", O_RDONLY | O_DIRECTORY);
  bool ok = fd >= 0 && cwd >= 0 && chdir(p.parent_path().c_str()) == 0 &&
            bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // Goes back even when the bind failed, or later relative paths in the test would start from the
  // wrong folder.
  if (cwd >= 0) {
    if (fchdir(cwd) != 0) ok = false;
    close(cwd);
  }
  // The entry in the folder outlives the descriptor. No process listens on it, which is the state
  // the tests need.
  if (fd >= 0) close(fd);
  if (!ok) throw std::runtime_error("cannot make socket " + p.string());
}

// A file that cannot be opened gives an empty string, just like an empty file; exists tells them
// apart.
std::string TempTree::read(std::string_view relative) const {
  std::ifstream f(path(relative), std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// lstat looks at the entry itself, so a link that leads nowhere still counts as existing.
bool TempTree::exists(std::string_view relative) const {
  struct stat info {};
  return lstat(path(relative).c_str(), &info) == 0;
}

// Maps each path to its kind, with the content of a file and the target of a link. The iterator
// does not follow links, so a link to a folder is one entry and cycles do no harm.
std::map<std::string, std::string> TempTree::snapshot() const {
  std::map<std::string, std::string> entries;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // The extra 1 skips the slash after the root.
    std::string relative = it->path().string().substr(root_.size() + 1);  // fs::relative would resolve links
    struct stat info {};
    lstat(it->path().c_str(), &info);
    if (S_ISREG(info.st_mode)) {
      entries[relative] = "file:" + read(relative);
    } else if (S_ISDIR(info.st_mode)) {
      entries[relative] = "dir";
    } else if (S_ISLNK(info.st_mode)) {
      entries[relative] = "link:" + fs::read_symlink(it->path(), ignored).string();
    } else if (S_ISFIFO(info.st_mode)) {
      entries[relative] = "fifo";
    } else if (S_ISSOCK(info.st_mode)) {
      entries[relative] = "socket";
    } else {
      entries[relative] = "other";
    }
  }
  return entries;
}

namespace {

// The run finished by itself with this status and these bytes on both
// streams (standard error as shown).
void expectFinished(const RunResult& r, const std::string& out, const std::string& errShown,
                    const std::string& expectedErr, int status) {
  // ASSERT returns from this function alone: the caller goes on. The remaining checks would only
  // repeat the same trouble after a timeout or a failed setup.
  ASSERT_FALSE(r.timedOut) << "tessel did not finish";
  ASSERT_FALSE(r.setupFailed) << r.setupError;
  EXPECT_EQ(r.signal, 0) << visible(r.err);
  EXPECT_EQ(r.exitStatus, status) << visible(r.err);
  EXPECT_EQ(visible(r.out), visible(out));
  EXPECT_EQ(visible(errShown), visible(expectedErr));
}

}  // namespace

void expectRun(const RunResult& r, const std::string& out, const std::string& errAfterStartUp, int status) {
  expectFinished(r, out, afterStartUpLine(r.err), errAfterStartUp, status);
}

// before is a copy, on which the expected writes are laid. Comparing whole trees means that an
// extra, missing or altered entry fails as much as a wrong copy.
void expectTree(const TempTree& tree, Files before, const Files& written) {
  for (const auto& [path, entry] : written) before[path] = entry;
  EXPECT_EQ(tree.snapshot(), before);
}

struct stat statOf(const TempTree& tree, const std::string& relative) {
  // Zeroed first, so a failed lstat records a failure and still returns defined values.
  struct stat info {};
  EXPECT_EQ(lstat(tree.path(relative).c_str(), &info), 0) << relative;
  return info;
}

int64_t mtimeNs(const struct stat& info) {
  // Widened before the multiplication so that the product is computed in 64 bits: 2 s and 5 ns
  // give 2000000005.
  return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// The expected last line of a build. For 1 built, 2 up to date, 0 copied, 3 removed and 1
// unchanged it reads "tessel: 1 page built (1 unchanged), 2 up to date, 0 files copied, 3
// removed".
std::string buildSummary(size_t built, size_t upToDate, size_t copied, size_t removed, size_t unchanged) {
  auto counted = [](size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  std::string pages = counted(built, "page built", "pages built");
  if (unchanged > 0) pages += " (" + std::to_string(unchanged) + " unchanged)";
  return "tessel: " + pages + ", " + std::to_string(upToDate) + " up to date, " +
         counted(copied, "file copied", "files copied") + ", " + std::to_string(removed) + " removed\n";
}

// Puts OUT before the first dot of the name and drops whatever follows a second one:
// "./a/notes.txt.bak" gives "./a/notesOUT.txt". The name must contain a dot.
std::string copyPath(const std::string& candidate) {
  size_t slash = candidate.rfind('/');
  // Without a slash, npos + 1 wraps round to 0 and the whole candidate is the name.
  std::string name = candidate.substr(slash + 1);
  size_t dot = name.find('.');
  size_t second = name.find('.', dot + 1);
  return candidate.substr(0, slash + 1) + name.substr(0, dot) + "OUT." +
         name.substr(dot + 1, second == std::string::npos ? std::string::npos : second - dot - 1);
}

// Each source is followed by its copy, in the order given: "./a.html" yields "./a.html" and then
// "./aOUT.html".
std::string expandedLines(const std::vector<std::string>& candidates) {
  std::string out;
  for (const std::string& c : candidates) out += c + "\n" + copyPath(c) + "\n";
  return out;
}

// ---- trees as data -----------------------------------------------------------------

namespace entries {
Entry file(std::string path, std::string content) { return {Entry::Kind::file, std::move(path), std::move(content)}; }
Entry folder(std::string path) { return {Entry::Kind::folder, std::move(path), ""}; }
Entry symbolicLink(std::string path, std::string target) {
  return {Entry::Kind::symbolicLink, std::move(path), std::move(target)};
}
// The existing name counts from the root of the tree, whereas a symbolic link's target counts from
// the link's folder.
Entry hardLink(std::string path, std::string existing) {
  return {Entry::Kind::hardLink, std::move(path), std::move(existing)};
}
Entry fifo(std::string path) { return {Entry::Kind::fifo, std::move(path), ""}; }
Entry unixSocket(std::string path) { return {Entry::Kind::socket, std::move(path), ""}; }
Entry permissions(std::string path, unsigned bits) { return {Entry::Kind::permissions, std::move(path), "", bits}; }
}  // namespace entries

Tree manyPages(int count) {
  Tree tree = {entries::file("parts/head.inc", "<head>"), entries::file("parts/a.md", "# A\n\nSome *text* -- \"quoted\".\n")};
  for (int i = 0; i < count; ++i) {
    // Spreads the pages over three folders: page 4 becomes f1/p104.html. Each one includes both
    // parts, so a change to either part concerns all pages.
    std::string name = "f";
    name += std::to_string(i % 3);
    name += "/p";
    name += std::to_string(100 + i);
    name += ".html";
    std::string text = "<p>";
    text += std::to_string(i);
    text += "</p>\n{{tessel @parts/head.inc}}\n{{tessel --md-to-html @parts/a.md}}\n";
    tree.push_back(entries::file(name, text));
  }
  return tree;
}

// Works strictly in the order of the list. A hard link needs its file before it, and permissions
// that close a folder belong after the entries inside it.
void TempTree::build(const Tree& tree) const {
  for (const Entry& e : tree) {
    switch (e.kind) {
      case Entry::Kind::file: file(e.path, e.bytes); break;
      case Entry::Kind::folder: dir(e.path); break;
      case Entry::Kind::symbolicLink: link(e.path, e.bytes); break;
      case Entry::Kind::hardLink:
        if (::link(path(e.bytes).c_str(), path(e.path).c_str()) != 0) throw std::runtime_error("link failed");
        break;
      case Entry::Kind::fifo: fifo(e.path); break;
      case Entry::Kind::socket: socket(e.path); break;
      case Entry::Kind::permissions:
        if (chmod(path(e.path).c_str(), e.bits) != 0) throw std::runtime_error("chmod failed");
        break;
    }
  }
}

// Returns an empty string on success and the reason otherwise, so that the caller can skip the
// test instead of failing it.
std::string TempTree::giveTo(User user) const {
  if (lchown(root_.c_str(), user.uid, user.gid) != 0) return "chown " + root_ + ": " + std::strerror(errno);
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root_, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    // lchown changes a link itself; chown would follow it and could give away a file outside the
    // tree.
    if (lchown(it->path().c_str(), user.uid, user.gid) != 0)
      return "chown " + it->path().string() + ": " + std::strerror(errno);
  }
  return error ? "listing " + root_ + ": " + error.message() : "";
}

void TempTree::backdate() const {
  // 2001-09-09, long before any test runs.
  const struct timespec longAgo[2] = {{1000000000, 0}, {1000000000, 0}};
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root_, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    // Sets the times of a link itself and not those of its target. The root folder is not visited
    // and keeps its time.
    if (utimensat(AT_FDCWD, it->path().c_str(), longAgo, AT_SYMLINK_NOFOLLOW) != 0)
      throw std::runtime_error("utimensat " + it->path().string() + ": " + std::strerror(errno));
  }
  if (error) throw std::runtime_error("listing " + root_ + ": " + error.message());
}

// ---- one run as data -------------------------------------------------------------

void runTreeCase(const TreeCase& c) {
  // Removed when this function is left, by a skip or a failed assertion as well.
  TempTree tree;
  tree.build(c.tree);
  RunOptions options;
  options.args = c.args;
  options.timeoutSeconds = 20;  // a tree case is small: a run that takes this long hangs
  if (c.permissionBits && geteuid() == 0) {
    // Root ignores permission bits: run as a user that owns the tree, as
    // anyone running tessel on their own site does.
    std::string refused = tree.giveTo(unprivilegedUser);
    if (!refused.empty()) GTEST_SKIP() << "cannot give the tree to an unprivileged user: " << refused;
    options.user = unprivilegedUser;
  }
  // Taken after the change of owner and just before the run, so that any difference later comes
  // from the run.
  Files before = tree.snapshot();
  RunResult r = runTessel(tree.root(), options);
  // Some environments do not allow a switch of user, which says nothing about tessel. Without a
  // switch, a failed setup goes on to expectFinished and fails there.
  if (r.setupFailed && options.user)
    GTEST_SKIP() << "cannot run tessel as an unprivileged user here: " << r.setupError;
  expectFinished(r, c.out, c.startUpLine ? afterStartUpLine(r.err) : r.err, c.err, c.status);
  expectTree(tree, before, c.written);
  // The snapshot holds no permission bits, so they are checked separately. Masking with 07777
  // drops the file type: 0100644 becomes 0644.
  for (const auto& [relative, bits] : c.modes) {
    struct stat info {};
    ASSERT_EQ(lstat(tree.path(relative).c_str(), &info), 0) << relative;
    EXPECT_EQ(info.st_mode & 07777, bits) << relative;
  }
}

// GoogleTest allows only letters, digits and underscores in these names and wants them unique. "a
// candidate's copy" becomes ACandidatesCopy, so two descriptions must differ in more than
// punctuation.
std::string testName(std::string_view what) {
  std::string name;
  bool wordStart = true;
  for (unsigned char c : what) {
    if (c == '\'') continue;  // "candidate's" is one word
    if (!std::isalnum(c)) {
      wordStart = true;
      continue;
    }
    name += static_cast<char>(wordStart ? std::toupper(c) : c);
    wordStart = false;
  }
  return name;
}

std::string treeCaseName(const testing::TestParamInfo<TreeCase>& info) { return testName(info.param.what); }

// GoogleTest finds this through the namespace of TreeCase; without it a failure would print the
// raw bytes of the struct.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.what; }

// ---- writes seen by the kernel --------------------------------------------------------

namespace {
// Changes only: opening or reading a file is not among these events, so a run that just looks
// leaves no trace.
constexpr uint32_t changeEvents =
    IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
}  // namespace

WriteWatch::WriteWatch(const TempTree& tree) {
  // Non-blocking, so that changed can read until nothing is left instead of waiting for more.
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd_, 0) << "inotify_init1: " << std::strerror(errno);
  // The watch covers the folders that exist now, so build the tree first. A folder made later is
  // reported by its parent, but what happens inside it is not.
  if (fd_ >= 0) watchFolder(tree.root(), "");
}

WriteWatch::~WriteWatch() {
  if (fd_ >= 0) close(fd_);
}

void WriteWatch::watchFolder(const std::string& root, const std::string& relative) {
  std::string full = relative.empty() ? root : root + "/" + relative;
  // Links are neither followed nor watched, which keeps the watch inside the tree and out of
  // cycles.
  int wd = inotify_add_watch(fd_, full.c_str(), changeEvents | IN_DONT_FOLLOW | IN_ONLYDIR);
  ASSERT_GE(wd, 0) << "inotify_add_watch " << full << ": " << std::strerror(errno);
  // An event names only the watch and the entry, so the folder's path must be remembered to build
  // the full name.
  folders_[wd] = relative;
  DIR* dir = opendir(full.c_str());
  ASSERT_NE(dir, nullptr);
  // Subfolders are gathered first and visited after closedir, so only one folder is open at a time
  // however deep the tree is.
  std::vector<std::string> below;
  while (const dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (fstatat(dirfd(dir), e->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
      below.push_back(relative.empty() ? name : relative + "/" + name);
  }
  closedir(dir);
  for (const std::string& b : below) watchFolder(root, b);
}

namespace {

// A file made without a name (O_TMPFILE) shows in its folder's events as
// "#" and its inode number until it is given a name; it is no entry of the
// tree, and vanishes if it never gets one.
bool isUnnamedFile(std::string_view name) {
  // "#123" matches; a lone "#" and a name such as "#top" do not.
  return name.size() > 1 && name.front() == '#' &&
         std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Collects what has changed since the watch was set up. A set, because one write can cause several
// events for the same entry. It ends the watch: a second call returns nothing.
std::set<std::string> WriteWatch::changed() {
  std::set<std::string> entries;
  alignas(inotify_event) char buffer[1 << 16];
  while (fd_ >= 0) {
    ssize_t n = read(fd_, buffer, sizeof buffer);
    // A negative result is the normal end here, as the non-blocking read has no more events to
    // give.
    if (n <= 0) break;
    for (char* p = buffer; p < buffer + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      // After an overflow the set would be incomplete, and a test that expects no writes could
      // pass wrongly.
      EXPECT_EQ(e->mask & IN_Q_OVERFLOW, 0u) << "inotify lost events";
      // A length of 0 marks an event on the watched folder itself; for a subfolder, the watch on
      // its parent gives the same change with a name.
      if (e->len > 0 && (e->mask & changeEvents) != 0 && !isUnnamedFile(e->name)) {
        const std::string& folder = folders_[e->wd];
        std::string name = e->name;
        entries.insert(folder.empty() ? name : folder + "/" + name);
      }
      // Events vary in length: len counts the name with its padding, and the next event starts
      // right behind it.
      p += sizeof(inotify_event) + e->len;
    }
  }
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  return entries;
}

std::map<std::string, Stamp> stamps(const TempTree& tree) {
  std::map<std::string, Stamp> all;
  for (const auto& [relative, entry] : tree.snapshot()) {
    // A folder's time changes whenever an entry is added or removed, so it would not tell whether
    // a file was rewritten.
    if (entry == "dir") continue;
    struct stat info {};
    if (lstat(tree.path(relative).c_str(), &info) != 0) continue;
    // The status change time is kept as well: it moves even when a file is rewritten and its
    // modification time is set back.
    all[relative] = {info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec,
                     info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec};
  }
  return all;
}

}  // namespace harness
