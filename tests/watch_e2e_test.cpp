// --watch driven as an author would drive it: start it in the background,
// save a part, wait (bounded) for the rebuilt copies, save several files at
// once, add a page, break a part and mend it, then stop it with a signal.
// Each rebuild must be exactly the pages that include what changed, in walk
// order, tessel's own writes must never set off another one, and the end
// must leave no temporary and no partial copy behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

using harness::expandedLines;
using harness::TempTree;

using Clock = std::chrono::steady_clock;

// tessel running in the background, its two streams read as they come.
class Background {
 public:
  Background(const std::string& cwd, const std::vector<std::string>& args) {
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return;
    // Everything the child needs is made before the fork.
    std::string program = TESSEL_BINARY;
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    char tz[] = "TZ=UTC0";
    char* env[] = {tz, nullptr};
    pid_ = harness::forkChild();
    if (pid_ == 0) {
      int devNull = open("/dev/null", O_RDONLY);
      if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0) _exit(126);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      execve(program.c_str(), argv.data(), env);
      _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
  }

  ~Background() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
  }

  bool started() const { return pid_ > 0; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Reads what has come until done holds or the time is up.
  bool waitFor(const std::function<bool()>& done, int milliseconds = 10000) {
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      if (done()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pump(static_cast<int>(std::min<long long>(left, 50)));
    }
  }

  // Reads whatever comes in the next milliseconds.
  void quiet(int milliseconds) {
    waitFor([] { return false; }, milliseconds);
  }

  // Sends the signal and waits (bounded) for the end; the exit status, or
  // -1 when it ended otherwise or did not end.
  int stop(int signalNumber) {
    kill(pid_, signalNumber);
    Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (Clock::now() < end) {
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        ended_ = true;
        pump(0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      pump(20);
    }
    return -1;
  }

 private:
  void pump(int milliseconds) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (poll(fds, 2, milliseconds) <= 0) return;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool ended_ = false;
  std::string out_;
  std::string err_;
};

// Each whole line of err that pick turns into a line to keep.
std::vector<std::string> linesOf(const std::string& err,
                                 const std::function<std::optional<std::string>(const std::string&)>& pick) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) break;
    if (std::optional<std::string> kept = pick(err.substr(start, end - start + 1))) lines.push_back(*kept);
    start = end + 1;
  }
  return lines;
}

// The time-stamped lines of the rebuilds: "YYYY/MM/DD HH:MM:SS tessel: ...".
std::vector<std::string> rebuildLines(const std::string& err) {
  return linesOf(err, [](const std::string& line) -> std::optional<std::string> {
    if (line.size() > 20 && harness::isStartUpLine(line.substr(0, 19) + " tessel\n") &&
        line.compare(19, 9, " tessel: ") == 0)
      return line.substr(19);
    return std::nullopt;
  });
}

void plantSite(const TempTree& tree) {
  tree.file("site/x.html", "{{tessel @parts/a.inc}}");
  tree.file("site/y.html", "{{tessel @parts/a.inc}}\n{{tessel @parts/b.inc}}");
  tree.file("site/blog/z.html", "{{tessel --md-to-html @parts/b.md}}\n{{tessel @../shared/s.inc}}");
  tree.file("site/w.html", "{{tessel @parts/c.inc}}");
  tree.file("site/plain.html", "nothing to expand");
  tree.file("site/parts/a.inc", "A1");
  tree.file("site/parts/b.inc", "B1");
  tree.file("site/parts/b.md", "# B1");
  tree.file("site/parts/c.inc", "C1");
  tree.file("shared/s.inc", "S1");
}

// Every entry of the tree whose name begins with tessel's temporary prefix.
std::vector<std::string> temporaries(const TempTree& tree) {
  std::vector<std::string> found;
  for (const auto& [path, entry] : tree.snapshot())
    if (path.find(".tessel-tmp.") != std::string::npos) found.push_back(path);
  return found;
}

