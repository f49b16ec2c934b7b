// The built tessel tried the way a reliability engineer would: killed while
// it writes a 200 MB copy, read by another process while it regenerates a
// page, run on a full device, under a file-size limit and an address-space
// limit, against a lease held by another process, with copy paths that lead
// to its own sources and a process that swaps them while it runs, and as a
// user who may not replace a copy. Each case checks that no good copy and no
// source is ever lost: a copy is either the old one or the new one, whole,
// no temporary is left behind, and every failure ends through the fatal
// line and exit status 2.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <unistd.h>

#include "harness.h"

namespace {

using harness::expandedLines;
using harness::expectRun;
using harness::expectTree;
using harness::Files;
using harness::RunOptions;
using harness::RunResult;
using harness::TempTree;
using harness::visible;

using harness::sanitizerReservesAddressSpace;

constexpr std::string_view temporaryPrefix = ".tessel-tmp.";

// ---- small helpers ------------------------------------------------------------

// Lines that all differ, so that a lost or repeated piece shows.
std::string distinctLines(size_t size, std::string_view tag) {
  std::string text;
  text.reserve(size + 64);
  for (unsigned line = 0; text.size() < size; ++line) {
    text += tag;
    text += ' ';
    text += std::to_string(line);
    text += '\n';
  }
  text.resize(size);
  return text;
}

struct stat statOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path << ": " << std::strerror(errno);
  return info;
}

// The mode a new file gets from the process's file-creation mask.
mode_t lessUmask(mode_t mode) {
  mode_t mask = umask(022);
  umask(mask);
  return mode & ~mask;
}

// The first temporary found anywhere in the tree, or nothing. Names only:
// the tree may hold files far too large to read.
std::string leftTemporary(const TempTree& tree) {
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(tree.root(), ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    std::string name = it->path().filename().string();
    if (name.rfind(temporaryPrefix, 0) == 0) return it->path().string();
  }
  return {};
}

// Runs tessel in the tree after inChild has run in the child process (as
// root, before the exec): for limits, another user, a mount namespace.
// The tree is entered before inChild, which may switch to a user who could
// not reach it; the program is the copy that every user may start.
RunResult runTesselAfter(const TempTree& tree, const std::function<void()>& inChild, int timeoutSeconds = 60) {
  RunOptions options;
  options.timeoutSeconds = timeoutSeconds;
  const std::string& program = harness::tesselForAnyUser();
  return harness::runFunction(
      [&] {
        if (chdir(tree.root().c_str()) != 0) _exit(126);
        inChild();
        char name[] = "tessel";
        char* argv[] = {name, nullptr};
        char tz[] = "TZ=UTC0";
        char* envp[] = {tz, nullptr};
        execve(program.c_str(), argv, envp);
        _exit(127);
      },
      options);
}

// A child that becomes user and group 65534, which permission bits bind.
void becomeNobody() {
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
}

// tessel started in cwd and left running, its streams on /dev/null, with the
// signals the test sends at their default effect whatever the test inherited.
pid_t startTessel(const std::string& cwd) {
  pid_t pid = harness::forkChild();
  if (pid == 0) {
    int devNull = open("/dev/null", O_RDWR);
    if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(devNull, 1) < 0 || dup2(devNull, 2) < 0) _exit(126);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    char name[] = "tessel";
    char* argv[] = {name, nullptr};
    char tz[] = "TZ=UTC0";
    char* envp[] = {tz, nullptr};
    execve(TESSEL_BINARY, argv, envp);
    _exit(127);
  }
  return pid;
}

