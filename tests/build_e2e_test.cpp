// The build mode end to end: trees built into an output folder, then built
// again after changes, as a web author would run it on a real site. Each
// check looks at what DIR holds (bytes, times, bits), what the source tree
// holds (never changed), the console and the exit status; the rebuild checks
// also look at which files the process opened.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "build/record.h"
#include "cli/options.h"
#include "harness.h"

namespace {

using harness::Files;
using harness::RunOptions;
using harness::RunResult;
using harness::TempTree;

// Runs the binary in the tree's root with "-o public" first and the extra arguments after it, so
// build(tree, {"-k"}) runs with -o public -k. Calling it twice on one tree gives a rebuild, since
// the output folder and the record of the first call are still there.
RunResult build(const TempTree& tree, std::vector<std::string> extra = {}) {
  RunOptions options;
  options.args = {"-o", "public"};
  options.args.insert(options.args.end(), extra.begin(), extra.end());
  return harness::runTessel(tree.root(), options);
}

// The record of a build into public, at the site root.
const std::string recordPath = ".tessel-build-public";

// What DIR holds.
Files published(const TempTree& tree, const std::string& dir = "public") {
  // Keys lose the folder's prefix, so public/blog/c.html becomes blog/c.html and can be compared
  // with a table written from the site's point of view. The slash in the test keeps out the folder
  // itself and a sibling whose name merely begins with the same letters. Values are as the
  // snapshot gives them: "file:" and the content, or "dir".
  Files files;
  for (const auto& [path, entry] : tree.snapshot())
    if (path.rfind(dir + "/", 0) == 0) files[path.substr(dir.size() + 1)] = entry;
  return files;
}

// Everything outside DIR but the record: the sources.
Files sources(const TempTree& tree) {
  // The record is left out because a build writes it at the site root, beside the sources. Without
  // that exception, a comparison of the sources before and after a first build would differ even
  // when no source was touched.
  Files files;
  for (const auto& [path, entry] : tree.snapshot())
    if (path != "public" && path.rfind("public/", 0) != 0 && path != recordPath) files[path] = entry;
  return files;
}

using harness::mtimeNs;
using harness::statOf;

// Sets a file's modification time, seconds since the epoch.
void setMtime(const TempTree& tree, const std::string& relative, time_t seconds, long nanoseconds = 0) {
  // The same time goes into both places, access and modification, and AT_SYMLINK_NOFOLLOW makes it
  // apply to a link itself. A failed ASSERT here leaves only this helper: the failure is recorded,
  // and the calling test goes on with the old time.
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, tree.path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << relative;
}

// Every file's stamp below DIR (inode, size, mtime): a rewrite or a new time shows.
std::map<std::string, std::string> outputStamps(const TempTree& tree) {
  // Keys keep their "public/" prefix, unlike those of published. The prefix is tested without a
  // slash, so the folder public is stamped too, and its time moves when a name is made, renamed or
  // removed directly in it. The mode is part of the stamp, so a change of permission bits also
  // shows.
  std::map<std::string, std::string> all;
  for (const auto& [path, entry] : tree.snapshot()) {
    if (path.rfind("public", 0) != 0) continue;
    struct stat info = statOf(tree, path);
    all[path] = std::to_string(info.st_ino) + " " + std::to_string(info.st_size) + " " + std::to_string(mtimeNs(info)) +
                " " + std::to_string(info.st_mode);
  }
  return all;
}

using harness::buildSummary;

// ---- what goes into DIR ------------------------------------------------------------

struct MirrorCase {
  // Content in tree is written as it stands, while dir uses the snapshot's form with "file:" in
  // front. Folders are not listed in dir, because the test adds them from the paths.
  const char* name;
  Files tree;       // relative path -> content
  std::string out;  // standard output
  Files dir;        // what DIR holds afterwards, the record left out
  std::string summary;
};

// The first case shows how the counts come about: index.html is the one page built, about.html,
// README and style.css are the three copies, parts/head.html is left out because a page includes
// it, and notes.md because it is a Markdown source. An expanded page gets a final newline ("body"
// becomes "body\n"), while a file without directives is copied byte for byte and gets none.
const MirrorCase mirrorCases[] = {
    {"pages under their own names, parts and Markdown sources left out, everything else copied",
     {{"index.html", "{{tessel @parts/head.html}}\nbody"},
      {"parts/head.html", "HEAD"},
      {"style.css", "css"},
      {"about.html", "no directive"},
      {"README", "readme"},
      {"notes.md", "# not included"}},
     "./index.html\npublic/index.html\n",
     {{"index.html", "file:HEAD\nbody\n"},
      {"about.html", "file:no directive"},
      {"README", "file:readme"},
      {"style.css", "file:css"}},
     "tessel: 1 page built, 0 up to date, 3 files copied, 0 removed\n"},
    {"language variants each keep their name, a backup is left out; no OUT anywhere",
     {{"index.html", "{{tessel @h.inc}}\nnew"},
      {"index.html.bak", "{{tessel @h.inc}}\nold"},
      {"index.html.de", "{{tessel @h.inc}}\nde"},
      {"index.html.fr", "fr, no directive"},
      {"h.inc", "H"}},
     "./index.html\npublic/index.html\n./index.html.de\npublic/index.html.de\n",
     {{"index.html", "file:H\nnew\n"}, {"index.html.de", "file:H\nde\n"}, {"index.html.fr", "file:fr, no directive"}},
     "tessel: 2 pages built, 0 up to date, 1 file copied, 0 removed\n"},
    {"hidden names are left out, dotted folders are walked, in byte order",
     {{".git/config", "secret"},
      {".env", "KEY=1"},
      {"v2.0/Zeta.html", "{{tessel @v2.0/part.txt}}"},
      {"v2.0/alpha.html", "{{tessel @v2.0/part.txt}}"},
      {"v2.0/part.txt", "P"},
      {"site.assets/logo.svg", "<svg/>"},
      {"docs.html/inner.txt", "a folder named like a page"}},
     "./v2.0/Zeta.html\npublic/v2.0/Zeta.html\n./v2.0/alpha.html\npublic/v2.0/alpha.html\n",
     {{"docs.html/inner.txt", "file:a folder named like a page"},
      {"site.assets/logo.svg", "file:<svg/>"},
      {"v2.0/Zeta.html", "file:P\n"},
      {"v2.0/alpha.html", "file:P\n"}},
     "tessel: 2 pages built, 0 up to date, 2 files copied, 0 removed\n"},
    {"a part that is itself a page with directives is expanded where it is included, and not published",
     {{"index.html", "{{tessel @nav.html}}\n{{tessel @plain.html}}"},
      {"nav.html", "{{tessel @plain.html}}"},
      {"plain.html", "X"}},
     "./index.html\npublic/index.html\n",
     {{"index.html", "file:X\nX\n"}},
     "tessel: 1 page built, 0 up to date, 0 files copied, 0 removed\n"},
};

// Each case gets a fresh tree and therefore a first build, with no record to skip by. Comparing
// whole maps catches a file too many in the output folder as well as one that is absent.
TEST(BuildMirror, TreesBuildIntoTheirMirror) {
  for (const MirrorCase& c : mirrorCases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    for (const auto& [path, content] : c.tree) tree.file(path, content);
    // Taken after planting and before the build, so the last check of the loop compares the same
    // set of names on both sides.
    Files before = sources(tree);
    RunResult r = build(tree);
    harness::expectRun(r, c.out, c.summary, 0);
    Files expected = c.dir;
    // A snapshot also lists folders, so every parent of an expected file is added as "dir". For
    // v2.0/Zeta.html the one slash found gives v2.0; a path a/b/c would give a and then a/b. A
    // path without a slash adds nothing.
    for (const auto& [path, entry] : c.dir)
      for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        expected[path.substr(0, slash)] = "dir";
    EXPECT_EQ(published(tree), expected);
    EXPECT_EQ(sources(tree), before) << "the source tree is never written";
  }
}

// A link is followed both when it names a file and when it names a folder, and the result in the
// output folder is an ordinary file or folder. Times are checked to the nanosecond, so a copy that
// kept whole seconds only would fail.
TEST(BuildMirror, CopiesKeepTheirTimeAndBitsAndLinksAreFollowed) {
  TempTree tree;
  tree.file("script.sh", "#!/bin/sh\n");
  tree.file("private.txt", "no directive");
  tree.file("elsewhere/data.json", "{}");
  tree.file("index.html", "{{tessel @h.inc}}");
  tree.file("h.inc", "H");
  ASSERT_EQ(chmod(tree.path("script.sh").c_str(), 0750), 0);
  ASSERT_EQ(chmod(tree.path("private.txt").c_str(), 0600), 0);
  ASSERT_EQ(chmod(tree.path("index.html").c_str(), 0640), 0);
  setMtime(tree, "script.sh", 1000000000, 123456789);
  setMtime(tree, "private.txt", 1200000000, 5);
  tree.link("data.json", "elsewhere/data.json");
  tree.link("mirror", "elsewhere");
  tree.link("back", ".");  // a loop: walked once
  RunResult r = build(tree);
  // The five copies are script.sh, private.txt, elsewhere/data.json, the link data.json, and
  // data.json once more below the link mirror. h.inc is included by the page and so counts
  // nowhere.
  harness::expectRun(r, "./index.html\npublic/index.html\n", buildSummary(1, 0, 5, 0), 0);
  struct stat script = statOf(tree, "public/script.sh");
  EXPECT_EQ(script.st_mode & 07777, 0750u);
  // The seconds and nanoseconds set above joined into one number: 1000000000 s and 123456789 ns.
  EXPECT_EQ(mtimeNs(script), 1000000000123456789);
  struct stat privateCopy = statOf(tree, "public/private.txt");
  EXPECT_EQ(privateCopy.st_mode & 07777, 0600u);
  EXPECT_EQ(mtimeNs(privateCopy), 1200000000000000005);
  EXPECT_EQ(statOf(tree, "public/index.html").st_mode & 07777, 0640u) << "a page keeps its source's bits";
  EXPECT_TRUE(S_ISREG(statOf(tree, "public/data.json").st_mode)) << "a link is published as its file";
  EXPECT_EQ(tree.read("public/mirror/data.json"), "{}");
  EXPECT_FALSE(tree.exists("public/back"));
  // The output folder lies inside the site, so a walk of the root meets it by its own name; it
  // must not be published into itself.
  EXPECT_FALSE(tree.exists("public/public"));
  // A link that leads into DIR is not a source: DIR's own files are never read back.
  tree.link("latest.html", "public/index.html");
  tree.link("old", "public");
  // Six up to date are the one page and the five copies of the first build. The two new links add
  // to none of the counts, and the checks below show that nothing was made for them.
  harness::expectRun(build(tree), "", buildSummary(0, 6, 0, 0), 0);
  EXPECT_FALSE(tree.exists("public/latest.html"));
  EXPECT_FALSE(tree.exists("public/old"));
}

// Text that looks like a directive arrives here through an included Markdown file, once inside a
// sentence and once alone on its line in a fenced block. It has to reach the page as text, and the
// second round has to find both pages up to date in spite of it.
TEST(BuildMirror, APostThatShowsTheDirectiveSyntaxBuildsAgainAndAgain) {
  TempTree tree;
  tree.file("post.html", "{{tessel --md-to-html @post.md}}");
  // The fenced line has the very shape of a directive in a page. If it were expanded after the
  // conversion, the page would hold the footer's "F" instead of the syntax the post wants to show.
  tree.file("post.md", "Write `{{tessel @parts/header.html}}` on a line.\n\n```\n{{tessel @parts/footer.html}}\n```\n");
  tree.file("parts/header.html", "{{tessel @parts/footer.html}}\n");
  tree.file("parts/footer.html", "F");
  tree.file("index.html", "{{tessel @parts/header.html}}");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    RunResult r = build(tree);
    if (round == 0) {
      harness::expectRun(r, "./index.html\npublic/index.html\n./post.html\npublic/post.html\n", buildSummary(2, 0, 0, 0),
                         0);
    } else {
      harness::expectRun(r, "", buildSummary(0, 2, 0, 0), 0);
    }
    // Checked in both rounds: the second build must leave the page as the first one made it.
    EXPECT_NE(tree.read("public/post.html").find("{{tessel @parts/header.html}}"), std::string::npos);
    // The header is a part in a part: expanded, and not published.
    EXPECT_EQ(tree.read("public/index.html"), "F\n\n");
    // These files are left out on two grounds: the header is included by index.html, and post.md
    // is included by post.html and is Markdown as well.
    EXPECT_EQ(published(tree).count("parts/header.html"), 0u);
    EXPECT_EQ(published(tree).count("post.md"), 0u);
  }
}