TEST(Watch, RebuildsExactlyWhatAChangeAffects) {
  TempTree tree;
  plantSite(tree);
  Background tessel(tree.root(), {"-w", "-C", "site", "--deps", "site.d"});
  ASSERT_TRUE(tessel.started());
  const std::string first = expandedLines({"./blog/z.html", "./w.html", "./x.html", "./y.html"});
  // The dependency file comes last: once it is there, every folder is watched.
  ASSERT_TRUE(tessel.waitFor([&] { return tessel.out() == first && tree.exists("site/site.d"); }))
      << harness::visible(tessel.out()) << harness::visible(tessel.err());
  EXPECT_EQ(tree.read("site/xOUT.html"), "A1\n");

  // One part: the two pages that include it, in walk order.
  size_t mark = tessel.out().size();
  tree.file("site/parts/a.inc", "A2");
  const std::string second = first + expandedLines({"./x.html", "./y.html"});
  ASSERT_TRUE(tessel.waitFor([&] { return tessel.out().size() >= second.size(); }))
      << harness::visible(tessel.out().substr(mark));
  EXPECT_EQ(tessel.out(), second);
  EXPECT_EQ(tree.read("site/xOUT.html"), "A2\n");
  EXPECT_EQ(tree.read("site/yOUT.html"), "A2\nB1\n");

  // Several files saved at once, one of them outside the tree: one rebuild.
  // Each is written beside the watched folders and renamed into place, so
  // that the three land within microseconds, however slowly this process
  // runs (under ThreadSanitizer three plain writes once straddled the
  // watch's quiet window and made two rebuilds).
  const std::vector<std::pair<std::string, std::string>> saves = {
      {"site/parts/b.inc", "B2"}, {"site/parts/b.md", "# B2"}, {"shared/s.inc", "S2"}};
  for (size_t i = 0; i < saves.size(); ++i) tree.file("staging/" + std::to_string(i), saves[i].second);
  for (size_t i = 0; i < saves.size(); ++i)
    ASSERT_EQ(std::rename(tree.path("staging/" + std::to_string(i)).c_str(), tree.path(saves[i].first).c_str()), 0);
  const std::string third = second + expandedLines({"./blog/z.html", "./y.html"});
  ASSERT_TRUE(tessel.waitFor([&] { return tessel.out().size() >= third.size(); }))
      << harness::visible(tessel.out().substr(mark));
  EXPECT_EQ(tessel.out(), third);
  EXPECT_EQ(tree.read("site/blog/zOUT.html"), "<h1>B2</h1>\n\nS2\n");

  // A new page, and a page that gains its first directive.
  tree.file("site/blog/new.html", "{{tessel @parts/c.inc}}");
  tree.file("site/plain.html", "now {{tessel @parts/c.inc}}");
  const std::string fourth = third + expandedLines({"./blog/new.html", "./plain.html"});
  ASSERT_TRUE(tessel.waitFor([&] { return tessel.out().size() >= fourth.size(); }))
      << harness::visible(tessel.out().substr(mark));
  EXPECT_EQ(tessel.out(), fourth);

  // Nothing tessel wrote itself sets off another rebuild.
  tessel.quiet(600);
  EXPECT_EQ(tessel.out(), fourth);
  std::vector<std::string> rebuilds = rebuildLines(tessel.err());
  EXPECT_EQ(rebuilds, (std::vector<std::string>{" tessel: 2 pages to rebuild\n", " tessel: 2 pages to rebuild\n",
                                                " tessel: 2 pages to rebuild\n"}))
      << harness::visible(tessel.err());
  EXPECT_EQ(tree.read("site/site.d"),
            "blog/newOUT.html: blog/new.html parts/c.inc\n"
            "blog/zOUT.html: blog/z.html parts/b.md ../shared/s.inc\n"
            "plainOUT.html: plain.html parts/c.inc\n"
            "wOUT.html: w.html parts/c.inc\n"
            "xOUT.html: x.html parts/a.inc\n"
            "yOUT.html: y.html parts/a.inc parts/b.inc\n"
            "\nparts/c.inc:\n\nparts/b.md:\n\n../shared/s.inc:\n\nparts/a.inc:\n\nparts/b.inc:\n");

  EXPECT_EQ(tessel.stop(SIGTERM), 0) << harness::visible(tessel.err());
  EXPECT_EQ(temporaries(tree), std::vector<std::string>{});
  EXPECT_EQ(tree.read("site/yOUT.html"), "A2\nB2\n");
}