// Waits for pid at most seconds; kills it when it is still running then.
// Returns the wait status, or -1 on a timeout.
int waitBounded(pid_t pid, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ---- replacing a copy ---------------------------------------------------------

// index.html includes b.inc, whose text is "new"; build adds what stands
// where the copy goes. Afterwards target holds "new\n", is the file it was
// (written in place) or a new one (replaced), and has these bits and owner.
constexpr uid_t runner = static_cast<uid_t>(-1);  // the user that runs the tests

struct ReplaceCase {
  const char* what;
  std::function<void(const TempTree&)> build;
  std::string target;
  bool inPlace;
  mode_t mode;
  uid_t owner = runner;
  std::function<void(const TempTree&)> alsoCheck = [](const TempTree&) {};
};

TEST(NothingLostReplace, ACopyIsReplacedWholeOrWhereARenameCannotServeWrittenInPlace) {
  const std::vector<ReplaceCase> cases = {
      {"an old copy is replaced by a new file with its permission bits",
       [](const TempTree& t) {
         t.file("indexOUT.html", "a much longer old copy that must not survive in any part\n");
         chmod(t.path("indexOUT.html").c_str(), 0600);
       },
       "indexOUT.html", false, 0600},
      {"a copy with a second name (a hard-link snapshot) is written in place, both names see it",
       [](const TempTree& t) {
         t.file("indexOUT.html", "old\n");
         chmod(t.path("indexOUT.html").c_str(), 0644);
         t.dir("snap");
         ASSERT_EQ(link(t.path("indexOUT.html").c_str(), t.path("snap/indexOUT.html").c_str()), 0);
       },
       "indexOUT.html", true, 0644, runner,
       [](const TempTree& t) {
         EXPECT_EQ(t.read("snap/indexOUT.html"), "new\n");
         EXPECT_EQ(statOf(t.path("snap/indexOUT.html")).st_ino, statOf(t.path("indexOUT.html")).st_ino);
       }},
      {"a link at the copy path: the file at the end of the chain is replaced, the links stay",
       [](const TempTree& t) {
         t.file("out/real.html", "old\n");
         chmod(t.path("out/real.html").c_str(), 0604);
         t.link("out/step.html", "real.html");
         t.link("indexOUT.html", "out/step.html");
       },
       "out/real.html", false, 0604, runner,
       [](const TempTree& t) {
         EXPECT_EQ(t.snapshot()["indexOUT.html"], "link:out/step.html");
         EXPECT_EQ(t.snapshot()["out/step.html"], "link:real.html");
       }},
      {"a dangling link at the copy path creates the file it names",
       [](const TempTree& t) {
         t.dir("out");
         t.link("indexOUT.html", "out/real.html");
       },
       "out/real.html", false, lessUmask(0644), runner,
       [](const TempTree& t) { EXPECT_EQ(t.snapshot()["indexOUT.html"], "link:out/real.html"); }},
      {"a leftover temporary of a killed run is removed",
       [](const TempTree& t) {
         t.file("indexOUT.html", "old\n");
         chmod(t.path("indexOUT.html").c_str(), 0664);
         t.file(std::string(temporaryPrefix) + "indexOUT.html", "half of a copy from a run that was kill");
       },
       "indexOUT.html", false, 0664},
      // Last: run by a user other than root, it skips the test after every
      // other row has run.
      {"an old copy owned by another user and group keeps them",
       [](const TempTree& t) {
         t.file("indexOUT.html", "old\n");
         chmod(t.path("indexOUT.html").c_str(), 0640);
         if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
         ASSERT_EQ(chown(t.path("indexOUT.html").c_str(), 1234, 4321), 0) << std::strerror(errno);
       },
       "indexOUT.html", false, 0640, 1234,
       [](const TempTree& t) { EXPECT_EQ(statOf(t.path("indexOUT.html")).st_gid, 4321u); }},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.file("index.html", "{{tessel @b.inc}}");
    tree.file("b.inc", "new");
    c.build(tree);
    if (HasFatalFailure() || IsSkipped()) return;
    struct stat old {};
    const ino_t before = lstat(tree.path(c.target).c_str(), &old) == 0 ? old.st_ino : 0;
    RunResult r = harness::runTessel(tree.root());
    expectRun(r, expandedLines({"./index.html"}), "", 0);
    EXPECT_EQ(tree.read(c.target), "new\n");
    struct stat after = statOf(tree.path(c.target));
    EXPECT_EQ(after.st_ino == before, c.inPlace) << "inode " << before << " before, " << after.st_ino << " after";
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_uid, c.owner == runner ? geteuid() : c.owner);
    EXPECT_EQ(leftTemporary(tree), "");
    c.alsoCheck(tree);
  }
}