// ---- rebuilds ------------------------------------------------------------------------

void plantSite(const TempTree& tree) {
  // The counts of the rebuild tests rest on this site. It has five outputs: the pages a.html,
  // b.html and blog/c.html, and the copies img/logo.png and plain.txt. one.inc is included by
  // a.html and blog/c.html, two.inc by b.html alone, and blog/c.md by blog/c.html. A file added
  // here changes the expected summaries of every test that plants this site.
  tree.file("a.html", "{{tessel @parts/one.inc}}\na");
  tree.file("b.html", "{{tessel @parts/two.inc}}\nb");
  tree.file("blog/c.html", "{{tessel @parts/one.inc}}\n{{tessel --md-to-html @blog/c.md}}");
  tree.file("blog/c.md", "# C\n");
  tree.file("parts/one.inc", "ONE");
  tree.file("parts/two.inc", "TWO");
  // The length is given because the content holds a zero byte, at which a plain C string would
  // end: 0x89, P, N, G, 0 and 1 are six bytes.
  tree.file("img/logo.png", std::string("\x89PNG\0\1", 6));
  tree.file("plain.txt", "no directive");
  // Old times, so that the rebuild's stamps cannot fall in the same clock
  // tick as the changes made below.
  for (const char* path :
       {"a.html", "b.html", "blog/c.html", "blog/c.md", "parts/one.inc", "parts/two.inc", "img/logo.png", "plain.txt"})
    setMtime(tree, path, 1500000000);
}