TEST(Watch, NewFoldersAndDeletedPages) {
  TempTree tree;
  plantSite(tree);
  Background tessel(tree.path("site"), {"-w", "--deps", "site.d"});
  ASSERT_TRUE(tessel.started());
  const std::string first = expandedLines({"./blog/z.html", "./w.html", "./x.html", "./y.html"});
  ASSERT_TRUE(tessel.waitFor([&] { return tessel.out() == first && tree.exists("site/site.d"); }))
      << harness::visible(tessel.err());

  // A folder made with pages in it, deep down, and a page deleted.
  tree.file("site/news/2026/n.html", "{{tessel @parts/a.inc}}");
  ASSERT_EQ(unlink(tree.path("site/x.html").c_str()), 0);
  const std::string second = first + expandedLines({"./news/2026/n.html"});
  ASSERT_TRUE(tessel.waitFor([&] { return tessel.out().size() >= second.size(); })) << harness::visible(tessel.out());
  EXPECT_EQ(tessel.out(), second);
  // The new folder is watched too.
  tree.file("site/news/2026/m.txt", "{{tessel @parts/c.inc}}");
  const std::string third = second + expandedLines({"./news/2026/m.txt"});
  ASSERT_TRUE(tessel.waitFor([&] { return tessel.out().size() >= third.size(); })) << harness::visible(tessel.out());
  EXPECT_EQ(tessel.out(), third);
  // So is the part the new pages share with the others: all of them again.
  tree.file("site/parts/a.inc", "A2");
  const std::string fourth = third + expandedLines({"./news/2026/n.html", "./y.html"});
  ASSERT_TRUE(tessel.waitFor([&] { return tessel.out().size() >= fourth.size(); })) << harness::visible(tessel.out());
  EXPECT_EQ(tessel.out(), fourth);
  tessel.quiet(300);
  EXPECT_EQ(rebuildLines(tessel.err()),
            (std::vector<std::string>{" tessel: 1 page to rebuild, 1 page gone\n", " tessel: 1 page to rebuild\n",
                                      " tessel: 2 pages to rebuild\n"}))
      << harness::visible(tessel.err());
  // The deleted page's copy stays, as after any run; its rule goes.
  EXPECT_EQ(tree.read("site/xOUT.html"), "A1\n");
  EXPECT_EQ(tree.read("site/site.d").find("xOUT.html"), std::string::npos) << tree.read("site/site.d");

  // The parts folder taken away and put back, as a checkout does.
  ASSERT_EQ(std::system(("mv '" + tree.path("site/parts") + "' '" + tree.path("parts.away") + "'").c_str()), 0);
  const std::string away = fourth +
                           "./blog/z.html\nparts/b.md\n./news/2026/m.txt\nparts/c.inc\n./news/2026/n.html\n"
                           "parts/a.inc\n./w.html\nparts/c.inc\n./y.html\nparts/a.inc\nparts/b.inc\n";
  ASSERT_TRUE(tessel.waitFor([&] { return tessel.out().size() >= away.size(); })) << harness::visible(tessel.out());
  EXPECT_EQ(tessel.out(), away);
  ASSERT_EQ(std::system(("mv '" + tree.path("parts.away") + "' '" + tree.path("site/parts") + "'").c_str()), 0);
  const std::string back =
      away + expandedLines({"./blog/z.html", "./news/2026/m.txt", "./news/2026/n.html", "./w.html", "./y.html"});
  ASSERT_TRUE(tessel.waitFor([&] { return tessel.out().size() >= back.size(); })) << harness::visible(tessel.out());
  EXPECT_EQ(tessel.out(), back);
  EXPECT_EQ(tessel.stop(SIGTERM), 0) << harness::visible(tessel.err());
}

