// --deps: the Make rules of what each copy is made of, for names with
// blanks, "$" and "#", written whole through a temporary; then read by a real
// GNU make, which must find exactly the copy whose part changed out of date,
// rebuild it through tessel, and survive a deleted part.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "modes/deps.h"

namespace {

using harness::Files;
using harness::RunOptions;
using harness::RunResult;
using harness::TempTree;

// One row of the table: a path as tessel holds it, and the text that has to stand for it in a Make
// rule.
struct EscapeCase {
  std::string_view path;
  std::string_view escaped;
};

TEST(Deps, EscapesWhatMakeWouldTakeApart) {
  // The first and last rows belong together: a leading "./" is dropped, so "./index.html" becomes
  // "index.html", but "./" by itself stays, since dropping it would leave an empty name.
  const EscapeCase cases[] = {
      {"./index.html", "index.html"},
      {"my page.html", "my\\ page.html"},
      {"tab\there", "tab\\\there"},
      {"price$.html", "price$$.html"},
      {"no#1.inc", "no\\#1.inc"},
      {"c:d.inc", "c\\:d.inc"},
      {"back\\slash", "back\\slash"},  // a lone backslash stays as it is
      {"a\\ b", "a\\\\\\ b"},          // backslash before a blank: doubled, then the blank escaped
      {"trail\\", "trail\\\\"},        // before the rule's own colon or blank
      {"./", "./"},
  };
  for (const EscapeCase& c : cases) EXPECT_EQ(makeEscaped(c.path), c.escaped) << c.path;
}

// Each page puts a different special character into both a target and a prerequisite. x#y.txt uses
// no#1.inc twice and shares a b.inc with my page.html, so repeats within a page and across pages
// are both covered; plain.html has no directive and so gets neither a copy nor a rule.
void plantSite(const TempTree& tree) {
  tree.file("my page.html", "{{tessel @parts/a b.inc}}\n");
  tree.file("price$.html", "{{tessel @parts/cost$.inc}}\n");
  tree.file("x#y.txt",
            "{{tessel @parts/no#1.inc}}\n{{tessel --md-to-html @parts/a b.inc}}\n{{tessel @parts/no#1.inc}}\n");
  tree.file("plain.html", "no directive\n");
  tree.file("parts/a b.inc", "A\n");
  tree.file("parts/cost$.inc", "C\n");
  tree.file("parts/no#1.inc", "N\n");
}

// Prerequisites are the page first, then its parts in order of first use, each once: x#y.txt uses
// no#1, a b, no#1 and lists two parts. a b.inc serves two copies yet has a single empty rule. The
// make test below compares against this same text.
const std::string siteRules =
    "my\\ pageOUT.html: my\\ page.html parts/a\\ b.inc\n"
    "price$$OUT.html: price$$.html parts/cost$$.inc\n"
    "x\\#yOUT.txt: x\\#y.txt parts/no\\#1.inc parts/a\\ b.inc\n"
    "\n"
    "parts/a\\ b.inc:\n"
    "\n"
    "parts/cost$$.inc:\n"
    "\n"
    "parts/no\\#1.inc:\n";

const std::string siteOut =
    "./my page.html\n./my pageOUT.html\n./price$.html\n./price$OUT.html\n./x#y.txt\n./x#yOUT.txt\n";

TEST(Deps, OneRulePerCopyAndAnEmptyRulePerInclude) {
  TempTree tree;
  plantSite(tree);
  Files before = tree.snapshot();
  RunOptions options;
  options.args = {"--deps=site.d"};
  RunResult r = harness::runTessel(tree.root(), options);
  harness::expectRun(r, siteOut, "", 0);
  // Every line of a page, the empty one after its last newline included, comes out with a newline
  // added. So the part "A\n" gives "A\n" plus "\n" for the directive's line, then "\n" for the
  // empty line: "A\n\n\n".
  Files written = {{"my pageOUT.html", "file:A\n\n\n"},
                   {"price$OUT.html", "file:C\n\n\n"},
                   {"x#yOUT.txt", "file:N\n\n<p>A</p>\n\nN\n\n\n"},
                   {"site.d", "file:" + siteRules}};
  harness::expectTree(tree, before, written);
}

// With -k the run goes on to b.html after a.html fails, yet still exits with 2. The rules then
// hold nothing of a.html or gone.inc, and they replace the stale text in site/old.d, the name
// being taken relative to the -C directory.
TEST(Deps, AFailedPageHasNoRuleAndTheFileLandsAfterMinusC) {
  TempTree tree;
  tree.file("site/a.html", "{{tessel @gone.inc}}\n");
  tree.file("site/b.html", "{{tessel @b.inc}}\n");
  tree.file("site/b.inc", "B");
  tree.file("site/old.d", "stale rules\n");
  Files before = tree.snapshot();
  RunOptions options;
  options.args = {"-C", "site", "-k", "--deps", "old.d"};
  RunResult r = harness::runTessel(tree.root(), options);
  harness::expectRun(r, "./a.html\ngone.inc\n./b.html\n./bOUT.html\n",
                     "panic: open gone.inc: no such file or directory\n"
                     "in ./a.html line 1: {{tessel @gone.inc}}\n",
                     2);
  harness::expectTree(tree, before,
                      {{"site/bOUT.html", "file:B\n\n"}, {"site/old.d", "file:bOUT.html: b.html b.inc\n\nb.inc:\n"}});
}

TEST(Deps, InBuildModeOneRuleNamesEveryFileTheBuildRead) {
  TempTree tree;
  tree.file("site/my page.html", "{{tessel @parts/a b.inc}}\n");
  tree.file("site/v1.2/b.txt", "{{tessel @parts/a b.inc}}\n{{tessel @../shared/s.inc}}\n");
  tree.file("site/parts/a b.inc", "A\n");
  tree.file("shared/s.inc", "S\n");
  RunOptions options;
  options.args = {"-C", "site", "-o", "out dir", "--deps", ".site.d"};
  RunResult r = harness::runTessel(tree.root(), options);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(tree.read("site/.site.d"),
            ".site.d: my\\ page.html parts/a\\ b.inc v1.2/b.txt ../shared/s.inc\n"
            "\nmy\\ page.html:\n\nparts/a\\ b.inc:\n\nv1.2/b.txt:\n\n../shared/s.inc:\n");
  EXPECT_EQ(tree.read("site/out dir/v1.2/b.txt"), "A\n\nS\n\n\n");
}

TEST(Deps, AFileThatCannotBeWrittenEndsTheRun) {
  TempTree tree;
  tree.file("b.html", "{{tessel @b.inc}}\n");
  tree.file("b.inc", "B");
  tree.dir("deps.d");
  RunOptions options;
  options.args = {"--deps", "deps.d"};
  RunResult r = harness::runTessel(tree.root(), options);
  EXPECT_EQ(r.exitStatus, 2);
  // Opened as a copy is, before anything is written.
  EXPECT_EQ(harness::afterStartUpLine(r.err), "panic: open deps.d: is a directory\n");
}

TEST(Deps, AnEmptyFileNameIsRefused) {
  TempTree tree;
  tree.file("b.html", "{{tessel @b.inc}}\n");
  Files before = tree.snapshot();
  // The option as last argument with no value, and the option with an empty one. The message is
  // matched from the first byte of standard error, so the refusal comes ahead of any start-up
  // line; the usage text after it is left open.
  for (const char* arg : {"--deps", "--deps="}) {
    RunOptions options;
    options.args = {arg};
    RunResult r = harness::runTessel(tree.root(), options);
    EXPECT_EQ(r.exitStatus, 2) << arg;
    EXPECT_EQ(r.err.rfind("panic: option --deps needs a file name; usage: ", 0), 0u) << arg << ": " << r.err;
  }
  harness::expectTree(tree, before, {});
}

std::string findMake() {
  for (const char* candidate : {"/usr/bin/make", "/bin/make", "/usr/local/bin/make"})
    if (access(candidate, X_OK) == 0) return candidate;
  return {};
}

// Returns void because ASSERT_EQ needs that; a failure here leaves this helper but does not stop
// the calling test.
void setTime(const TempTree& tree, const std::string& relative, std::time_t when) {
  timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, tree.path(relative).c_str(), times, 0), 0) << relative;
}