// Whether strace is there and whether it may trace are two questions, since a container can hold
// the program and still forbid ptrace. The second is answered by tracing /bin/true once. why is
// set only when the answer is false.
bool straceWorks(std::string& why) {
  if (access("/usr/bin/strace", X_OK) != 0) {
    why = "strace is not installed";
    return false;
  }
  TempTree probe;
  RunOptions options;
  options.args = {"-f", "-o", "/dev/null", "/bin/true"};
  RunResult r = harness::run("/usr/bin/strace", probe.root(), options);
  if (r.exitStatus == 0) return true;
  why = r.setupFailed ? "strace cannot be run: " + r.setupError : "ptrace is not permitted: " + r.err;
  return false;
}

// The second build is judged from both sides: the stamps show that no output changed, and the
// trace of system calls shows which of the site's files were touched at all. The stamps alone
// would miss a file that was opened and read for nothing.
TEST(BuildRebuild, AfterNoChangeNothingIsReadOrWritten) {
  TempTree tree;
  plantSite(tree);
  harness::expectRun(build(tree),
                     "./a.html\npublic/a.html\n./b.html\npublic/b.html\n./blog/c.html\npublic/blog/c.html\n",
                     buildSummary(3, 0, 2, 0), 0);
  std::map<std::string, std::string> before = outputStamps(tree);
  std::string why;
  // Without a usable strace the test still checks the summary and the stamps, and returns as
  // passed; only the check of the opened files is dropped.
  if (!straceWorks(why)) {
    std::printf("[  SKIPPED ] the open check: %s\n", why.c_str());
    harness::expectRun(build(tree), "", buildSummary(0, 5, 0, 0), 0);
    EXPECT_EQ(outputStamps(tree), before);
    return;
  }
  RunOptions options;
  // A sanitizer build's leak check cannot run under ptrace; nothing else changes.
  options.env.push_back("ASAN_OPTIONS=detect_leaks=0");
  TempTree traceFolder;  // outside the site, or it would be published
  std::string trace = traceFolder.path("trace");
  // -f follows the threads and children of the build, and -o sends the trace to its own file, so
  // that standard error still holds just what the traced program wrote and expectRun can compare
  // it exactly. What follows the trace file's name is the same command line that build uses.
  options.args = {
      "-f",          "-qq",
      "-e",          "trace=openat,open,creat,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,utimensat",
      "-o",          trace,
      TESSEL_BINARY, "-o",
      "public"};
  RunResult r = harness::run("/usr/bin/strace", tree.root(), options);
  harness::expectRun(r, "", buildSummary(0, 5, 0, 0), 0);
  EXPECT_EQ(outputStamps(tree), before) << "no file rewritten, no time moved";
  std::ifstream in(trace);
  std::string line;
  std::vector<std::string> opened;
  while (std::getline(in, line)) {
    // A call that another thread's call interrupted in the trace ends on a
    // line of its own, which holds only its result: its start, with the
    // path and the flags, is judged below.
    if (line.find(" resumed>") != std::string::npos) continue;
    // Folders are listed (O_DIRECTORY), the record and the ignore file are
    // read (the rule of what is published); nothing else.
    if (line.find("O_DIRECTORY") != std::string::npos || line.find(recordPath + "\"") != std::string::npos ||
        line.find("/.tesselignore\", O_RDONLY") != std::string::npos) {
      // A line let through by the rule above may still be no open for writing: this catches a
      // record that is written again although nothing changed.
      EXPECT_EQ(line.find("O_WRONLY"), std::string::npos) << line;
      continue;
    }
    if (line.find("open") == std::string::npos && line.find("rename") == std::string::npos &&
        line.find("unlink") == std::string::npos && line.find("mkdir") == std::string::npos &&
        line.find("utimensat") == std::string::npos)
      continue;
    // A quoted path that begins with a slash and has nothing of the tree's root in it belongs to
    // the system, such as a shared library being loaded. A relative path does not match the first
    // half of the test and is therefore kept as a call on the site.
    if (line.find("\"/") != std::string::npos && line.find(tree.root()) == std::string::npos)
      continue;  // the system's own
    opened.push_back(line);
  }
  EXPECT_TRUE(opened.empty()) << "calls on the site's files: " << ::testing::PrintToString(opened);
}

// Of the five outputs, a.html and blog/c.html include one.inc and are built; b.html and the two
// copies are the three up to date. The new text is longer than "ONE", so the part's size changes
// along with its time.
TEST(BuildRebuild, AChangedPartRebuildsExactlyThePagesThatIncludeIt) {
  TempTree tree;
  plantSite(tree);
  build(tree);
  std::map<std::string, std::string> before = outputStamps(tree);
  tree.file("parts/one.inc", "ONE, longer");
  RunResult r = build(tree);
  harness::expectRun(r, "./a.html\npublic/a.html\n./blog/c.html\npublic/blog/c.html\n", buildSummary(2, 3, 0, 0), 0);
  EXPECT_EQ(tree.read("public/a.html"), "ONE, longer\na\n");
  std::map<std::string, std::string> after = outputStamps(tree);
  EXPECT_EQ(after["public/b.html"], before["public/b.html"]);
  EXPECT_EQ(after["public/img/logo.png"], before["public/img/logo.png"]);
  EXPECT_NE(after["public/a.html"], before["public/a.html"]);

  // A page whose include disappears fails; once it is back, only that page is rebuilt.
  std::rename(tree.path("parts/two.inc").c_str(), tree.path("two.bak").c_str());
  // The build stops at b.html with status 2. The rebuild further down expects four outputs up to
  // date, so the stopped build must also keep what the record said of the outputs that come after
  // b.html, such as blog/c.html and plain.txt.
  r = build(tree);
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(tree.read("public/b.html"), "TWO\nb\n") << "the page's last good output stays";
  std::rename(tree.path("two.bak").c_str(), tree.path("parts/two.inc").c_str());
  tree.file("parts/two.inc", "TWO!");
  harness::expectRun(build(tree), "./b.html\npublic/b.html\n", buildSummary(1, 4, 0, 0), 0);
}

