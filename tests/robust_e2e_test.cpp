// Build mode and the dependency file under the things that go wrong on a
// real machine: a dependency file named after a source or a device, folders
// that cannot be listed, builds killed outright or stopped while a read
// blocks, a current folder or a site root deleted under tessel, links and
// forged paths in DIR and its record, a record that is no file or far too
// large, parts that cannot be read, an output folder that is really a source
// folder, two builds into one folder at once, and memory. Each case checks
// that nothing is lost or published wrongly, that every failure ends through
// the fatal line, and that a run always ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

using harness::Files;
using harness::RunOptions;
using harness::RunResult;
using harness::TempTree;

using harness::sanitizerReservesAddressSpace;
using harness::underAddressSanitizer;
using harness::underThreadSanitizer;

using Clock = std::chrono::steady_clock;

// The record of the build into public, at the site root.
const char* const recordFile = ".tessel-build-public";

// ---- running tessel --------------------------------------------------------------

// In a child: becomes tessel (opened as program) with args and nothing in
// its environment but the time zone.
[[noreturn]] void execTessel(int program, std::vector<std::string> args) {
  args.insert(args.begin(), "tessel");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  char tz[] = "TZ=UTC0";
  char* envp[] = {tz, nullptr};
  fexecve(program, argv.data(), envp);
  _exit(127);
}

int openTessel() { return open(TESSEL_BINARY, O_RDONLY | O_CLOEXEC); }

// Runs tessel with args in cwd after inChild has run in the child (limits,
// another user, a folder deleted under it).
RunResult runAfter(const std::string& cwd, std::vector<std::string> args, const std::function<void()>& inChild,
                   int timeoutSeconds = 60) {
  RunOptions options;
  options.timeoutSeconds = timeoutSeconds;
  return harness::runFunction(
      [&] {
        // Opened before inChild may switch users: the checkout may be
        // closed to them.
        int program = openTessel();
        if (program < 0 || chdir(cwd.c_str()) != 0) _exit(126);
        inChild();
        execTessel(program, args);
      },
      options);
}

RunResult runIn(const std::string& cwd, std::vector<std::string> args) {
  RunOptions options;
  options.args = std::move(args);
  return harness::runTessel(cwd, options);
}

void limitAddressSpace(rlim_t bytes) {
  struct rlimit as {
    bytes, bytes
  };
  struct rlimit core {
    0, 0
  };
  if (setrlimit(RLIMIT_AS, &as) != 0 || setrlimit(RLIMIT_CORE, &core) != 0) _exit(125);
}

void becomeNobody() {
  if (getuid() != 0) return;
  if (setgroups(0, nullptr) != 0 || setgid(harness::unprivilegedUser.gid) != 0 ||
      setuid(harness::unprivilegedUser.uid) != 0)
    _exit(125);
}

// Waits for pid at most seconds; kills it when it still runs then. The wait
// status, or -1 on a timeout.
int waitBounded(pid_t pid, int seconds, struct rusage* usage = nullptr) {
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int status = 0;
    pid_t done = wait4(pid, &status, WNOHANG, usage);
    if (done == pid) return status;
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, usage);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// tessel left running in cwd, its streams into files of logs (outside the
// tree, so that no walk sees them), the stop signals at their defaults.
struct Started {
  pid_t pid = -1;
  std::string outPath;
  std::string errPath;
  std::string out() const { return slurp(outPath); }
  std::string err() const { return slurp(errPath); }
  static std::string slurp(const std::string& path) {
    std::string text;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
  }
};

