// The process runner keeps every descriptor it hands the child apart from
// the ones it reads, and reads all streams in one poll loop, so a program
// that fills one stream while the test waits on the other cannot deadlock.
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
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

struct Channel {
  int parentEnd = -1;  // read by the test
  int childEnd = -1;   // given to the program
};

[[noreturn]] void failInChild(int reportFd, const char* what) {
  std::string message = std::string(what) + ": " + std::strerror(errno);
  ssize_t ignored = write(reportFd, message.data(), message.size());
  (void)ignored;
  _exit(127);
}

Channel openChannel(Output kind) {
  Channel c;
  if (kind == Output::closed || kind == Output::deviceFull) return c;
  if (kind == Output::terminal) {
    struct termios raw {};
    cfmakeraw(&raw);
    if (openpty(&c.parentEnd, &c.childEnd, nullptr, &raw, nullptr) != 0)
      throw std::runtime_error("openpty failed");
  } else {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    c.parentEnd = fds[0];
    c.childEnd = fds[1];
    if (kind == Output::closedPipe) {
      close(c.parentEnd);
      c.parentEnd = -1;
    }
  }
  if (c.parentEnd >= 0) fcntl(c.parentEnd, F_SETFD, FD_CLOEXEC);
  return c;
}

void connectOutput(Output kind, const Channel& c, int target, int reportFd) {
  if (kind == Output::closed) {
    close(target);
    return;
  }
  int fd = kind == Output::deviceFull ? open("/dev/full", O_WRONLY) : c.childEnd;
  if (fd < 0 || dup2(fd, target) < 0) failInChild(reportFd, "connect output");
}