// The fifth number of the summary counts pages that were built but whose output already held the
// same bytes. It is a part of the first number and not added to it: here 1 built, 3 up to date and
// 1 copied make the five outputs.
TEST(BuildRebuild, ANewByteEqualOutputIsNotRewritten) {
  TempTree tree;
  plantSite(tree);
  build(tree);
  std::map<std::string, std::string> before = outputStamps(tree);
  tree.file("parts/two.inc", "TWO");  // same bytes, new time
  tree.file("plain.txt", "no directive");
  // Read before the rebuild, so that the same number afterwards shows the copy's file was kept and
  // not replaced by a new one under the same name.
  ino_t copyInode = statOf(tree, "public/plain.txt").st_ino;
  RunResult r = build(tree);
  harness::expectRun(r, "./b.html\npublic/b.html\n", buildSummary(1, 3, 1, 0, 1), 0);
  std::map<std::string, std::string> after = outputStamps(tree);
  EXPECT_EQ(after["public/b.html"], before["public/b.html"]) << "same bytes: not rewritten";
  // A copy follows its source's new time without being rewritten.
  EXPECT_EQ(statOf(tree, "public/plain.txt").st_ino, copyInode);
  EXPECT_EQ(mtimeNs(statOf(tree, "public/plain.txt")), mtimeNs(statOf(tree, "plain.txt")));
}

// Both changes happen in one rebuild: a.html turns from page to copy, and plain.txt from copy to
// page. That gives one built, one copied and three up to date, and the last build checks that the
// record now holds both in their new kind.
TEST(BuildRebuild, APageThatLosesOrGainsItsDirectivesChangesHowItIsPublished) {
  TempTree tree;
  plantSite(tree);
  build(tree);
  tree.file("a.html", "no directive any more");
  tree.file("plain.txt", "{{tessel @parts/two.inc}}\nnow a page");
  // Set after the content is written, since writing moves the time. The copy must then take over
  // exactly this time, 1600000000 s as nanoseconds, where an expanded page would not follow its
  // source's time.
  setMtime(tree, "a.html", 1600000000);
  RunResult r = build(tree);
  harness::expectRun(r, "./plain.txt\npublic/plain.txt\n", buildSummary(1, 3, 1, 0), 0);
  EXPECT_EQ(tree.read("public/a.html"), "no directive any more") << "published as it is";
  EXPECT_EQ(mtimeNs(statOf(tree, "public/a.html")), 1600000000000000000);
  EXPECT_EQ(tree.read("public/plain.txt"), "TWO\nnow a page\n");
  harness::expectRun(build(tree), "", buildSummary(0, 5, 0, 0), 0);
}

TEST(BuildRebuild, AStampNoOlderThanTheRecordIsCheckedByContent) {
  // An edit in the same tick of the file system's clock as the build that
  // read the file keeps its stamp; a part stamped in the future stands for it.
  TempTree tree;
  plantSite(tree);
  time_t later = time(nullptr) + 3600;
  // An hour ahead of the clock, so the part's stamp is newer than any record the builds of this
  // test write, and equal stamps are no proof that the content is the same.
  setMtime(tree, "parts/two.inc", later);
  build(tree);
  harness::expectRun(build(tree), "", buildSummary(0, 5, 0, 0), 0);  // checked, unchanged: nothing shown
  // "2wo" has three bytes as "TWO" has, and the next line restores the time, so size and time
  // match what the record holds. Only reading the content can tell the two apart.
  tree.file("parts/two.inc", "2wo");  // the same size
  setMtime(tree, "parts/two.inc", later);
  harness::expectRun(build(tree), "./b.html\npublic/b.html\n", buildSummary(1, 4, 0, 0), 0);
  EXPECT_EQ(tree.read("public/b.html"), "2wo\nb\n");
}

// The sources are unchanged here, so the rebuild must compare the outputs with the record as well.
// The edited page is built again and the deleted picture copied again; b.html, blog/c.html and
// plain.txt are the three up to date.
TEST(BuildRebuild, AnOutputChangedOrDeletedInDirIsMadeAgain) {
  TempTree tree;
  plantSite(tree);
  build(tree);
  tree.file("public/a.html", "edited by hand");
  std::remove(tree.path("public/img/logo.png").c_str());
  RunResult r = build(tree);
  harness::expectRun(r, "./a.html\npublic/a.html\n", buildSummary(1, 3, 1, 0), 0);
  EXPECT_EQ(tree.read("public/a.html"), "ONE\na\n");
  EXPECT_EQ(tree.read("public/img/logo.png"), std::string("\x89PNG\0\1", 6));
}

TEST(BuildRebuild, AlwaysRebuildsEverything) {
  TempTree tree;
  plantSite(tree);
  build(tree);
  // An edit that keeps size and time hides from the stamps; -B does not trust them.
  struct stat info = statOf(tree, "public/a.html");
  // Six bytes, as many as "ONE\na\n". With the old times put back below, the edited page looks to
  // an ordinary build just like the one it made.
  tree.file("public/a.html", "XXX\nx\n");
  struct timespec times[2] = {info.st_atim, info.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, tree.path("public/a.html").c_str(), times, 0), 0);
  // The ordinary build is fooled, as expected: it reports all five up to date and leaves the edit
  // in place, which makes the next build a real test of -B.
  harness::expectRun(build(tree), "", buildSummary(0, 5, 0, 0), 0);
  // With -B all three pages are built, and two of them, b.html and blog/c.html, give the bytes
  // already there. The two copies count as up to date.
  RunResult r = build(tree, {"-B"});
  // Every page built again; only a.html, edited in DIR, rewritten.
  harness::expectRun(r, "./a.html\npublic/a.html\n./b.html\npublic/b.html\n./blog/c.html\npublic/blog/c.html\n",
                     buildSummary(3, 2, 0, 0, 2), 0);
  EXPECT_EQ(tree.read("public/a.html"), "ONE\na\n");
  RunOptions alone;
  // -B without an output folder is a usage error: status 2, and the usage line follows the
  // message.
  alone.args = {"-B"};
  RunResult refused = harness::runTessel(tree.root(), alone);
  EXPECT_EQ(refused.exitStatus, 2);
  EXPECT_EQ(refused.err, "panic: option -B needs -o DIR; " + std::string(usageLine) + "\n");
}