TEST(NothingLostReplace, ADeviceThatIsFullStillFailsTheWriteAsBefore) {
  TempTree tree;
  tree.file("index.html", "{{tessel @b.inc}}");
  tree.file("b.inc", "new");
  tree.link("indexOUT.html", "/dev/full");
  Files before = tree.snapshot();
  RunResult r = harness::runTessel(tree.root());
  expectRun(r, "./index.html\n", "panic: write ./indexOUT.html: no space left on device\n", 2);
  expectTree(tree, before, {});
}

// Permission bits bind only a user other than root: these rows run tessel
// as user 65534 in a tree that user may read.
struct UserCase {
  const char* what;
  std::function<void(const TempTree&)> build;
  std::string out;
  std::string err;
  int status;
  bool inPlace;  // for a run that succeeds: the copy is the same file as before
};

TEST(NothingLostReplace, AsAnotherUserTheOpenErrorsStayAndACopyThatCannotBeRenamedIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run tessel as another user";
  const std::vector<UserCase> cases = {
      {"an existing copy that is not writable",
       [](const TempTree& t) {
         t.file("site/indexOUT.html", "old\n");
         chmod(t.path("site/indexOUT.html").c_str(), 0444);
       },
       "./site/index.html\n", "panic: open ./site/indexOUT.html: permission denied\n", 2, false},
      {"a folder that does not allow creating the copy", [](const TempTree&) {}, "./site/index.html\n",
       "panic: open ./site/indexOUT.html: permission denied\n", 2, false},
      {"a folder where no temporary can be made, with a copy anyone may write",
       [](const TempTree& t) {
         t.file("site/indexOUT.html", "a longer old copy\n");
         chmod(t.path("site/indexOUT.html").c_str(), 0666);
       },
       expandedLines({"./site/index.html"}), "", 0, true},
      {"a copy owned by another user that tessel cannot give back",
       [](const TempTree& t) {
         chmod(t.path("site").c_str(), 0777);
         t.file("site/indexOUT.html", "a longer old copy\n");
         chmod(t.path("site/indexOUT.html").c_str(), 0666);
       },
       expandedLines({"./site/index.html"}), "", 0, true},
  };
  for (const UserCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.file("site/index.html", "{{tessel @b.inc}}");
    tree.file("b.inc", "new");
    // Readable by the other user whatever the test's file-creation mask.
    chmod(tree.path("site/index.html").c_str(), 0644);
    chmod(tree.path("b.inc").c_str(), 0644);
    chmod(tree.root().c_str(), 0755);
    chmod(tree.path("site").c_str(), 0555);
    c.build(tree);
    Files before = tree.snapshot();
    struct stat old {};
    bool hadCopy = lstat(tree.path("site/indexOUT.html").c_str(), &old) == 0;
    RunResult r = runTesselAfter(tree, becomeNobody);
    expectRun(r, c.out, c.err, c.status);
    if (c.status != 0) {
      expectTree(tree, before, {});
      continue;
    }
    EXPECT_EQ(tree.read("site/indexOUT.html"), "new\n");
    struct stat now = statOf(tree.path("site/indexOUT.html"));
    ASSERT_TRUE(hadCopy);
    EXPECT_EQ(now.st_ino == old.st_ino, c.inPlace);
    EXPECT_EQ(now.st_uid, old.st_uid);
    EXPECT_EQ(now.st_mode & 07777, old.st_mode & 07777);
    EXPECT_EQ(leftTemporary(tree), "");
  }
}

// ---- copies that lead to sources ------------------------------------------------

struct GuardCase {
  const char* what;
  std::function<void(const TempTree&)> build;
  std::string err;
};