// With -o DIR every change builds again; the build itself redoes only what
// changed and removes what no source gives any more.
TEST(Watch, InBuildModeBuildsAgainAndPrunes) {
  TempTree tree;
  plantSite(tree);
  Background tessel(tree.path("site"), {"-w", "-o", "public"});
  ASSERT_TRUE(tessel.started());
  ASSERT_TRUE(tessel.waitFor([&] { return tessel.out().find("public/y.html\n") != std::string::npos; }))
      << harness::visible(tessel.err());
  tessel.quiet(200);
  EXPECT_EQ(tree.read("site/public/blog/z.html"), "<h1>B1</h1>\n\nS1\n");

  tree.file("shared/s.inc", "S2");
  ASSERT_TRUE(tessel.waitFor([&] { return tree.read("site/public/blog/z.html") == "<h1>B1</h1>\n\nS2\n"; }))
      << harness::visible(tessel.out()) << harness::visible(tessel.err());
  ASSERT_EQ(unlink(tree.path("site/y.html").c_str()), 0);
  ASSERT_TRUE(tessel.waitFor([&] { return !tree.exists("site/public/y.html"); })) << harness::visible(tessel.err());
  tessel.quiet(500);
  EXPECT_EQ(rebuildLines(tessel.err()),
            (std::vector<std::string>{" tessel: 1 change, building again\n", " tessel: 1 change, building again\n"}))
      << harness::visible(tessel.err());
  EXPECT_EQ(tessel.stop(SIGTERM), 0) << harness::visible(tessel.err());
  EXPECT_EQ(temporaries(tree), std::vector<std::string>{});
}

// The lines without a time stamp that watching adds: what it watches and
// how to stop it, once, after the first run; and after each rebuild the
// summary a build gives.
std::vector<std::string> summaryLines(const std::string& err) {
  return linesOf(err, [](const std::string& line) -> std::optional<std::string> {
    if (line.starts_with("tessel: ")) return line;
    return std::nullopt;
  });
}