Started start(
    const std::string& cwd, std::vector<std::string> args, const TempTree& logs, const std::string& tag,
    const std::function<void()>& inChild = [] {}) {
  Started s;
  s.outPath = logs.path(tag + ".out");
  s.errPath = logs.path(tag + ".err");
  s.pid = fork();
  if (s.pid == 0) {
    int out = open(s.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(s.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int devNull = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || devNull < 0 || dup2(devNull, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(signalNumber, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int program = openTessel();
    if (program < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    inChild();
    execTessel(program, args);
  }
  return s;
}

// Waits (bounded) until done holds.
bool waitUntil(const std::function<bool()>& done, int milliseconds = 10000) {
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether the process sleeps in the kernel (a blocked open or read).
bool sleeping(pid_t pid) {
  std::string stat = Started::slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// What DIR holds, the record left out.
Files published(const TempTree& tree, const std::string& dir = "public") {
  Files files;
  for (const auto& [path, entry] : tree.snapshot())
    if (path.rfind(dir + "/", 0) == 0 && path != dir + "/.tessel-build" && path.rfind(dir + "/.tessel-tmp.", 0) != 0)
      files[path.substr(dir.size() + 1)] = entry;
  return files;
}

std::string leftTemporary(const std::string& root) {
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
    if (it->path().filename().string().rfind(".tessel-tmp.", 0) == 0) return it->path().string();
  return {};
}

std::string summaryLine(const std::string& err) {
  size_t at = err.rfind("tessel: ");
  return at == std::string::npos ? std::string() : err.substr(at);
}

// A build that changes nothing: nothing printed on standard output and a
// summary that counts only pages and files up to date.
void expectNothingToDo(const std::string& root, const std::string& what) {
  RunResult again = runIn(root, {"-o", "public"});
  EXPECT_EQ(again.exitStatus, 0) << what << harness::visible(again.err);
  EXPECT_EQ(again.out, "") << what;
  EXPECT_TRUE(std::regex_search(summaryLine(again.err),
                                std::regex("^tessel: 0 pages built, [0-9]+ up to date, 0 files copied, 0 removed\n$")))
      << what << ": the record does not describe DIR: " << harness::visible(again.err);
}

// ---- the dependency file -----------------------------------------------------------

// What stands at the dependency file's path, and what the run must do there.
struct DepsCase {
  std::string what;
  std::function<void(const TempTree&)> make;  // makes what stands at deps
  std::string deps;                           // the name given to --deps
  std::vector<std::string> mode;              // the mode's own arguments
  std::string err;                            // standard error after the run's own lines, "" for none
  int status;
  std::function<void(const TempTree&)> after;  // checks what stands at deps afterwards
};

const std::string page = "{{tessel @parts/h.html}}\nbody\n";

void makeSite(const TempTree& t) {
  t.file("parts/h.html", "HEAD\n");
  t.file("index.html", page);
}

// A character device in the tree, the same as the system's (made here, so
// that a run that replaces it cannot break the machine's own).
std::function<void(const TempTree&)> deviceLike(const char* name, unsigned minor) {
  return [name, minor](const TempTree& t) {
    if (getuid() == 0) {
      ASSERT_EQ(mknod(t.path(name).c_str(), S_IFCHR | 0666, makedev(1, minor)), 0) << name;
    }
  };
}

std::string deviceName(const char* name) { return getuid() == 0 ? std::string(name) : std::string("/dev/") + name; }

void expectCharDevice(const TempTree& t, const std::string& name) {
  struct stat info {};
  std::string path = name.front() == '/' ? name : t.path(name);
  ASSERT_EQ(lstat(path.c_str(), &info), 0) << name;
  EXPECT_TRUE(S_ISCHR(info.st_mode)) << name << " is no longer a device";
}

std::vector<DepsCase> depsCases() {
  return {
      {"a page",
       [](const TempTree&) {},
       "index.html",
       {},
       "panic: dependency file index.html is the page ./index.html; refusing to overwrite it\n",
       2,
       [](const TempTree& t) { EXPECT_EQ(t.read("index.html"), page); }},
      {"an include",
       [](const TempTree&) {},
       "parts/h.html",
       {},
       "panic: dependency file parts/h.html is the file parts/h.html that ./index.html includes; refusing to "
       "overwrite it\n",
       2,
       [](const TempTree& t) { EXPECT_EQ(t.read("parts/h.html"), "HEAD\n"); }},
      {"a copy of this run",
       [](const TempTree&) {},
       "indexOUT.html",
       {},
       "panic: dependency file indexOUT.html is the copy ./indexOUT.html of ./index.html; refusing to overwrite it\n",
       2,
       [](const TempTree& t) { EXPECT_EQ(t.read("indexOUT.html"), "HEAD\n\nbody\n\n"); }},
      // The build leaves its dependency file out of the site, so the page is
      // known by what it holds.
      {"a page in build mode",
       [](const TempTree&) {},
       "index.html",
       {"-o", "public"},
       "panic: dependency file index.html holds directives, so it is a page; refusing to overwrite it\n",
       2,
       [](const TempTree& t) { EXPECT_EQ(t.read("index.html"), page); }},
      {"an output in build mode",
       [](const TempTree&) {},
       "public/index.html",
       {"-o", "public"},
       "panic: dependency file public/index.html is the copy public/index.html of ./index.html; refusing to "
       "overwrite it\n",
       2,
       [](const TempTree& t) { EXPECT_EQ(t.read("public/index.html"), "HEAD\n\nbody\n\n"); }},
      {"a link to a page",
       [](const TempTree& t) { t.link("rules.d", "index.html"); },
       "rules.d",
       {},
       "panic: dependency file rules.d is the page ./index.html; refusing to overwrite it\n",
       2,
       [](const TempTree& t) { EXPECT_EQ(t.read("index.html"), page); }},
      {"the null device",
       deviceLike("null", 3),
       deviceName("null"),
       {},
       "",
       0,
       [](const TempTree& t) { expectCharDevice(t, deviceName("null")); }},
      {"the full device",
       deviceLike("full", 7),
       deviceName("full"),
       {},
       "panic: write " + deviceName("full") + ": no space left on device\n",
       2,
       [](const TempTree& t) { expectCharDevice(t, deviceName("full")); }},
      {"a folder",
       [](const TempTree& t) { t.dir("rules"); },
       "rules",
       {},
       "panic: open rules: is a directory\n",
       2,
       [](const TempTree& t) { EXPECT_EQ(t.snapshot()["rules"], "dir"); }},
      {"a named pipe without a reader",
       [](const TempTree& t) { t.fifo("rules.d"); },
       "rules.d",
       {},
       "panic: open rules.d: no such device or address\n",
       2,
       [](const TempTree& t) { EXPECT_EQ(t.snapshot()["rules.d"], "fifo"); }},
  };
}

TEST(RobustDeps, TheDependencyFileGetsTheGuardsOfACopy) {
  for (const DepsCase& c : depsCases()) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    makeSite(tree);
    c.make(tree);
    if (testing::Test::HasFatalFailure()) return;
    std::vector<std::string> args = c.mode;
    args.push_back("--deps");
    args.push_back(c.deps);
    RunResult r = runIn(tree.root(), args);
    EXPECT_EQ(r.exitStatus, c.status) << harness::visible(r.err);
    std::string err = harness::afterStartUpLine(r.err);
    // The run's own lines (a build's summary) come first.
    if (!c.mode.empty()) err = err.substr(err.find('\n') + 1);
    EXPECT_EQ(err, c.err);
    c.after(tree);
  }
}

TEST(RobustDeps, ARegularDependencyFileIsReplacedWholeAndAHardLinkOfItIsWrittenInPlace) {
  TempTree tree;
  makeSite(tree);
  tree.file("tessel.d", "old rules\n");
  struct stat before {};
  ASSERT_EQ(stat(tree.path("tessel.d").c_str(), &before), 0);
  RunResult r = runIn(tree.root(), {"--deps", "tessel.d"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(tree.read("tessel.d"), "indexOUT.html: index.html parts/h.html\n\nparts/h.html:\n");
  struct stat after {};
  ASSERT_EQ(stat(tree.path("tessel.d").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced through a temporary";
  EXPECT_EQ(leftTemporary(tree.root()), "");
}

// ---- folders that cannot be listed ------------------------------------------------------

struct UnlistedCase {
  std::string what;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// blog was built once, then made unreadable: its published page stays, and
// the build says why it could not look inside.
TEST(RobustListing, AFolderThatCannotBeListedIsAFailureAndWhatItPublishedStays) {
  const std::vector<UnlistedCase> cases = {
      {"a build", {"-o", "../out"}, "", "panic: open ./blog: permission denied\n", 2},
      {"a build that keeps going",
       {"-k", "-o", "../out"},
       "./index.html\n../out/index.html\n",
       "panic: open ./blog: permission denied\ntessel: 1 page built, 0 up to date, 0 files copied, 0 removed\n",
       2},
      {"a check",
       {"-n", "-o", "../out"},
       "../out/index.html\n",
       "./blog: error: open ./blog: permission denied\ncheck: 1 error, 0 warnings, 1 copy to write\n",
       2},
  };
  for (const UnlistedCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.file("site/index.html", "{{tessel @h.inc}}");
    tree.file("site/h.inc", "H1");
    tree.file("site/blog/post.html", "a post");
    tree.file("site/blog/photo.jpg", "jpeg");
    if (getuid() == 0) {
      ASSERT_EQ(tree.giveTo(harness::unprivilegedUser), "");
    }
    RunResult first = runAfter(tree.path("site"), {"-o", "../out"}, becomeNobody);
    if (first.exitStatus == 125) GTEST_SKIP() << "cannot switch to an unprivileged user";
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    tree.file("site/h.inc", "H2");  // so that the page is built again
    ASSERT_EQ(chmod(tree.path("site/blog").c_str(), 0), 0);
    RunResult r = runAfter(tree.path("site"), c.args, becomeNobody);
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(harness::afterStartUpLine(r.err), c.err);
    EXPECT_EQ(tree.read("out/blog/post.html"), "a post") << "nothing below the folder is pruned";
    EXPECT_EQ(tree.read("out/blog/photo.jpg"), "jpeg");
    ASSERT_EQ(chmod(tree.path("site/blog").c_str(), 0755), 0);
  }
}

// Names below a path longer than the system's limit cannot be reached: the
// build says so instead of leaving them out.
TEST(RobustListing, APathTooLongToReachIsAFailure) {
  TempTree tree;
  tree.file("index.html", "{{tessel @h.inc}}");
  tree.file("h.inc", "H");
  // Made one folder at a time through descriptors: the whole path is
  // longer than any path the system takes.
  const std::string name(200, 'd');
  int fd = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int depth = 0; depth < 24; ++depth) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << std::strerror(errno);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int deep = openat(fd, "deep.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(deep, 0);
  close(deep);
  close(fd);
  RunResult r = runIn(tree.root(), {"-k", "-o", "public"});
  EXPECT_EQ(r.exitStatus, 2) << harness::visible(r.err);
  EXPECT_NE(r.err.find(": file name too long\n"), std::string::npos) << harness::visible(r.err);
  EXPECT_EQ(tree.read("public/index.html"), "H\n") << "the rest is built";
  // The tree's own removal goes by paths: the chain is cut short first.
  std::string top = tree.path(name);
  std::string cut = top;
  for (int depth = 0; depth < 12; ++depth) cut += "/" + name;
  ASSERT_EQ(rename(cut.c_str(), tree.path("rest").c_str()), 0) << std::strerror(errno);
}

// ---- a build killed outright --------------------------------------------------------

// Build 2 rewrites a.html (its part changed), then blocks on b.html's
// Markdown include, a named pipe (read only when b.html is built, as
// Markdown is never searched for directives), and is killed there. The page's source is then
// deleted: the output that build 2 wrote must go, with and without -B.
TEST(RobustKill, AnOutputRewrittenByAKilledBuildIsRemovedOnceItsSourceIsGone) {
  for (bool always : {false, true}) {
    SCOPED_TRACE(always ? "with -B" : "without -B");
    TempTree tree;
    TempTree logs;
    tree.file("a.html", "{{tessel @p.inc}}");
    tree.file("p.inc", "P1");
    tree.file("b.html", "{{tessel --md-to-html @q.md}}");
    tree.file("q.md", "Q");
    tree.file("style.css", "css 1");
    ASSERT_EQ(runIn(tree.root(), {"-o", "public"}).exitStatus, 0);
    tree.file("p.inc", "P2, longer");
    tree.file("style.css", "css 2, longer");
    ASSERT_EQ(unlink(tree.path("q.md").c_str()), 0);
    tree.fifo("q.md");
    Started s = start(tree.root(), {"-o", "public"}, logs, "killed");
    ASSERT_TRUE(waitUntil([&] { return s.out().find("./b.html\n") != std::string::npos && sleeping(s.pid); }))
        << s.out();
    kill(s.pid, SIGKILL);
    waitBounded(s.pid, 10);
    ASSERT_EQ(tree.read("public/a.html"), "P2, longer\n") << "build 2 had rewritten a.html";
    ASSERT_EQ(unlink(tree.path("q.md").c_str()), 0);
    tree.file("q.md", "Q");
    ASSERT_EQ(unlink(tree.path("a.html").c_str()), 0);
    ASSERT_EQ(unlink(tree.path("style.css").c_str()), 0);
    std::vector<std::string> args = {"-o", "public"};
    if (always) args.push_back("-B");
    RunResult r = runIn(tree.root(), args);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_FALSE(tree.exists("public/a.html")) << "an output tessel wrote stays after its source is gone";
    EXPECT_FALSE(tree.exists("public/style.css"));
    EXPECT_EQ(tree.read("public/b.html"), "<p>Q</p>\n\n");
    EXPECT_EQ(leftTemporary(tree.root()), "");
    expectNothingToDo(tree.root(), "after the kill");
  }
}

// ---- the current folder deleted -----------------------------------------------------------

TEST(RobustGone, ABuildWhoseCurrentFolderWasDeletedEndsAtOnce) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-o", "out"}, {"-k", "-o", "out"}, {"-w", "-o", "out"}, {"-n", "-o", "out"}}) {
    SCOPED_TRACE(args.front());
    TempTree tree;
    tree.dir("gone");
    std::string gone = tree.path("gone");
    RunResult r = runAfter(
        gone, args,
        [&] {
          if (rmdir(gone.c_str()) != 0) _exit(124);
          // A bound on a run that would not end; a sanitizer needs more
          // to start, and there the timeout alone bounds it.
          if (!sanitizerReservesAddressSpace) limitAddressSpace(rlim_t{512} << 20);
        },
        20);
    EXPECT_FALSE(r.timedOut) << "the run did not end";
    EXPECT_EQ(r.exitStatus, 2) << harness::visible(r.err);
    EXPECT_EQ(harness::afterStartUpLine(r.err).rfind("panic: ", 0), 0u) << harness::visible(r.err);
  }
}

// The site root removed while tessel watches it: watching ends, with a line;
// also when the root held nothing, so that its removal sets off no event.
TEST(RobustGone, WatchingEndsWhenTheSiteRootIsDeleted) {
  for (bool empty : {false, true})
  for (std::vector<std::string> args : {std::vector<std::string>{"-w"}, {"-w", "-o", "../out"}}) {
    SCOPED_TRACE(std::string(args.size() == 1 ? "default mode" : "build mode") + (empty ? ", empty root" : ""));
    TempTree tree;
    TempTree logs;
    if (empty) {
      tree.dir("site");
    } else {
      tree.file("site/index.html", "{{tessel @h.inc}}");
      tree.file("site/h.inc", "H");
    }
    Started s = start(tree.path("site"), args, logs, "watch");
    ASSERT_TRUE(waitUntil([&] { return s.err().find("watching") != std::string::npos; })) << s.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the watches are set
    std::filesystem::remove_all(tree.path("site"));
    int status = waitBounded(s.pid, 10);
    ASSERT_NE(status, -1) << "still watching a root that is gone: " << s.err();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << s.err();
    EXPECT_NE(s.err().find("gone"), std::string::npos) << s.err();
  }
}

// ---- signals while a read blocks ------------------------------------------------------------

struct BlockedCase {
  std::string what;
  std::vector<std::string> args;
  std::string include;  // what the page includes
  int signalNumber;
  bool byTheSignal;  // ends by the signal itself (else with an exit status)
};

TEST(RobustSignals, AReadThatBlocksCanBeStoppedInEveryMode) {
  const std::vector<BlockedCase> cases = {
      {"a build on a named pipe, SIGINT", {"-o", "public"}, "pipe.inc", SIGINT, true},
      {"a build that keeps going, SIGTERM", {"-k", "-o", "public"}, "pipe.inc", SIGTERM, true},
      {"a build on a device without an end, SIGTERM", {"-o", "public"}, "/dev/urandom", SIGTERM, true},
      {"a build under watch, SIGHUP", {"-w", "-o", "public"}, "pipe.inc", SIGHUP, false},
      {"a watch in the default mode, SIGINT", {"-w"}, "pipe.inc", SIGINT, false},
      {"the default mode, SIGTERM", {}, "pipe.inc", SIGTERM, true},
  };
  for (const BlockedCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    TempTree logs;
    tree.file("index.html", "{{tessel @" + c.include + "}}");
    tree.fifo("pipe.inc");
    // A bound, so that a read without an end cannot take the machine's
    // memory if the signal is lost (a sanitizer needs more to start).
    Started s = start(tree.root(), c.args, logs, "blocked", [] {
      if (!sanitizerReservesAddressSpace) limitAddressSpace(rlim_t{4} << 30);
    });
    // The read blocks (or, on the device, goes on) once the start-up line is out.
    ASSERT_TRUE(waitUntil([&] { return !s.err().empty(); })) << s.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(s.pid, c.signalNumber);
    int status = waitBounded(s.pid, 10);
    ASSERT_NE(status, -1) << "the signal did not end the run: " << s.err();
    if (c.byTheSignal) EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signalNumber) << s.err();
    else EXPECT_TRUE(WIFEXITED(status)) << s.err();
    EXPECT_EQ(leftTemporary(tree.root()), "");
  }
}

// A record that is no regular file, or far too large to be one, is no
// record: the build opens it without waiting, warns, and builds everything.
TEST(RobustRecord, ARecordThatIsNoFileOfASaneSizeGivesAFullBuildWithAWarning) {
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a named pipe" : "a sparse file of 100 GB");
    TempTree tree;
    tree.file("index.html", "{{tessel @h.inc}}");
    tree.file("h.inc", "H");
    ASSERT_EQ(runIn(tree.root(), {"-o", "public"}).exitStatus, 0);
    ASSERT_EQ(unlink(tree.path(recordFile).c_str()), 0);
    if (fifo) {
      tree.fifo(recordFile);
    } else {
      tree.file(recordFile, "tessel build record 1\n");
      ASSERT_EQ(truncate(tree.path(recordFile).c_str(), off_t{100} << 30), 0) << std::strerror(errno);
    }
    RunOptions options;
    options.args = {"-o", "public"};
    options.timeoutSeconds = 20;
    RunResult r = harness::runTessel(tree.root(), options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0) << harness::visible(r.err);
    EXPECT_EQ(r.out, "./index.html\npublic/index.html\n") << "a full build";
    EXPECT_NE(r.err.find("warning"), std::string::npos) << harness::visible(r.err);
    EXPECT_EQ(tree.read("public/index.html"), "H\n");
    expectNothingToDo(tree.root(), "after the record was replaced");
  }
}

// ---- pruning and links --------------------------------------------------------------------

// A folder tessel made in DIR, replaced by a link to a folder elsewhere:
// pruning never walks the link.
TEST(RobustPrune, PruningNeverFollowsALinkOutOfDir) {
  TempTree tree;
  TempTree elsewhere;
  tree.file("index.html", "{{tessel @h.inc}}");
  tree.file("h.inc", "H");
  tree.file("blog/x/photo.jpg", "jpeg");
  ASSERT_EQ(runIn(tree.root(), {"-o", "public"}).exitStatus, 0);
  elsewhere.dir("x");  // empty, as the folder tessel made in DIR was
  ASSERT_EQ(rename(tree.path("public/blog").c_str(), tree.path("moved").c_str()), 0);
  tree.link("public/blog", elsewhere.root());
  std::filesystem::remove_all(tree.path("moved"));
  std::filesystem::remove_all(tree.path("blog"));
  RunResult r = runIn(tree.root(), {"-o", "public"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(elsewhere.snapshot(), (Files{{"x", "dir"}})) << "pruning reached outside DIR";
}

// ---- the record's paths ------------------------------------------------------------------

// The record of a site built once, with one line added or changed by
// edit; the next build must take the whole record for no record and build
// everything (the page is shown as built).
struct RecordPathCase {
  std::string what;
  std::string from;  // a line of the real record
  std::string to;    // what it becomes
};

std::string withLine(const std::string& record, const std::string& from, const std::string& to) {
  size_t at = record.find(from);
  if (at == std::string::npos) return {};
  return record.substr(0, at) + to + record.substr(at + from.size());
}

TEST(RobustRecord, APathThatCouldLeaveDirOrHoldsANulMakesTheWholeRecordNoRecord) {
  const std::vector<RecordPathCase> cases = {
      {"a NUL in an input path", " input h.inc ", " input h.inc%00x "},
      {"a NUL in an output path", "copy z.css ", "copy z.css%00x "},
      {"a NUL in a folder", "folder blog\n", "folder blog%00x\n"},
      {"a NUL in a plain page", "plain ./blog/plain.html ", "plain ./blog/plain.html%00 "},
      {"an empty segment", "copy z.css ", "copy blog//z.css "},
      {"a dot segment", "folder blog\n", "folder blog/.\n"},
      {"a dot-dot segment", "folder blog\n", "folder blog/../blog\n"},
      {"a leading slash", "folder blog\n", "folder /blog\n"},
      {"a plain page that climbs out", "plain ./blog/plain.html ", "plain ./../blog/plain.html "},
  };
  for (const RecordPathCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.file("index.html", "{{tessel @h.inc}}");
    tree.file("h.inc", "H");
    tree.file("blog/plain.html", "no directive");
    tree.file("z.css", "css");
    ASSERT_EQ(runIn(tree.root(), {"-o", "public"}).exitStatus, 0);
    std::string record = tree.read(recordFile);
    std::string edited = withLine(record, c.from, c.to);
    ASSERT_NE(edited, "") << "no line " << c.from << " in\n" << record;
    tree.file(recordFile, edited);
    RunResult r = runIn(tree.root(), {"-o", "public"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "./index.html\npublic/index.html\n") << "the record was used";
    EXPECT_EQ(tree.read("public/z.css"), "css");
    EXPECT_EQ(tree.read("public/blog/plain.html"), "no directive");
  }
}

// An entry whose path holds an encoded NUL names, for the system, the file
// before the NUL: the build kept that file and must not remove it.
TEST(RobustRecord, AnEncodedNulNeverLeadsPruningToAFileTheBuildKept) {
  TempTree tree;
  tree.file("index.html", "{{tessel @h.inc}}");
  tree.file("h.inc", "H");
  tree.file("a", "asset");
  ASSERT_EQ(runIn(tree.root(), {"-o", "public"}).exitStatus, 0);
  std::string record = tree.read(recordFile);
  size_t copy = record.find("copy a ");
  ASSERT_NE(copy, std::string::npos) << record;
  size_t input = record.find('\n', copy) + 1;
  size_t next = record.find('\n', input) + 1;
  std::string entry = record.substr(copy, next - copy);
  std::string forged = "copy a%00b " + entry.substr(7);
  std::string edited = record.substr(0, next) + forged + record.substr(next);
  size_t end = edited.rfind("end ");
  size_t lines = static_cast<size_t>(std::count(edited.begin(), edited.begin() + static_cast<long>(end), '\n'));
  edited = edited.substr(0, end) + "end " + std::to_string(lines) + "\n";
  tree.file(recordFile, edited);
  RunResult r = runIn(tree.root(), {"-o", "public"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(tree.read("public/a"), "asset") << "pruning removed a file the build kept";
}

// ---- a part that cannot be read -------------------------------------------------------------

TEST(RobustParts, APartWhoseReadFailsUnderKeepGoingIsNeverPublished) {
  if (sanitizerReservesAddressSpace) GTEST_SKIP() << "the sanitizer reserves more address space than the limit";
  TempTree tree;
  tree.file("index.html", "{{tessel @big.part}}");
  tree.file("big.part", "");
  ASSERT_EQ(truncate(tree.path("big.part").c_str(), off_t{96} << 20), 0);
  RunResult r = runAfter(tree.root(), {"-k", "-o", "public"}, [] { limitAddressSpace(rlim_t{64} << 20); });
  EXPECT_EQ(r.exitStatus, 2) << harness::visible(r.err);
  EXPECT_NE(r.err.find("panic: read big.part: cannot allocate memory\n"), std::string::npos) << harness::visible(r.err);
  EXPECT_FALSE(tree.exists("public/big.part")) << "a part was published";
  EXPECT_FALSE(tree.exists("public/index.html"));
}

// ---- an output folder that is a source folder ---------------------------------------------

TEST(RobustOutput, AnOutputFolderThatHoldsPagesWithDirectivesIsRefused) {
  TempTree tree;
  tree.file("index.html", "{{tessel @h.inc}}\nroot");
  tree.file("h.inc", "H");
  tree.file("blog/index.html", "{{tessel @h.inc}}\nblog's own page");
  tree.file("blog/post.md", "# a post");
  Files before = tree.snapshot();
  RunResult r = runIn(tree.root(), {"-o", "blog"});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(harness::afterStartUpLine(r.err),
            "panic: refusing to build into \"blog\": it holds pages with directives (blog/index.html) and no record "
            "of an earlier build, so it looks like a source folder\n"
            "hint: choose another output folder, as in tessel -o public\n");
  EXPECT_EQ(tree.snapshot(), before) << "something was written";
  RunResult check = runIn(tree.root(), {"-n", "-o", "blog"});
  EXPECT_EQ(check.exitStatus, 2);
  EXPECT_NE(check.err.find("blog: error: refusing to build into \"blog\""), std::string::npos) << check.err;
  // A folder that an earlier build made is built into as before.
  ASSERT_EQ(runIn(tree.root(), {"-o", "public"}).exitStatus, 0);
  RunResult again = runIn(tree.root(), {"-o", "public"});
  EXPECT_EQ(again.exitStatus, 0) << again.err;
}

// ---- two builds at once -----------------------------------------------------------------

TEST(RobustLock, TwoBuildsAtOnceLeaveDirAsOneCleanBuildWouldAndTheRecordTrue) {
  auto makeTree = [](const TempTree& t) {
    for (int i = 0; i < 40; ++i) {
      std::string n = std::to_string(i);
      t.file("p" + n + ".html", "{{tessel @parts/h.inc}}\npage " + n);
      t.file("assets/a" + n + ".css", "asset " + n);
    }
    t.file("parts/h.inc", "HEADER");
  };
  TempTree clean;
  makeTree(clean);
  ASSERT_EQ(runIn(clean.root(), {"-o", "public"}).exitStatus, 0);
  const Files expected = published(clean);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    TempTree tree;
    TempTree logs;
    makeTree(tree);
    Started one = start(tree.root(), {"-o", "public"}, logs, "one");
    Started two = start(tree.root(), {"-o", "public"}, logs, "two");
    int first = waitBounded(one.pid, 60);
    int second = waitBounded(two.pid, 60);
    EXPECT_TRUE(WIFEXITED(first) && WEXITSTATUS(first) == 0) << one.err();
    EXPECT_TRUE(WIFEXITED(second) && WEXITSTATUS(second) == 0) << two.err();
    EXPECT_EQ(published(tree), expected);
    EXPECT_EQ(leftTemporary(tree.root()), "");
    expectNothingToDo(tree.root(), "after two builds at once");
    if (HasFailure()) return;
  }
}

// ---- memory ----------------------------------------------------------------------------

// The peak memory of a run, in KiB, from the kernel's accounting of the child.
long peakKib(const std::string& cwd, std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    int devNull = open("/dev/null", O_RDWR);
    int program = openTessel();
    if (devNull < 0 || program < 0 || dup2(devNull, 1) < 0 || dup2(devNull, 2) < 0 || chdir(cwd.c_str()) != 0)
      _exit(126);
    execTessel(program, args);
  }
  struct rusage usage {};
  int status = waitBounded(pid, 120, &usage);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "status " << status;
  return usage.ru_maxrss;
}

// --check reads what a run reads and keeps no more than a run keeps, beside
// one conversion of a Markdown include: compared on a 200 MB page of short
// lines, with and without a directive.
TEST(RobustMemory, CheckStaysWithinTheMemoryOfARun) {
  // Under ThreadSanitizer a 64 MB page's peaks came to fifteen times its
  // size, a check's a third above a run's one time and within the margin
  // the next.
  if (underAddressSanitizer || underThreadSanitizer)
    GTEST_SKIP() << "the sanitizer's shadow memory makes peaks incomparable";
  for (bool directive : {false, true}) {
    SCOPED_TRACE(directive ? "a page with a directive" : "a page without one");
    TempTree tree;
    std::string text = directive ? "{{tessel @h.inc}}\n" : "";
    text.reserve(200u << 20);
    while (text.size() < (200u << 20)) text += "<p>x</p>\n";
    tree.file("index.html", text);
    std::string().swap(text);
    tree.file("h.inc", "H");
    long run = peakKib(tree.root(), {});
    long check = peakKib(tree.root(), {"-n"});
    EXPECT_LE(check, run + run / 4 + 16384) << "run " << run << " KiB, check " << check << " KiB";
  }
}

struct OutOfMemoryCase {
  std::string what;
  std::vector<std::string> args;
  std::function<void(const TempTree&)> make;
  rlim_t limit;
};

// A run that runs out of memory names the file it was reading or
// converting, in every mode, instead of a line that names none.
TEST(RobustMemory, EveryOutOfMemoryLineNamesTheFile) {
  if (sanitizerReservesAddressSpace) GTEST_SKIP() << "the sanitizer reserves more address space than the limit";
  auto bigIncludes = [](const TempTree& t) {
    t.file("index.html", "{{tessel @big.inc}}\n{{tessel @big.inc}}\n");
    t.file("big.inc", std::string(64u << 20, 'x'));
  };
  auto bigMarkdown = [](const TempTree& t) {
    t.file("index.html", "{{tessel --md-to-html @m.md}}\n");
    std::string md;
    while (md.size() < (64u << 20)) md += "* item *x*\n";
    t.file("m.md", md);
  };
  const std::vector<OutOfMemoryCase> cases = {
      {"a build of a page larger than memory", {"-o", "public"}, bigIncludes, rlim_t{150} << 20},
      {"a check of a Markdown include", {"-n"}, bigMarkdown, rlim_t{160} << 20},
      {"a build of a Markdown include", {"-o", "public"}, bigMarkdown, rlim_t{160} << 20},
      {"a check of a build", {"-n", "-o", "public"}, bigMarkdown, rlim_t{160} << 20},
  };
  for (const OutOfMemoryCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    c.make(tree);
    const rlim_t limit = c.limit;
    RunResult r = runAfter(tree.root(), c.args, [limit] { limitAddressSpace(limit); });
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err.find("tessel: cannot allocate memory"), std::string::npos) << harness::visible(r.err);
    if (r.exitStatus == 2) {
      EXPECT_TRUE(
          std::regex_search(r.err, std::regex("(panic: |error: )(read|convert|expand) [^ ]+: cannot allocate memory")))
          << harness::visible(r.err);
    }
  }
}

}  // namespace