TEST(NothingLostGuard, ACopyPathThatLeadsToThePageOrOneOfItsIncludesEndsTheRunUnwritten) {
  const std::string page = "./index.html";
  auto isInclude = [](const std::string& include) {
    return "panic: expanded copy ./indexOUT.html is the file " + include +
           " that ./index.html includes; refusing to overwrite it\n";
  };
  const std::string isPage =
      "panic: expanded copy ./indexOUT.html is the source file ./index.html itself; refusing to overwrite it\n";
  const std::vector<GuardCase> cases = {
      {"a link to an include", [](const TempTree& t) { t.link("indexOUT.html", "parts/header.html"); },
       isInclude("parts/header.html")},
      {"a link to a Markdown include", [](const TempTree& t) { t.link("indexOUT.html", "parts/news.md"); },
       isInclude("parts/news.md")},
      {"a second name of an include",
       [](const TempTree& t) {
         ASSERT_EQ(link(t.path("parts/header.html").c_str(), t.path("indexOUT.html").c_str()), 0);
       },
       isInclude("parts/header.html")},
      {"a chain of links through a folder link to an include",
       [](const TempTree& t) {
         t.link("p", "parts");
         t.link("step", "p/header.html");
         t.link("indexOUT.html", "step");
       },
       isInclude("parts/header.html")},
      {"a chain of two links to the page",
       [](const TempTree& t) {
         t.link("step", "index.html");
         t.link("indexOUT.html", "step");
       },
       isPage},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.file("index.html", "<body>\n{{tessel @parts/header.html}}\n{{tessel --md-to-html @parts/news.md}}\n");
    tree.file("parts/header.html", "<h1>head</h1>\n");
    tree.file("parts/news.md", "# News\n");
    c.build(tree);
    if (HasFatalFailure()) return;
    Files before = tree.snapshot();
    RunResult r = harness::runTessel(tree.root());
    expectRun(r, "./index.html\n", c.err, 2);
    expectTree(tree, before, {});
  }
}

// While tessel runs again and again, another process swaps the copy path
// between a plain file and links to the page and to an include, each swap a
// rename, so the name always stands. Every run either writes the copy or
// refuses; the page and the include never change.
TEST(NothingLostGuard, ACopyPathSwappedBetweenAFileAndLinksToSourcesNeverReachesASource) {
  TempTree tree;
  const std::string pageText = "<body>\n{{tessel @parts/header.html}}\n</body>\n";
  const std::string headerText = "<h1>head</h1>\n";
  tree.file("index.html", pageText);
  tree.file("parts/header.html", headerText);
  tree.file("indexOUT.html", "old\n");
  const std::string copy = tree.path("indexOUT.html");
  const std::string swap = tree.path("swap.tmp");
  pid_t swapper = harness::forkChild();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (unsigned i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
      // Made anew each time, never opened through a link: the swapper
      // itself must not touch a source.
      unlink(swap.c_str());
      if (i % 3 == 0) {
        int fd = open(swap.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
        if (fd < 0) continue;
        close(fd);
      } else if (symlink(i % 3 == 1 ? "index.html" : "parts/header.html", swap.c_str()) != 0) {
        continue;
      }
      rename(swap.c_str(), copy.c_str());
    }
    _exit(0);
  }
  const std::string refusedPage =
      "panic: expanded copy ./indexOUT.html is the source file ./index.html itself; refusing to overwrite it\n";
  const std::string refusedInclude =
      "panic: expanded copy ./indexOUT.html is the file parts/header.html that ./index.html includes; refusing to "
      "overwrite it\n";
  int written = 0, refused = 0;
  for (int run = 0; run < 150; ++run) {
    RunResult r = harness::runTessel(tree.root());
    ASSERT_FALSE(r.timedOut);
    std::string err = harness::afterStartUpLine(r.err);
    if (r.exitStatus == 0) {
      ++written;
      // The copy path is a candidate too: listed while it was a link to
      // the page, it is expanded like one.
      const std::string out = expandedLines({"./index.html"});
      EXPECT_TRUE(r.out == out || r.out == out + expandedLines({"./indexOUT.html"})) << visible(r.out);
      EXPECT_EQ(err, "");
    } else {
      ++refused;
      EXPECT_EQ(r.exitStatus, 2) << visible(r.err);
      EXPECT_EQ(r.out, "./index.html\n");
      EXPECT_TRUE(err == refusedPage || err == refusedInclude) << visible(err);
    }
    ASSERT_EQ(tree.read("index.html"), pageText) << "the page changed in run " << run;
    ASSERT_EQ(tree.read("parts/header.html"), headerText) << "the include changed in run " << run;
  }
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);
  std::printf("150 runs: %d wrote the copy, %d refused\n", written, refused);
  EXPECT_EQ(tree.read("index.html"), pageText);
  EXPECT_EQ(tree.read("parts/header.html"), headerText);
}