// A record that cannot be used must cost time and not correctness. Each case first builds
// normally, then puts a bad record in place of the good one, and expects the same full rebuild,
// followed by a rebuild that does nothing because a good record has been written again.
TEST(BuildRebuild, AnUnusableRecordMeansAFullBuild) {
  const std::vector<std::pair<const char*, std::string>> records = {
      {"garbage", "not a record\n"},
      {"another version", "tessel build record 0\nend 0\n"},
      {"cut short", ""},  // filled below: the real record without its last line
      {"an output path out of DIR", "tessel build record 1\ncopy ../victim 1 1 644\n input ./x 1 1\nend 2\n"},
      {"empty", ""},
  };
  for (const auto& [name, text] : records) {
    SCOPED_TRACE(name);
    TempTree tree;
    plantSite(tree);
    // This file is a source at the site root and so a sixth output. It is also what ../victim in
    // one of the records leads to from the output folder: a build that believed that entry could
    // remove or overwrite it, and the check further down shows it did not.
    tree.file("victim", "V");
    build(tree);
    std::string record = tree.read(recordPath);
    std::string planted = text;
    // The real record exists only after the build, so this case is filled in here: everything
    // before the last "end " is kept, which leaves a record with all its entries but without its
    // closing line.
    if (std::string(name) == "cut short") planted = record.substr(0, record.rfind("end "));
    tree.file(recordPath, planted);
    tree.file("parts/one.inc", "ONE, changed");  // a skip would now be wrong
    RunResult r = build(tree);
    // Everything built again; what DIR held right already is left as it is.
    harness::expectRun(r, "./a.html\npublic/a.html\n./b.html\npublic/b.html\n./blog/c.html\npublic/blog/c.html\n",
                       buildSummary(3, 3, 0, 0, 1), 0);
    EXPECT_EQ(tree.read("public/a.html"), "ONE, changed\na\n");
    EXPECT_EQ(tree.read("victim"), "V");
    EXPECT_EQ(tree.read(recordPath).rfind("tessel build record 1\n", 0), 0u);
    harness::expectRun(build(tree), "", buildSummary(0, 6, 0, 0), 0);
  }
}

// ---- pruning --------------------------------------------------------------------------

TEST(BuildPrune, WhatNoSourceGivesAnyMoreIsRemovedAndNothingElse) {
  // The build may remove what an earlier build put into the output folder and no more. Three files
  // of the user's are planted there after the first build, so the record knows none of them, and
  // one of them sits in a folder whose other files all lose their sources.
  TempTree tree;
  plantSite(tree);
  tree.file("old/gone.html", "{{tessel @parts/one.inc}}");
  tree.file("old/gone.css", "css");
  build(tree);
  tree.file("public/foreign.txt", "the user's");
  tree.file("public/old/mine.txt", "the user's too");
  tree.file("public/b.html.orig", "the user's backup");
  std::remove(tree.path("old/gone.html").c_str());
  std::remove(tree.path("old/gone.css").c_str());
  std::remove(tree.path("blog/c.html").c_str());
  tree.file("b.html", "{{tessel @parts/two.inc}}\nb\n{{tessel @plain.txt}}");  // plain.txt is now a part
  // The five removed are old/gone.html, old/gone.css, blog/c.html, plain.txt, which is now a part,
  // and the emptied folder blog. The folder old stays because of mine.txt. Up to date are a.html
  // and img/logo.png.
  RunResult r = build(tree);
  // blog/c.md is a part no longer, but a Markdown source, left out.
  harness::expectRun(r, "./b.html\npublic/b.html\n", buildSummary(1, 2, 0, 5), 0);
  Files left = published(tree);
  EXPECT_EQ(left, (Files{{"a.html", "file:ONE\na\n"},
                         {"b.html", "file:TWO\nb\nno directive\n"},
                         {"b.html.orig", "file:the user's backup"},
                         {"foreign.txt", "file:the user's"},
                         {"img", "dir"},
                         {"img/logo.png", std::string("file:\x89PNG\0\1", 11)},
                         {"old", "dir"},
                         {"old/mine.txt", "file:the user's too"}}));
  // Once the folder holds nothing of the user's, it goes too.
  std::remove(tree.path("public/old/mine.txt").c_str());
  // The one removal is the folder old itself. It was kept one build earlier, so the record must
  // still know it as a folder the build made, or it would now be taken for the user's and stay.
  harness::expectRun(build(tree), "", buildSummary(0, 3, 0, 1), 0);
  EXPECT_FALSE(tree.exists("public/old"));
}

// No record exists yet, so everything in the output folder is foreign. Three kinds of obstacle are
// met: a file where a page goes, a file where a folder is needed, and a link where a copy goes.
// The three copies are blog/post.css, outside.css and style.css.
TEST(BuildPrune, AForeignFileWhereTesselMustWriteIsOverwritten) {
  TempTree tree;
  tree.file("index.html", "{{tessel @h.inc}}");
  tree.file("h.inc", "H");
  tree.file("blog/post.css", "css");
  tree.file("style.css", "new style");
  tree.file("public/index.html", "someone else's");
  tree.file("public/blog", "a file where a folder goes");
  tree.file("outside.css", "not to be touched");
  // A link where a copy goes is replaced itself, never written through.
  tree.link("public/style.css", "../outside.css");
  RunResult r = build(tree);
  harness::expectRun(r, "./index.html\npublic/index.html\n", buildSummary(1, 0, 3, 0), 0);
  EXPECT_EQ(tree.read("public/index.html"), "H\n");
  EXPECT_EQ(tree.read("public/blog/post.css"), "css");
  EXPECT_EQ(tree.read("public/style.css"), "new style");
  EXPECT_TRUE(S_ISREG(statOf(tree, "public/style.css").st_mode));
  EXPECT_EQ(tree.read("outside.css"), "not to be touched");
}

// ---- refusals and failures --------------------------------------------------------------

TEST(BuildFailure, DirAtOrAboveTheTreeIsRefusedBeforeAnythingIsWritten) {
  // The seven spellings name the site's folder itself or one above it: relative, absolute, with a
  // slash or a dot at the end, and the root of the file system. A comparison of the texts alone
  // would miss some of them, such as ../site/. from within site.
  TempTree tree;
  tree.file("site/index.html", "{{tessel @h.inc}}");
  tree.file("site/h.inc", "H");
  Files before = tree.snapshot();
  for (const std::string& dir : {std::string("."), std::string(".."), std::string("./"), tree.root(),
                                 tree.root() + "/site/", std::string("../site/."), std::string("/")}) {
    SCOPED_TRACE(dir);
    RunOptions options;
    options.args = {"-C", "site", "--out=" + dir};
    RunResult r = harness::runTessel(tree.root(), options);
    // The message shows the folder without its trailing slashes, so "./" is shown as ".". The size
    // test keeps "/" from becoming empty.
    std::string shown = dir;
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    harness::expectRun(r, "",
                       "panic: refusing to build into \"" + shown +
                           "\": it is the folder being built or a folder above it\n"
                           "hint: name a new folder inside the site or beside it, as in tessel -o public\n",
                       2);
    // The snapshot covers the whole tree, above site as well, so a record or an empty output
    // folder left by a refused build would show.
    EXPECT_EQ(tree.snapshot(), before);
  }
  // Beside the tree is fine, and -C takes DIR relative to the folder it names.
  RunOptions beside;
  beside.args = {"-C", "site", "--out", "../www"};
  harness::expectRun(harness::runTessel(tree.root(), beside), "./index.html\n../www/index.html\n", buildSummary(1, 0, 0, 0),
                     0);
  EXPECT_EQ(tree.read("www/index.html"), "H\n");
}