TEST(Watch, SaysWhatItWatchesAndSumsUpEachRebuild) {
  TempTree tree;
  plantSite(tree);
  Background tessel(tree.path("site"), {"-w"});
  ASSERT_TRUE(tessel.started());
  // ".", "blog" and "parts" of the walk, and "../shared", which holds an include.
  const std::string watching = "tessel: watching 4 folders; press Ctrl-C to stop\n";
  ASSERT_TRUE(tessel.waitFor([&] { return tessel.err().find(watching) != std::string::npos; }))
      << harness::visible(tessel.err());
  EXPECT_EQ(tessel.err().find(watching), tessel.err().size() - watching.size()) << "after the first run";
  tree.file("site/parts/a.inc", "A2");
  ASSERT_TRUE(tessel.waitFor([&] { return summaryLines(tessel.err()).size() == 2; })) << harness::visible(tessel.err());
  tree.file("site/parts/c.inc", "{{tessel @gone.inc}}");
  tree.file("site/w.html", "{{tessel @parts/gone.inc}}");
  ASSERT_TRUE(tessel.waitFor([&] { return summaryLines(tessel.err()).size() == 3; })) << harness::visible(tessel.err());
  EXPECT_EQ(summaryLines(tessel.err()),
            (std::vector<std::string>{watching, "tessel: 2 pages built, 2 up to date\n",
                                      "tessel: 0 pages built, 3 up to date, 1 failed\n"}))
      << harness::visible(tessel.err());
  EXPECT_EQ(tessel.stop(SIGTERM), 2) << harness::visible(tessel.err());

  Background build(tree.path("site"), {"-w", "-o", "public"});
  ASSERT_TRUE(build.waitFor([&] { return build.err().find("; press Ctrl-C to stop\n") != std::string::npos; }))
      << harness::visible(build.err());
  std::vector<std::string> lines = summaryLines(build.err());
  ASSERT_EQ(lines.size(), 2u) << harness::visible(build.err());
  EXPECT_EQ(lines[0].rfind("tessel: 3 pages built, ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], watching) << "DIR is not watched";
  EXPECT_EQ(build.stop(SIGTERM), 2) << harness::visible(build.err());
}

// A signal while a large copy is being written ends the watch only after
// that file: the copy is whole, old or new, never a part of either.
TEST(Watch, ASignalDuringARebuildWaitsForTheFile) {
  TempTree tree;
  const std::string oldText(8 << 20, 'o');
  const std::string newText(8 << 20, 'n');
  tree.file("big.inc", oldText);
  tree.file("a.html", "{{tessel @big.inc}}");
  tree.file("b.html", "{{tessel @big.inc}}");
  Background tessel(tree.root(), {"-w"});
  ASSERT_TRUE(tessel.started());
  ASSERT_TRUE(tessel.waitFor([&] {
    return tessel.out() == expandedLines({"./a.html", "./b.html"});
  })) << harness::visible(tessel.err());
  tessel.quiet(100);
  tree.file("big.inc", newText);
  ASSERT_TRUE(tessel.waitFor([&] { return !rebuildLines(tessel.err()).empty(); }, 10000));
  EXPECT_EQ(tessel.stop(SIGTERM), 0) << harness::visible(tessel.err());
  for (const char* copy : {"aOUT.html", "bOUT.html"}) {
    std::string text = tree.read(copy);
    EXPECT_TRUE(text == oldText + "\n" || text == newText + "\n") << copy << " holds " << text.size() << " bytes";
  }
  EXPECT_EQ(temporaries(tree), std::vector<std::string>{});
}

TEST(Watch, AFailureIsReportedAndWatchingGoesOn) {
  TempTree tree;
  plantSite(tree);
  Background tessel(tree.path("site"), {"--watch"});
  ASSERT_TRUE(tessel.started());
  const std::string first = expandedLines({"./blog/z.html", "./w.html", "./x.html", "./y.html"});
  ASSERT_TRUE(tessel.waitFor([&] { return tessel.out() == first; })) << harness::visible(tessel.err());
  tessel.quiet(200);

  ASSERT_EQ(unlink(tree.path("site/parts/a.inc").c_str()), 0);
  const std::string broken = first + "./x.html\nparts/a.inc\n./y.html\nparts/a.inc\n";
  ASSERT_TRUE(tessel.waitFor([&] {
    return tessel.out().size() >= broken.size() && tessel.err().find("in ./y.html line 1") != std::string::npos;
  })) << harness::visible(tessel.out())
      << harness::visible(tessel.err());
  EXPECT_EQ(tessel.out(), broken);
  EXPECT_NE(tessel.err().find("panic: open parts/a.inc: no such file or directory\n"
                              "in ./x.html line 1: {{tessel @parts/a.inc}}\n"
                              "panic: open parts/a.inc: no such file or directory\n"
                              "in ./y.html line 1: {{tessel @parts/a.inc}}\n"),
            std::string::npos)
      << harness::visible(tessel.err());
  // The old copies stay as they were.
  EXPECT_EQ(tree.read("site/xOUT.html"), "A1\n");

  // Mended: both pages are whole again.
  tree.file("site/parts/a.inc", "A3");
  const std::string mended = broken + expandedLines({"./x.html", "./y.html"});
  ASSERT_TRUE(tessel.waitFor([&] { return tessel.out().size() >= mended.size(); })) << harness::visible(tessel.out());
  EXPECT_EQ(tessel.out(), mended);
  EXPECT_EQ(tree.read("site/xOUT.html"), "A3\n");

  // Broken again, and stopped while broken: the end says so.
  tree.file("site/w.html", "{{tessel @parts/gone.inc}}");
  ASSERT_TRUE(tessel.waitFor([&] { return tessel.err().find("parts/gone.inc: no such file") != std::string::npos; }));
  EXPECT_EQ(tessel.stop(SIGINT), 2) << harness::visible(tessel.err());
  EXPECT_EQ(temporaries(tree), std::vector<std::string>{});
}

// ---- the redo on several threads -------------------------------------------------

// count pages in three folders, each with the shared header and a Markdown part.
void plantPages(const TempTree& tree, int count) { tree.build(harness::manyPages(count)); }

using Step = std::function<void(const TempTree&)>;

struct RedoCase {
  std::string what;
  std::vector<std::string> args;  // besides -w and -j
  std::function<void(const TempTree&)> plant;
  std::vector<Step> batches;  // each saved at once, its rebuild waited for
  std::vector<std::string> shown;  // lines the sequential run's standard error holds
};

// A failing row is shown by its prose, not as a dump of its bytes.
void PrintTo(const RedoCase& c, std::ostream* os) { *os << c.what; }

void newHeader(const TempTree& tree) { tree.file("parts/head.inc", "<head id=\"new\">"); }

// The header and, between the pages that include it, one that now names a
// file that is not there.
void breakOne(const TempTree& tree) {
  newHeader(tree);
  tree.file("f1/p176.html", "<p>76</p>\n{{tessel @missing.inc}}\n{{tessel @parts/head.inc}}\n");
}

const std::vector<RedoCase>& redoCases() {
  static const std::vector<RedoCase> cases = {
      {"a header that every page includes",
       {"--deps", "site.d"},
       [](const TempTree& t) { plantPages(t, 150); },
       {newHeader},
       {" tessel: 150 pages to rebuild\n", "tessel: 150 pages built, 0 up to date\n"}},
      {"a page in the middle that fails",
       {},
       [](const TempTree& t) { plantPages(t, 150); },
       {breakOne},
       {"panic: open missing.inc: no such file or directory\nin ./f1/p176.html line 2: {{tessel @missing.inc}}\n",
        "tessel: 149 pages built, 0 up to date, 1 failed\n"}},
      {"a page in the middle that fails with keep going",
       {"-k", "--deps", "site.d"},
       [](const TempTree& t) { plantPages(t, 150); },
       {breakOne},
       {"tessel: 149 pages built, 0 up to date, 1 failed\n"}},
      {"a failing page mended in the next batch",
       {},
       [](const TempTree& t) { plantPages(t, 150); },
       {breakOne, [](const TempTree& t) { t.file("f1/p176.html", "{{tessel @parts/head.inc}}\n"); }},
       {"tessel: 1 page built, 149 up to date\n"}},
      {"a page deleted and pages added in the same batch",
       {"--deps", "site.d"},
       [](const TempTree& t) { plantPages(t, 150); },
       {[](const TempTree& t) {
         ASSERT_EQ(unlink(t.path("f0/p103.html").c_str()), 0);
         t.file("f2/new.html", "{{tessel @parts/head.inc}}\n");
         t.file("f3/q.html", "{{tessel @parts/a.md}}\n");
         newHeader(t);
       }},
       {" tessel: 151 pages to rebuild, 1 page gone\n", "tessel: 151 pages built, 0 up to date\n"}},
      // z's worker reads a's old copy while a's long Markdown part is
      // converted; a's commit, which replaces that copy, comes first.
      {"a page that includes a copy the same redo writes",
       {},
       [](const TempTree& t) {
         plantPages(t, 0);
         std::string longPart;
         while (longPart.size() < (size_t{1} << 20)) longPart += "Some *text* -- \"quoted\" and `code`.\n\n";
         t.file("parts/long.md", longPart);
         t.file("a.html", "{{tessel @parts/head.inc}}\n{{tessel --md-to-html @parts/long.md}}\n");
         t.file("z.html", "{{tessel @aOUT.html}}\n{{tessel @parts/head.inc}}\n");
       },
       {newHeader},
       {"tessel: 2 pages built, 0 up to date\n"}},
  };
  return cases;
}

struct RedoOutcome {
  std::string out;
  std::string err;  // the time stamps taken out
  int status = -1;
  std::map<std::string, std::string> files;
};

// The summaries of the rebuilds so far.
size_t rebuildsDone(const std::string& err) {
  return linesOf(err, [](const std::string& line) -> std::optional<std::string> {
           if (line.starts_with("tessel: ") && line.find(" up to date") != std::string::npos) return line;
           return std::nullopt;
         }).size();
}

RedoOutcome watchThrough(const RedoCase& c, const std::string& jobs) {
  TempTree tree;
  c.plant(tree);
  std::vector<std::string> args = {"-w", jobs};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Background tessel(tree.root(), args);
  RedoOutcome o;
  if (!tessel.started()) return o;
  EXPECT_TRUE(tessel.waitFor([&] { return tessel.err().find("tessel: watching ") != std::string::npos; }, 60000))
      << harness::visible(tessel.err());
  for (size_t i = 0; i < c.batches.size(); ++i) {
    c.batches[i](tree);
    EXPECT_TRUE(tessel.waitFor([&] { return rebuildsDone(tessel.err()) > i; }, 60000))
        << "batch " << i << "\n" << harness::visible(tessel.err());
  }
  // Whatever its own writes might set off shows now.
  tessel.quiet(300);
  o.status = tessel.stop(SIGTERM);
  o.out = tessel.out();
  for (const std::string& line : linesOf(tessel.err(), [](const std::string& l) { return std::optional(l); }))
    o.err += harness::isStartUpLine(line.substr(0, std::min<size_t>(line.size(), 19)) + " tessel\n") ? line.substr(19)
                                                                                                     : line;
  o.files = tree.snapshot();
  return o;
}

class WatchRedo : public testing::TestWithParam<RedoCase> {};

// The rebuild after a batch on 3 and on 8 threads: the console, the exit
// status (the pages still failing) and every file are the one-thread run's.
TEST_P(WatchRedo, OnSeveralThreadsIsTheSequentialRedo) {
  const RedoCase& c = GetParam();
  RedoOutcome sequential = watchThrough(c, "-j1");
  ASSERT_NE(sequential.status, -1) << harness::visible(sequential.err);
  for (const std::string& line : c.shown)
    EXPECT_NE(sequential.err.find(line), std::string::npos) << line << "\n" << harness::visible(sequential.err);
  for (const char* jobs : {"-j3", "-j8"}) {
    SCOPED_TRACE(jobs);
    RedoOutcome parallel = watchThrough(c, jobs);
    EXPECT_EQ(harness::visible(parallel.out), harness::visible(sequential.out));
    EXPECT_EQ(harness::visible(parallel.err), harness::visible(sequential.err));
    EXPECT_EQ(parallel.status, sequential.status);
    // File by file: a copy of megabytes is named, not shown.
    std::vector<std::string> differing;
    for (const auto& [path, entry] : sequential.files) {
      auto found = parallel.files.find(path);
      if (found == parallel.files.end() || found->second != entry) differing.push_back(path);
    }
    for (const auto& [path, entry] : parallel.files)
      if (sequential.files.count(path) == 0) differing.push_back(path);
    EXPECT_EQ(differing, std::vector<std::string>{});
  }
}

std::string redoCaseName(const testing::TestParamInfo<RedoCase>& row) { return harness::testName(row.param.what); }

INSTANTIATE_TEST_SUITE_P(, WatchRedo, testing::ValuesIn(redoCases()), redoCaseName);

}  // namespace