// ---- interruptions ----------------------------------------------------------------

// The page includes a 200 MB part, so the copy takes long enough to write
// that a signal sent when its temporary appears lands during the write. A
// run that happens to finish first is fine too: the copy is then the new
// one, whole. SIGKILL cannot be caught, so its leftover must be removed by
// the next run.
struct KillCase {
  const char* what;
  int signalNumber;
};

TEST(NothingLostInterrupted, AKilledRunLeavesTheOldCopyOrTheNewOneWholeAndNoTemporary) {
  const size_t size = 200u << 20;
  const std::string big = distinctLines(size, "a line of the 200 MB part");
  const std::string newCopy = big + "\n";
  const std::string oldCopy = distinctLines(1u << 20, "the old copy");
  const std::vector<KillCase> cases = {
      {"SIGTERM", SIGTERM},
      {"SIGINT", SIGINT},
      {"SIGKILL", SIGKILL},
  };
  TempTree tree;
  tree.file("big.part", big);
  tree.file("index.html", "{{tessel @big.part}}");
  const std::string temporary = tree.path(std::string(temporaryPrefix) + "indexOUT.html");
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.what);
    tree.file("indexOUT.html", oldCopy);
    const struct stat old = statOf(tree.path("indexOUT.html"));
    pid_t pid = startTessel(tree.root());
    ASSERT_GT(pid, 0);
    // Polled, not timed: on a loaded machine the write may begin late. It
    // shows as the temporary, or as the copy itself changing.
    auto writing = [&] {
      struct stat info {};
      if (lstat(temporary.c_str(), &info) == 0) return true;
      if (lstat(tree.path("indexOUT.html").c_str(), &info) != 0) return true;
      return info.st_ino != old.st_ino || info.st_size != old.st_size || info.st_mtim.tv_nsec != old.st_mtim.tv_nsec ||
             info.st_mtim.tv_sec != old.st_mtim.tv_sec;
    };
    bool sent = false;
    bool ended = false;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      if (writing()) {
        kill(pid, c.signalNumber);
        sent = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!ended) status = waitBounded(pid, 60);
    ASSERT_NE(status, -1) << "tessel did not end";
    const bool killed = WIFSIGNALED(status);
    if (killed) {
      EXPECT_EQ(WTERMSIG(status), c.signalNumber);
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::printf("%s: %s\n", c.what,
                killed ? "killed while the copy was written"
                : sent ? "finished before the signal landed"
                       : "finished before its write was seen");
    std::string copy = tree.read("indexOUT.html");
    EXPECT_TRUE(copy == oldCopy || copy == newCopy) << "the copy is neither old nor new: " << copy.size() << " bytes";
    if (c.signalNumber != SIGKILL) {
      EXPECT_EQ(leftTemporary(tree), "");
      continue;
    }
    // Whatever SIGKILL left is removed when the next run writes the copy.
    RunOptions options;
    options.timeoutSeconds = 100;
    RunResult again = harness::runTessel(tree.root(), options);
    expectRun(again, expandedLines({"./index.html"}), "", 0);
    EXPECT_EQ(leftTemporary(tree), "");
    copy = tree.read("indexOUT.html");
    EXPECT_TRUE(copy == newCopy) << "the copy after the next run has " << copy.size() << " bytes";
  }
}