void plantFailure(const TempTree& tree) {
  tree.file("a.html", "{{tessel @h.inc}}\na");
  tree.file("b.html", "{{tessel @missing.inc}}");
  tree.file("c.html", "{{tessel @h.inc}}\nc");
  tree.file("d.txt", "x\n{{tessel header.inc}}");
  tree.file("h.inc", "H");
  tree.file("z.css", "z");
}

TEST(BuildFailure, AFailureEndsTheBuildWithDirAndRecordInStep) {
  TempTree tree;
  plantFailure(tree);
  RunResult r = build(tree);
  harness::expectRun(r, "./a.html\npublic/a.html\n./b.html\nmissing.inc\n",
                     "panic: open missing.inc: no such file or directory\n"
                     "in ./b.html line 1: {{tessel @missing.inc}}\n",
                     2);
  // Nothing after the failing page is in the output folder, not even the plain copy z.css, and the
  // record names a.html alone.
  EXPECT_EQ(published(tree), (Files{{"a.html", "file:H\na\n"}}));
  std::optional<BuildRecord> record = parseRecord(tree.read(recordPath));
  ASSERT_TRUE(record.has_value()) << "the record is whole";
  EXPECT_EQ(record->outputs.size(), 1u);
  EXPECT_EQ(record->outputs.count("a.html"), 1u);
  // Fixed, the build goes on where it stopped: a is not built again.
  tree.file("missing.inc", "M");
  // d.txt loses its broken directive as well, or the next build would stop there. It is then a
  // plain copy, which with z.css makes two copies; b.html and c.html are built, and a.html is the
  // one up to date.
  tree.file("d.txt", "x");
  harness::expectRun(build(tree), "./b.html\npublic/b.html\n./c.html\npublic/c.html\n", buildSummary(2, 1, 2, 0), 0);
}

// With -k the build goes past both failures, yet still ends with status 2. A failed page gets no
// output: neither b.html nor d.txt is published, and the summary counts two pages and one copy.
// The summary comes after the failures on standard error.
TEST(BuildFailure, KeepGoingReportsEveryFailureAndBuildsTheRest) {
  TempTree tree;
  plantFailure(tree);
  RunResult r = build(tree, {"-k"});
  harness::expectRun(r, "./a.html\npublic/a.html\n./b.html\nmissing.inc\n./c.html\npublic/c.html\n./d.txt\n",
                     "panic: open missing.inc: no such file or directory\n"
                     "in ./b.html line 1: {{tessel @missing.inc}}\n"
                     "panic: include directive without a path: ./d.txt line 2\n"
                     "in ./d.txt line 2: {{tessel header.inc}}\n"
                     "hint: a directive names its file after \" @\", as in {{tessel @header.html}}\n" +
                         buildSummary(2, 0, 1, 0),
                     2);
  EXPECT_EQ(published(tree), (Files{{"a.html", "file:H\na\n"}, {"c.html", "file:H\nc\n"}, {"z.css", "file:z"}}));
}

TEST(BuildFailure, AnIncludeFromInsideDirIsRefused) {
  TempTree tree;
  tree.file("index.html", "{{tessel @public/other.html}}");
  tree.file("other.html", "{{tessel @h.inc}}");
  tree.file("h.inc", "H");
  // In the first build the included file does not exist yet when index.html is read, so the
  // failure is an ordinary missing file. The same run then makes public/other.html, because -k
  // lets it go on to other.html.
  harness::expectRun(build(tree, {"-k"}), "./index.html\npublic/other.html\n./other.html\npublic/other.html\n",
                     "panic: open public/other.html: no such file or directory\n"
                     "in ./index.html line 1: {{tessel @public/other.html}}\n" +
                         buildSummary(1, 0, 0, 0),
                     2);
  // Now the file is there and could be opened, and the refusal has to come from where it lies.
  // Otherwise the result of index.html would depend on what an earlier build had left.
  RunResult r = build(tree, {"-k"});
  harness::expectRun(r, "./index.html\n",
                     "panic: include public/other.html lies in the output folder public, which is never read as a "
                     "source\nin ./index.html line 1: {{tessel @public/other.html}}\n" +
                         buildSummary(0, 1, 0, 0),
                     2);
  EXPECT_FALSE(tree.exists("public/index.html"));
}

// ---- interruptions and a full disk -------------------------------------------------------

// tessel started in tree's root with args, its output thrown away, for a
// test that stops it by a signal: the child's pid (or -1).
pid_t startQuietly(const TempTree& tree, std::initializer_list<const char*> args) {
  // The caller has to wait for the returned child. The argument list ends with a null pointer, as
  // execve requires, and its strings are only pointed to, which is enough because the caller's
  // arguments outlive the call.
  std::vector<char*> argv = {const_cast<char*>("tessel")};
  for (const char* arg : args) argv.push_back(const_cast<char*>(arg));
  argv.push_back(nullptr);
  pid_t child = harness::forkChild();
  if (child != 0) return child;
  // From here on this is the child. Each way out is execve or _exit, so the copied test program
  // cannot go on with further tests or write its buffered output a second time.
  if (chdir(tree.root().c_str()) != 0) _exit(127);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  dup2(null, 2);
  char tz[] = "TZ=UTC0";
  char* env[] = {tz, nullptr};
  execve(TESSEL_BINARY, argv.data(), env);
  _exit(127);
}

// Sends signalNumber to child and waits for it to end (at most 60 s, then
// SIGKILL): whether it ended by then; status is its wait status.
bool stopAndWait(pid_t child, int signalNumber, int& status) {
  // The child must not have been waited for yet: once it has, its number may belong to another
  // process. The callers keep a flag for this and skip the call when the child has already ended.
  kill(child, signalNumber);
  for (int i = 0; i < 6000; ++i) {
    if (waitpid(child, &status, WNOHANG) == child) return true;
    usleep(10000);
  }
  // Even after the time limit the child is waited for, so no process outlives the test; status
  // then tells of SIGKILL, and the result is false.
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return false;
}