RunResult runMake(const std::string& make, const TempTree& tree, const std::vector<std::string>& args) {
  RunOptions options;
  options.args = args;
  options.env = {"TZ=UTC0", "PATH=/usr/bin:/bin", "LC_ALL=C"};
  return harness::run(make, tree.root(), options);
}

// The copies that make finds out of date, from the probe's echo lines.
std::string outOfDate(const std::string& make, const TempTree& tree) {
  // With -s make prints neither commands nor "Nothing to be done", so an empty result means every
  // copy is up to date. The probe's recipe creates no file, so asking changes nothing.
  RunResult r = runMake(make, tree, {"-s", "-f", "probe.mk"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  return r.out;
}

TEST(Deps, GnuMakeRebuildsExactlyTheCopyWhosePartChanged) {
  std::string make = findMake();
  if (make.empty()) GTEST_SKIP() << "GNU make is not installed (apt-get install make)";
  TempTree tree;
  plantSite(tree);
  // The pattern rules in both makefiles name no prerequisites; those come from site.d alone. The
  // leading "-" of -include lets the first run start before site.d exists. In the probe, the
  // single quotes keep the shell from expanding "$OUT" in price$OUT.html.
  const std::string copies = "all: my\\ pageOUT.html price$$OUT.html x\\#yOUT.txt\n";
  // The probe only names the copies make would remake; the Makefile runs tessel.
  tree.file("probe.mk", copies + "%OUT.html %OUT.txt: ; @echo 'remake $@'\n-include site.d\n");
  tree.file("Makefile", copies + "%OUT.html %OUT.txt: ; " TESSEL_BINARY " --deps site.d\n-include site.d\n");

  EXPECT_EQ(outOfDate(make, tree), "remake my pageOUT.html\nremake price$OUT.html\nremake x#yOUT.txt\n");
  RunResult first = runMake(make, tree, {"-s"});
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  ASSERT_EQ(tree.read("site.d"), siteRules);

  // Explicit times put the sources 50 seconds before the copies, so the result does not hang on
  // how fast the files were written or on the clock's resolution.
  std::time_t now = std::time(nullptr);
  for (const char* source :
       {"my page.html", "price$.html", "x#y.txt", "parts/a b.inc", "parts/cost$.inc", "parts/no#1.inc"})
    setTime(tree, source, now - 100);
  for (const char* copy : {"my pageOUT.html", "price$OUT.html", "x#yOUT.txt"}) setTime(tree, copy, now - 50);
  EXPECT_EQ(outOfDate(make, tree), "");

  // Rewriting the part gives it the present time, later than the copies' now - 50. Of the three
  // rules, just the one for price$OUT.html lists it.
  tree.file("parts/cost$.inc", "C2\n");
  EXPECT_EQ(outOfDate(make, tree), "remake price$OUT.html\n");
  // -n prints the recipe without running it: one line, because one copy is out of date. The copy
  // is still old for the real rebuild that follows.
  RunResult dryRun = runMake(make, tree, {"-n"});
  EXPECT_EQ(dryRun.out, TESSEL_BINARY " --deps site.d\n");
  RunResult rebuild = runMake(make, tree, {"-s"});
  ASSERT_EQ(rebuild.exitStatus, 0) << rebuild.err;
  EXPECT_EQ(tree.read("price$OUT.html"), "C2\n\n\n");
  EXPECT_EQ(outOfDate(make, tree), "");

  // The empty rule keeps make going when a part is deleted: the copy is out
  // of date, and tessel is the one to say what is missing.
  ASSERT_EQ(unlink(tree.path("parts/no#1.inc").c_str()), 0);
  EXPECT_EQ(outOfDate(make, tree), "remake x#yOUT.txt\n");
}

}  // namespace