// Another process reads the copy over and over, as a web server serving the
// folder would, while tessel regenerates it: it must never see a missing,
// empty or partial page.
TEST(NothingLostReaders, AReaderNeverSeesAShortPageWhileTheCopyIsRegenerated) {
  TempTree tree;
  const std::string part = distinctLines(256u << 10, "part");
  tree.file("part.inc", part);
  tree.file("index.html", "<html>\n{{tessel @part.inc}}\n</html>");
  const std::string expected = "<html>\n" + part + "\n</html>\n";
  tree.file("indexOUT.html", expected);
  const std::string copy = tree.path("indexOUT.html");
  const std::string stop = tree.path("stop");
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t reader = harness::forkChild();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    close(report[0]);
    unsigned long reads = 0, missing = 0, short_ = 0;
    std::string buffer(expected.size() + 4096, '\0');
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat info {};
    while (stat(stop.c_str(), &info) != 0 && std::chrono::steady_clock::now() < deadline) {
      int fd = open(copy.c_str(), O_RDONLY);
      if (fd < 0) {
        ++missing;
        continue;
      }
      size_t length = 0;
      for (ssize_t n; (n = read(fd, buffer.data() + length, buffer.size() - length)) > 0;)
        length += static_cast<size_t>(n);
      close(fd);
      ++reads;
      if (length != expected.size() || buffer.compare(0, length, expected) != 0) ++short_;
    }
    std::string line = std::to_string(reads) + " " + std::to_string(missing) + " " + std::to_string(short_);
    ssize_t ignored = write(report[1], line.data(), line.size());
    (void)ignored;
    _exit(0);
  }
  close(report[1]);
  for (int run = 0; run < 200; ++run) {
    RunResult r = harness::runTessel(tree.root());
    ASSERT_EQ(r.exitStatus, 0) << visible(r.err);
  }
  tree.file("stop", "");
  char buffer[128] = {};
  ssize_t n = read(report[0], buffer, sizeof buffer - 1);
  close(report[0]);
  ASSERT_NE(waitBounded(reader, 60), -1);
  ASSERT_GT(n, 0);
  unsigned long reads = 0, missing = 0, short_ = 0;
  ASSERT_EQ(std::sscanf(buffer, "%lu %lu %lu", &reads, &missing, &short_), 3) << buffer;
  std::printf("200 regenerations: %lu whole reads\n", reads);
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(missing, 0u) << "reads that found no copy";
  EXPECT_EQ(short_, 0u) << "reads that found an empty or partial copy, of " << reads;
}

// ---- limits ------------------------------------------------------------------------