// A small first build gives the old file, "old\n" with 4 bytes. The second is to be caught while
// it writes 200 MiB, and whatever the moment, the output must have one of two sizes: 4, or
// 209715201 with the final newline.
TEST(BuildInterrupt, SigtermWhileABigPageIsWrittenLeavesTheOldOrTheNewFile) {
  TempTree tree;
  tree.file("big.html", "{{tessel @big.inc}}");
  tree.file("big.inc", "old");
  tree.file("small.css", "s");
  harness::expectRun(build(tree), "./big.html\npublic/big.html\n", buildSummary(1, 0, 1, 0), 0);
  {
    // The stream lives in its own block, so it is flushed and closed before the build starts;
    // otherwise the build could read a part that is not yet whole.
    std::ofstream big(tree.path("big.inc"), std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 200; ++i) big.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  pid_t child = startQuietly(tree, {"-o", "public"});
  ASSERT_GE(child, 0);
  // Wait (bounded: 60 s) for the temporary to appear, then stop the build.
  std::string temporary = tree.path("public/.tessel-tmp.big.html");
  bool seen = false;
  bool ended = false;
  int status = 0;
  // The child is polled along with the file, so a build that ends early does not cost the full
  // minute. Once waitpid has returned the child here, ended keeps it from being signalled or
  // waited for again.
  for (int i = 0; i < 12000 && !seen && !ended; ++i) {
    seen = access(temporary.c_str(), F_OK) == 0;
    ended = waitpid(child, &status, WNOHANG) == child;
    if (!seen && !ended) usleep(5000);
  }
  if (!ended && !stopAndWait(child, SIGTERM, status)) FAIL() << "the build did not end after SIGTERM";
  if (!seen) std::printf("[  NOTE    ] the temporary was never seen: the build was faster than the poll\n");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  struct stat info = statOf(tree, "public/big.html");
  EXPECT_TRUE(info.st_size == 4 || info.st_size == (off_t{200} << 20) + 1) << "size " << info.st_size;
  EXPECT_FALSE(tree.exists("public/.tessel-tmp.big.html"));
  std::optional<BuildRecord> record = parseRecord(tree.read(recordPath));
  ASSERT_TRUE(record.has_value());
  // Checked before the subscript below, which on a map would quietly add an empty entry for an
  // absent name.
  ASSERT_EQ(record->outputs.count("big.html"), 1u);
  EXPECT_EQ(record->outputs["big.html"].stamp.size, static_cast<uint64_t>(info.st_size))
      << "the record describes what DIR holds";
  // The next build finishes the job.
  RunResult r = build(tree);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(statOf(tree, "public/big.html").st_size, (off_t{200} << 20) + 1);
}

// On several threads a new output is put in place ahead of its turn. A
// stop signal while an earlier page is still being made (its part is large)
// takes back every output and folder placed after it: DIR then holds only
// what the record names, as on one thread. SIGKILL cannot be caught: what
// it leaves, the journal names. Either way the next build finishes the job.
TEST(BuildInterrupt, AStopWhileOutputsArePutInPlaceAheadLeavesOnlyWhatTheRecordNames) {
  for (int signalNumber : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(signalNumber));
    TempTree tree;
    tree.build(harness::manyPages(300));
    // This page follows f1/p100.html and has 64 MiB to include, so the pages after it can be
    // finished by other threads while its own turn is still running.
    tree.file("f1/p101.html", "{{tessel @big.inc}}");
    {
      std::ofstream big(tree.path("big.inc"), std::ios::binary | std::ios::trunc);
      std::string block(1 << 20, 'x');
      for (int i = 0; i < 64; ++i) big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    pid_t child = startQuietly(tree, {"-j", "8", "-o", "public"});
    ASSERT_GE(child, 0);
    // Every page of f2 comes after the large one: its folder appears only
    // ahead of that page's turn, or once it is done.
    bool ended = false;
    int status = 0;
    for (int i = 0; i < 60000 && !ended && !tree.exists("public/f2"); ++i) {
      ended = waitpid(child, &status, WNOHANG) == child;
      if (!ended) usleep(1000);
    }
    if (!ended && !stopAndWait(child, signalNumber, status)) FAIL() << "the build did not end after the signal";
    if (!WIFSIGNALED(status)) std::printf("[  NOTE    ] the build finished before the signal\n");
    std::optional<BuildRecord> record = parseRecord(tree.read(recordPath));
    ASSERT_TRUE(record.has_value());
    // Everything the record accounts for, gathered from its four lists: folders, made, the keys of
    // outputs, and the keys of written. The last one matters after SIGKILL, when no final record
    // could be written.
    std::set<std::string> named(record->folders.begin(), record->folders.end());
    named.insert(record->made.begin(), record->made.end());
    for (const auto& [rel, output] : record->outputs) named.insert(rel);
    for (const auto& [rel, stamp] : record->written) named.insert(rel);
    if (signalNumber != SIGKILL) {
      EXPECT_TRUE(record->written.empty()) << "the record was written anew";
    }
    for (const auto& [path, content] : tree.snapshot()) {
      if (path.rfind("public/", 0) != 0) continue;
      // The 7 characters cut off are "public/", since the record names its outputs relative to the
      // output folder. The check goes one way: a name in the record without a file is allowed.
      EXPECT_EQ(named.count(path.substr(7)), 1u) << path << " is in DIR, unnamed by the record";
    }
    RunResult r = build(tree);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(tree.exists("public/f2/p399.html"));
  }
}

// The leftovers lie at the top of the output folder and in a folder below it, and the third is the
// temporary of a name that itself begins with a dot. Their removal is not counted: the summary
// says 0 removed and five up to date.
TEST(BuildInterrupt, TemporariesLeftByAKilledBuildAreRemoved) {
  TempTree tree;
  plantSite(tree);
  build(tree);
  tree.file("public/.tessel-tmp.a.html", "half");
  tree.file("public/blog/.tessel-tmp.c.html", "half");
  tree.file("public/.tessel-tmp..tessel-build", "half");
  harness::expectRun(build(tree), "", buildSummary(0, 5, 0, 0), 0);
  EXPECT_FALSE(tree.exists("public/.tessel-tmp.a.html"));
  EXPECT_FALSE(tree.exists("public/blog/.tessel-tmp.c.html"));
  EXPECT_FALSE(tree.exists("public/.tessel-tmp..tessel-build"));
}

TEST(BuildInterrupt, ALinkPutInPlaceOfAFolderOfDirLeadsNothingOut) {
  TempTree tree;
  plantSite(tree);
  build(tree);
  TempTree outside;
  outside.file(".tessel-tmp.logo.png", "not tessel's");
  outside.file("logo.png", "not tessel's either");
  // rmdir takes only an empty folder, so the picture goes first. This is also why one copy has to
  // be made again while the other four outputs are up to date.
  std::remove(tree.path("public/img/logo.png").c_str());
  ASSERT_EQ(rmdir(tree.path("public/img").c_str()), 0);
  tree.link("public/img", outside.root());
  harness::expectRun(build(tree), "", buildSummary(0, 4, 1, 0), 0);
  EXPECT_TRUE(S_ISDIR(statOf(tree, "public/img").st_mode)) << "the link is replaced by a folder";
  EXPECT_EQ(tree.read("public/img/logo.png"), std::string("\x89PNG\0\1", 6));
  // Both files outside bear names the build would act on: one looks like a leftover temporary to
  // be removed, the other is the very name to be copied. Following the link at either step would
  // change this snapshot.
  EXPECT_EQ(outside.snapshot(),
            (Files{{".tessel-tmp.logo.png", "file:not tessel's"}, {"logo.png", "file:not tessel's either"}}));
}

// The output folder gets a file system of 256 KiB, and b.html needs 400 KiB. a.html fits and must
// stay whole; b.html must leave neither itself nor its temporary behind.
TEST(BuildInterrupt, AFullDiskLeavesNoPartialFileAndARecordInStep) {
  TempTree tree;
  tree.file("a.html", "{{tessel @h.inc}}\na");
  tree.file("b.html", "{{tessel @big.inc}}");
  tree.file("h.inc", "H");
  tree.file("big.inc", std::string(400 * 1024, 'y'));
  // The folder must exist beforehand, as it is the place the small file system is mounted on.
  tree.dir("public");
  std::string root = tree.root();
  // The tmpfs lives in the child's own mount namespace, so what it holds is
  // checked there, after the build, and reported on standard error.
  RunOptions options;
  RunResult r = harness::runFunction(
      [&] {
        // Making the mounts private first keeps the new one from spreading to the rest of the
        // system. A refusal of any of the three calls ends with status 77, which the test turns
        // into a skip with the reason taken from standard output.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tessel-test", (root + "/public").c_str(), "tmpfs", 0, "size=256k") != 0) {
          std::string why = std::string("cannot mount a private tmpfs: ") + std::strerror(errno);
          if (write(1, why.data(), why.size()) < 0) _exit(78);
          _exit(77);
        }
        if (chdir(root.c_str()) != 0) _exit(127);
        // The build runs in a second child, inside the namespace but as its own process, so that
        // this one is still there to look at the mounted folder once the build is over.
        pid_t tessel = harness::forkChild();
        if (tessel == 0) {
          char tz[] = "TZ=UTC0";
          char* env[] = {tz, nullptr};
          execle(TESSEL_BINARY, "tessel", "-o", "public", static_cast<char*>(nullptr), env);
          _exit(127);
        }
        int status = 0;
        waitpid(tessel, &status, 0);
        std::string problems;
        // The record lies at the site root, outside the small file system, so the path is taken
        // from the working folder set above.
        std::ifstream recordFile(recordPath, std::ios::binary);
        std::stringstream text;
        text << recordFile.rdbuf();
        std::optional<BuildRecord> record = parseRecord(text.str());
        if (!record || record->outputs.size() != 1 || record->outputs.count("a.html") != 1)
          problems += "CHECK: the record does not hold exactly a.html\n";
        if (access("public/b.html", F_OK) == 0) problems += "CHECK: a partial b.html\n";
        if (access("public/.tessel-tmp.b.html", F_OK) == 0) problems += "CHECK: a temporary left\n";
        std::ifstream a("public/a.html", std::ios::binary);
        std::stringstream aText;
        aText << a.rdbuf();
        if (aText.str() != "H\na\n") problems += "CHECK: a.html is not whole\n";
        // With nothing wrong this writes no bytes. Any CHECK line lands on standard error after
        // the build's own message, and the exact comparison in expectRun then fails and shows it.
        if (write(2, problems.data(), problems.size()) < 0) _exit(78);
        // The build's own status is passed on, so the test can expect 2; 100 stands for a build
        // that was ended by a signal.
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
      },
      options);
  if (r.exitStatus == 77) GTEST_SKIP() << r.out;
  harness::expectRun(r, "./a.html\npublic/a.html\n./b.html\n", "panic: write public/b.html: no space left on device\n",
                     2);
}