void bindReadOnly(const std::string& directory, int reportFd) {
  if (unshare(CLONE_NEWNS) != 0) failInChild(reportFd, "unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failInChild(reportFd, "mount private");
  if (mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0)
    failInChild(reportFd, "bind mount");
  if (mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    failInChild(reportFd, "remount read-only");
}

}  // namespace

static RunResult runChild(const RunOptions& options, const std::function<void(int reportFd)>& inChild) {
  RunResult result;
  Channel out = openChannel(options.out);
  Channel err = options.mergeErrIntoOut ? Channel{} : openChannel(options.err);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(report[0]);
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull < 0 || dup2(devNull, 0) < 0) failInChild(report[1], "stdin");
    connectOutput(options.out, out, 1, report[1]);
    if (options.mergeErrIntoOut) {
      if (dup2(1, 2) < 0) failInChild(report[1], "stderr");
    } else {
      connectOutput(options.err, err, 2, report[1]);
    }
    signal(SIGPIPE, options.ignoreSigpipe ? SIG_IGN : SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    inChild(report[1]);
    _exit(0);
  }
  close(report[1]);
  if (out.childEnd >= 0) close(out.childEnd);
  if (err.childEnd >= 0) close(err.childEnd);

  std::string setup;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(report[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    setup.append(buffer, static_cast<size_t>(n));
  }
  close(report[0]);

  struct Stream {
    int fd;
    std::string* into;
  };
  std::vector<Stream> streams;
  if (out.parentEnd >= 0) streams.push_back({out.parentEnd, &result.out});
  if (err.parentEnd >= 0) streams.push_back({err.parentEnd, &result.err});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  while (!streams.empty()) {
    std::vector<pollfd> fds;
    for (const Stream& s : streams) fds.push_back({s.fd, POLLIN, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    int ready = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw std::runtime_error("poll failed");
    for (size_t i = fds.size(); i-- > 0;) {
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
  for (const Stream& s : streams) close(s.fd);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (!setup.empty()) {
    result.setupFailed = true;
    result.setupError = setup;
  }
  return result;
}

RunResult run(const std::string& program, const std::string& cwd, const RunOptions& options) {
  std::vector<std::string> argStrings;
  argStrings.push_back(program);
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = options.env;
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  return runChild(options, [&](int reportFd) {
    if (chdir(cwd.c_str()) != 0) failInChild(reportFd, "chdir");
    if (!options.readOnlyDirectory.empty()) bindReadOnly(options.readOnlyDirectory, reportFd);
    execve(program.c_str(), argv.data(), envp.data());
    failInChild(reportFd, "execve");
  });
}

RunResult runFunction(const std::function<void()>& body, const RunOptions& options) {
  return runChild(options, [&](int reportFd) {
    close(reportFd);  // the body runs: nothing to report
    body();
  });
}

RunResult runTessel(const std::string& cwd, const RunOptions& options) { return run(TESSEL_BINARY, cwd, options); }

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
  if (end == std::string::npos || !isStartUpLine(std::string_view(err).substr(0, end + 1)))
    return "<no start-up line>" + err;
  return err.substr(end + 1);
}

std::string visible(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string shown;
  for (unsigned char c : bytes) {
    if (c == '\n') {
      shown += "\\n\n";
    } else if (c == '\\') {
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
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tessel-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

TempTree::~TempTree() {
  std::error_code ignored;
  // Folders made unreadable by a test must be opened again to be removed.
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  chmod(root_.c_str(), 0700);
  fs::remove_all(root_, ignored);
}

std::string TempTree::path(std::string_view relative) const { return root_ + "/" + std::string(relative); }

void TempTree::file(std::string_view relative, std::string_view content) const {
  fs::path p = path(relative);
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

void TempTree::dir(std::string_view relative) const { fs::create_directories(path(relative)); }

void TempTree::link(std::string_view relative, std::string_view target) const {
  fs::path p = path(relative);
  fs::create_directories(p.parent_path());
  if (symlink(std::string(target).c_str(), p.c_str()) != 0) throw std::runtime_error("symlink failed");
}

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
  std::strncpy(address.sun_path, name.c_str(), sizeof address.sun_path - 1);
  int cwd = open(".", O_RDONLY | O_DIRECTORY);
  bool ok = fd >= 0 && cwd >= 0 && chdir(p.parent_path().c_str()) == 0 &&
            bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (cwd >= 0) {
    if (fchdir(cwd) != 0) ok = false;
    close(cwd);
  }
  if (fd >= 0) close(fd);
  if (!ok) throw std::runtime_error("cannot make socket " + p.string());
}

std::string TempTree::read(std::string_view relative) const {
  std::ifstream f(path(relative), std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool TempTree::exists(std::string_view relative) const {
  struct stat info {};
  return lstat(path(relative).c_str(), &info) == 0;
}

std::map<std::string, std::string> TempTree::snapshot() const {
  std::map<std::string, std::string> entries;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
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

void expectRun(const RunResult& r, const std::string& out, const std::string& errAfterStartUp, int status) {
  ASSERT_FALSE(r.timedOut) << "tessel did not finish";
  ASSERT_FALSE(r.setupFailed) << r.setupError;
  EXPECT_EQ(r.signal, 0) << visible(r.err);
  EXPECT_EQ(r.exitStatus, status) << visible(r.err);
  EXPECT_EQ(visible(r.out), visible(out));
  EXPECT_EQ(visible(afterStartUpLine(r.err)), visible(errAfterStartUp));
}

void expectTree(const TempTree& tree, Files before, const Files& written) {
  for (const auto& [path, entry] : written) before[path] = entry;
  EXPECT_EQ(tree.snapshot(), before);
}

std::string copyPath(const std::string& candidate) {
  size_t slash = candidate.rfind('/');
  std::string name = candidate.substr(slash + 1);
  size_t dot = name.find('.');
  size_t second = name.find('.', dot + 1);
  return candidate.substr(0, slash + 1) + name.substr(0, dot) + "OUT." +
         name.substr(dot + 1, second == std::string::npos ? std::string::npos : second - dot - 1);
}

std::string expandedLines(const std::vector<std::string>& candidates) {
  std::string out;
  for (const std::string& c : candidates) out += c + "\n" + copyPath(c) + "\n";
  return out;
}

}  // namespace harness