// A good old copy on a 1 MiB file system, a new copy that does not fit: the
// write fails as before, and the old copy is kept byte for byte. The mount
// lives in a mount namespace of the child's own, so the child checks the
// result itself and prints what it found.
TEST(NothingLostLimits, OnAFullDeviceTheWriteFailsAndTheOldCopyIsKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  TempTree tree;
  tree.file("big.part", distinctLines(1536u << 10, "a line of the part that does not fit"));
  tree.dir("site");
  const std::string oldCopy = distinctLines(600u << 10, "a line of the good old copy");
  RunResult r = harness::runFunction([&] {
    auto fail = [](const char* what) {
      std::printf("setup %s: %s\n", what, std::strerror(errno));
      std::fflush(stdout);
      _exit(0);
    };
    if (unshare(CLONE_NEWNS) != 0) fail("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount private");
    if (mount("tmpfs", tree.path("site").c_str(), "tmpfs", 0, "size=1m") != 0) fail("mount tmpfs");
    tree.file("site/index.html", "{{tessel @big.part}}");
    tree.file("site/indexOUT.html", oldCopy);
    pid_t pid = harness::forkChild();
    if (pid == 0) {
      int out = open(tree.path("run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(tree.path("run.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(tree.root().c_str()) != 0) _exit(126);
      char name[] = "tessel";
      char* argv[] = {name, nullptr};
      char tz[] = "TZ=UTC0";
      char* envp[] = {tz, nullptr};
      execve(TESSEL_BINARY, argv, envp);
      _exit(127);
    }
    int status = waitBounded(pid, 60);
    bool kept = tree.read("site/indexOUT.html") == oldCopy;
    std::printf("status %d, old copy %s, %s\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, kept ? "kept" : "lost",
                leftTemporary(tree).empty() ? "no temporary" : "a temporary left");
    std::fflush(stdout);
  });
  if (r.out.rfind("setup ", 0) == 0) GTEST_SKIP() << "cannot mount a small file system here: " << r.out;
  EXPECT_EQ(r.out, "status 2, old copy kept, no temporary\n");
  EXPECT_EQ(tree.read("run.out"), "./site/index.html\n");
  EXPECT_EQ(harness::afterStartUpLine(tree.read("run.err")),
            "panic: write ./site/indexOUT.html: no space left on device\n");
}

// Under a file-size limit the write fails through the write row: an old copy
// is kept byte for byte, and a copy that did not exist before is not left
// behind at all, neither partial nor empty.
TEST(NothingLostLimits, AFileSizeLimitFailsTheWriteThroughTheWriteRowAndLosesNothing) {
  struct SizeCase {
    const char* what;
    bool oldCopy;
    size_t partSize;
    rlim_t limit;
  };
  const SizeCase cases[] = {
      {"an old copy is kept", true, 2u << 20, 1000000},
      {"a new copy is not left behind", false, 20000, 10000},
  };
  for (const SizeCase& c : cases) {
    TempTree tree;
    tree.file("big.part", distinctLines(c.partSize, "a line of a part larger than the limit"));
    tree.file("index.html", "{{tessel @big.part}}");
    if (c.oldCopy) tree.file("indexOUT.html", "the good old copy\n");
    Files before = tree.snapshot();
    const rlim_t limit = c.limit;
    RunResult r = runTesselAfter(tree, [limit] {
      struct rlimit size {
        limit, limit
      };
      if (setrlimit(RLIMIT_FSIZE, &size) != 0) _exit(125);
    });
    SCOPED_TRACE(c.what);
    expectRun(r, "./index.html\n", "panic: write ./indexOUT.html: file too large\n", 2);
    expectTree(tree, before, {});
  }
}

// Under an address-space limit: the fatal line names the file being read or
// converted, exit status 2, no abort (and so no core), the old copy kept.
struct MemoryCase {
  const char* what;
  std::function<void(const TempTree&)> build;
  rlim_t limit;
  std::string out;
  std::string err;
};

TEST(NothingLostLimits, OutOfMemoryEndsTheRunThroughTheFatalLine) {
  if (sanitizerReservesAddressSpace)
    GTEST_SKIP() << "the sanitizer reserves far more address space than the limits these cases set";
  const rlim_t gib = rlim_t{1} << 30;
  const size_t markdownSize = 64u << 20;
  const std::vector<MemoryCase> cases = {
      {"an include without an end", [](const TempTree& t) { t.file("index.html", "{{tessel @/dev/zero}}"); }, gib,
       "./index.html\n/dev/zero\n",
       "panic: read /dev/zero: cannot allocate memory\nin ./index.html line 1: {{tessel @/dev/zero}}\n"},
      {"a sparse candidate of a terabyte",
       [](const TempTree& t) {
         t.file("index.html", "no directive");
         t.file("huge.txt", "");
         ASSERT_EQ(truncate(t.path("huge.txt").c_str(), off_t{1} << 40), 0) << std::strerror(errno);
       },
       gib, "./huge.txt\n", "panic: read ./huge.txt: cannot allocate memory\n"},
      // Reading the include fits; converting it, whose output alone takes
      // twice its size, does not.
      {"a Markdown include too large to convert",
       [&](const TempTree& t) {
         t.file("index.html", "{{tessel --md-to-html @m.md}}");
         t.file("m.md", distinctLines(markdownSize, "* an item of a long list"));
       },
       markdownSize * 5 / 2, "./index.html\n", "panic: convert m.md: cannot allocate memory\n"},
  };
  for (const MemoryCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    c.build(tree);
    if (HasFatalFailure()) return;
    tree.file("indexOUT.html", "the good old copy\n");
    const rlim_t limit = c.limit;
    RunResult r = runTesselAfter(tree, [limit] {
      struct rlimit as {
        limit, limit
      };
      struct rlimit core {
        0, 0
      };
      if (setrlimit(RLIMIT_AS, &as) != 0 || setrlimit(RLIMIT_CORE, &core) != 0) _exit(125);
    });
    expectRun(r, c.out, c.err, 2);
    // Not a snapshot: that would read the terabyte.
    EXPECT_EQ(tree.read("indexOUT.html"), "the good old copy\n");
    EXPECT_EQ(leftTemporary(tree), "");
  }
}

// ---- leases ------------------------------------------------------------------------

// A process holds a read lease on the copy, as a file server does, and lets
// go when told that a writer waits: the copy is written after the break.
TEST(NothingLostLease, AReadLeaseOnTheCopyIsWaitedOutAndTheCopyWritten) {
  TempTree tree;
  tree.file("index.html", "{{tessel @b.inc}}");
  tree.file("b.inc", "new");
  tree.file("indexOUT.html", "old\n");
  const std::string copy = tree.path("indexOUT.html");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = harness::forkChild();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    sigset_t breaking;
    sigemptyset(&breaking);
    sigaddset(&breaking, SIGIO);
    sigprocmask(SIG_BLOCK, &breaking, nullptr);
    int fd = open(copy.c_str(), O_RDONLY);
    if (fd < 0 || fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
      std::string why = std::string("F_SETLEASE: ") + std::strerror(errno);
      ssize_t ignored = write(ready[1], why.data(), why.size());
      (void)ignored;
      _exit(1);
    }
    ssize_t ignored = write(ready[1], "held", 4);
    (void)ignored;
    struct timespec wait {
      30, 0
    };
    if (sigtimedwait(&breaking, nullptr, &wait) != SIGIO) _exit(2);  // no writer came
    // Let the writer wait a moment, as a server flushing its cache would.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fcntl(fd, F_SETLEASE, F_UNLCK);
    close(fd);
    _exit(0);
  }
  close(ready[1]);
  char said[256] = {};
  ssize_t n = read(ready[0], said, sizeof said - 1);
  close(ready[0]);
  if (n != 4 || std::string(said, 4) != "held") {
    waitBounded(holder, 10);
    GTEST_SKIP() << "cannot take a lease here: " << said;
  }
  RunResult r = harness::runTessel(tree.root());
  expectRun(r, expandedLines({"./index.html"}), "", 0);
  EXPECT_EQ(tree.read("indexOUT.html"), "new\n");
  int status = waitBounded(holder, 40);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder was not asked to let go";
}