// ---- the record's own format ----------------------------------------------------------------

TEST(BuildRecordFormat, PathsWithAnyBytesComeBackAsTheyWent) {
  // The paths hold what a format of lines and spaces could trip over: spaces, a newline, a
  // carriage return, a tab and percent signs. "a b/%25" already looks like an escape and must not
  // be undone once too often. The numbers have their edges too: a negative time, a size of 0,
  // permission bits above 0777, and an input without a stamp.
  BuildRecord record;
  record.folders = {"a b", "a b/%25"};
  RecordOutput page;
  page.kind = OutputKind::page;
  page.stamp = {true, 12, 1703389200123456789};
  page.permissions = 0644;
  page.inputs = {{"./a b/x\ny.html", {true, 3, -5}}, {"parts/gone\r", {}}};
  record.outputs["a b/x\ny.html"] = page;
  RecordOutput copy;
  copy.stamp = {true, 0, 0};
  copy.permissions = 04755;
  copy.inputs = {{"./%tab\there", {true, 0, 0}}};
  record.outputs["%tab\there"] = copy;
  record.plainPages["./p.html"] = {true, 1, 2};
  std::string text = formatRecord(record);
  std::optional<BuildRecord> back = parseRecord(text);
  ASSERT_TRUE(back.has_value()) << text;
  EXPECT_EQ(back->folders, record.folders);
  EXPECT_EQ(back->outputs, record.outputs);
  EXPECT_EQ(back->plainPages, record.plainPages);
  // Writing the parsed record again must give the same text, which also catches a difference the
  // comparisons above cannot see, such as another order of lines.
  EXPECT_EQ(formatRecord(*back), text);
  // Any one line dropped, or one byte changed in a number, and the record is not used.
  EXPECT_FALSE(parseRecord(text.substr(0, text.size() - 1)).has_value());
  // cut is the newline before the line to drop and next the one that ends it, so "A\nB\nC\n" is
  // tried as "A\nC\n" and then as "A\nB\n". The first line is not dropped, and the loop ends when
  // cut reaches the final newline.
  for (size_t cut = text.find('\n'); cut != std::string::npos && cut + 1 < text.size();
       cut = text.find('\n', cut + 1)) {
    size_t next = text.find('\n', cut + 1);
    std::string dropped = text.substr(0, cut + 1) + text.substr(next + 1);
    EXPECT_FALSE(parseRecord(dropped).has_value()) << dropped;
  }
}

}  // namespace