// ---- diagnostics -------------------------------------------------------------------

// Names and directive lines quoted in the lines after the fatal line show
// their control bytes escaped; the path lines and the fatal line keep every
// byte.
struct EscapeCase {
  const char* what;
  std::string candidate;  // relative to the tree
  std::string text;
  std::string out;
  std::string err;
};

TEST(NothingLostDiagnostics, ControlBytesAfterTheFatalLineAreShownEscaped) {
  const std::vector<EscapeCase> cases = {
      {"a title-setting sequence in the include path", "index.html", "{{tessel @\x1b]0;owned\x07.inc}}",
       "./index.html\n\x1b]0;owned\x07.inc\n",
       "panic: open \x1b]0;owned\x07.inc: no such file or directory\n"
       "in ./index.html line 1: {{tessel @\\x1b]0;owned\\x07.inc}}\n"},
      {"a screen-clearing page name, a delete byte and a tab in a directive without a path", "c\x1b[2J.html",
       "x\n\t{{tessel header\x7f}}", "./c\x1b[2J.html\n",
       "panic: include directive without a path: ./c\x1b[2J.html line 2\n"
       "in ./c\\x1b[2J.html line 2: \t{{tessel header\\x7f}}\n"
       "hint: a directive names its file after \" @\", as in {{tessel @header.html}}\n"},
      {"a carriage return and a line feed inside names", "n\nl/p.html", "{{tessel @x.inc}}\r",
       "./n\nl/p.html\nx.inc\r\n",
       "panic: open x.inc\r: no such file or directory\n"
       "in ./n\\nl/p.html line 1: {{tessel @x.inc}}\\r\n"
       "hint: the include path ends with a carriage return (CR LF line ends); save the file with LF line ends\n"},
      {"a suggested path with a control byte", "b\x01/p.html", "{{tessel @n.inc}}", "./b\x01/p.html\nn.inc\n",
       "panic: open n.inc: no such file or directory\n"
       "in ./b\\x01/p.html line 1: {{tessel @n.inc}}\n"
       "hint: paths are relative to the folder tessel runs in; did you mean b\\x01/n.inc?\n"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.file(c.candidate, c.text);
    if (c.candidate.rfind("b\x01/", 0) == 0) tree.file("b\x01/n.inc", "beside");
    RunResult r = harness::runTessel(tree.root());
    expectRun(r, c.out, c.err, 2);
  }
}

}  // namespace
