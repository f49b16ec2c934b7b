// Failures seen from outside, and what they leave: each failure the built
// tessel meets ends the run with the red path line where there is one, the
// fatal line, the directive and a hint where one fits, and status 2. Nothing
// is lost on the way: sources are never opened for writing, and a run that
// fails halfway keeps every earlier copy and writes nothing after the
// failure. What the program writes is watched with inotify, so a source
// opened for writing and closed unchanged still shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "harness.h"

namespace {

using namespace harness::entries;
using harness::expandedLines;
using harness::expectRun;
using harness::expectTree;
using harness::Files;
using harness::RunOptions;
using harness::RunResult;
using harness::Stamp;
using harness::TempTree;
using harness::Tree;
using harness::TreeCase;
using harness::WriteWatch;

const std::string longName(300, 'n');

// A missing file, a folder or a link where a file is expected, a path the
// system refuses, a copy that cannot be written: one row each, all ending
// with status 2. The rows made with denied depend on permission bits: they
// run as an unprivileged user when the suite runs as root.
TreeCase failure(std::string what, Tree tree, std::string out, std::string err, Files written = {}) {
  return {.what = std::move(what),
          .tree = std::move(tree),
          .out = std::move(out),
          .err = std::move(err),
          .status = 2,
          .written = std::move(written)};
}

TreeCase denied(std::string what, Tree tree, std::string out, std::string err) {
  TreeCase c = failure(std::move(what), std::move(tree), std::move(out), std::move(err));
  c.permissionBits = true;
  return c;
}

const TreeCase failureCases[] = {
    failure("missing include: earlier copies stay, the current one is not written",
            {file("a.html", "{{tessel @ok.inc}}"), file("ok.inc", "ok"),
             file("b.html", "x\n{{tessel @tmpl/head.html}}\n"), file("c.html", "{{tessel @ok.inc}}")},
            "./a.html\n./aOUT.html\n./b.html\ntmpl/head.html\n",
            "panic: open tmpl/head.html: no such file or directory\n"
            "in ./b.html line 2: {{tessel @tmpl/head.html}}\n",
            {{"aOUT.html", "file:ok\n"}}),
    failure("a candidate that is a directory",
            {folder("notes.txt")},
            "./notes.txt\n",
            "panic: read ./notes.txt: is a directory\n"),
    failure("a directory named like a candidate, inside a subfolder",
            {folder("blog/site.html/x")},
            "./blog/site.html\n",
            "panic: read ./blog/site.html: is a directory\n"),
    failure("a candidate whose name ends in a line feed prints no second one",
            {folder("x.txt.\n")},
            "./x.txt.\n",
            "panic: read ./x.txt.\n: is a directory\n"),
    failure("a dangling link as candidate",
            {symbolicLink("gone.html", "nowhere")},
            "./gone.html\n",
            "panic: open ./gone.html: no such file or directory\n"),
    failure("a file where a folder is expected on the include path",
            {file("index.html", "{{tessel @part.inc/x}}"), file("part.inc", "")},
            "./index.html\npart.inc/x\n",
            "panic: open part.inc/x: not a directory\nin ./index.html line 1: {{tessel @part.inc/x}}\n"),
    failure("an include path with a name too long",
            {file("index.html", "{{tessel @" + longName + "}}")},
            "./index.html\n" + longName + "\n",
            "panic: open " + longName + ": file name too long\nin ./index.html line 1: {{tessel @" + longName + "}}\n"),
    failure("an include path through a loop of links",
            {file("index.html", "{{tessel @loop1}}"), symbolicLink("loop1", "loop2"), symbolicLink("loop2", "loop1")},
            "./index.html\nloop1\n",
            "panic: open loop1: too many levels of symbolic links\nin ./index.html line 1: {{tessel @loop1}}\n"),
    failure("an empty include path",
            {file("index.html", "{{tessel @}}")},
            "./index.html\n\n",
            "panic: open : no such file or directory\nin ./index.html line 1: {{tessel @}}\n"),
    failure("an include path with % and a backslash prints literally",
            {file("index.html", "{{tessel @100%s\\n.inc}}")},
            "./index.html\n100%s\\n.inc\n",
            "panic: open 100%s\\n.inc: no such file or directory\nin ./index.html line 1: {{tessel @100%s\\n.inc}}\n"),
    failure("an include path holding a NUL byte names no file, not the file before the NUL",
            {file("index.html", std::string("{{tessel @a.inc\0b}}", 19)), file("a.inc", "A")},
            std::string("./index.html\na.inc\0b\n", 21),
            std::string("panic: open a.inc\0b: invalid argument\nin ./index.html line 1: {{tessel @a.inc\\x00b}}\n", 85)),
    failure("a folder where the copy goes",
            {file("index.html", "{{tessel @b.inc}}"), file("b.inc", "B"), folder("indexOUT.html")},
            "./index.html\n",
            "panic: open ./indexOUT.html: is a directory\n"),
    denied("no permission to read an include",
           {file("index.html", "{{tessel @secret.inc}}"), file("secret.inc", "S"), permissions("secret.inc", 0)},
           "./index.html\nsecret.inc\n",
           "panic: open secret.inc: permission denied\nin ./index.html line 1: {{tessel @secret.inc}}\n"),
    denied("no permission to search a folder on a candidate's path",
           {file("index.html", "{{tessel @locked/b.inc}}"), file("locked/b.inc", "B"), permissions("locked", 0600)},
           "./index.html\nlocked/b.inc\n",
           "panic: open locked/b.inc: permission denied\nin ./index.html line 1: {{tessel @locked/b.inc}}\n"),
    denied("a folder that does not allow creating the copy",
           {file("blog/index.html", "{{tessel @b.inc}}"), file("b.inc", "B"), permissions("blog", 0555)},
           "./blog/index.html\n",
           "panic: open ./blog/indexOUT.html: permission denied\n"),
    denied("an existing copy that is not writable",
           {file("index.html", "{{tessel @b.inc}}"), file("b.inc", "B"), file("indexOUT.html", "old"),
            permissions("indexOUT.html", 0444)},
           "./index.html\n",
           "panic: open ./indexOUT.html: permission denied\n"),
};

class Failures : public harness::TreeCases {};
TEST_P(Failures, EndTheRunWithTheRedLineTheFatalLineAndStatus2) { harness::runTreeCase(GetParam()); }
INSTANTIATE_TEST_SUITE_P(, Failures, testing::ValuesIn(failureCases), harness::treeCaseName);

// blog/post.html holds line, second of its lines, and the include it names
// is missing; blog/ holds files that a path relative to the candidate's
// folder would have meant.
TreeCase hintCase(const char* what, const std::string& line, const std::string& redPath, const std::string& fatal,
                  const std::string& hint) {
  return {.what = what,
          .tree = {file("blog/post.html", "<p>\n" + line + "\n"), file("blog/parts/nav.inc", "nav"),
                   file("blog/header.html", "the header")},
          .out = "./blog/post.html\n" + redPath + "\n",
          .err = "panic: " + fatal + "\nin ./blog/post.html line 2: " +
                 (line.back() == '\r' ? line.substr(0, line.size() - 1) + "\\r" : line) + "\n" + hint,
          .status = 2};
}

const TreeCase hintCases[] = {
    hintCase("carriage return", "{{tessel @header.html}}\r", "header.html\r",
             "open header.html\r: no such file or directory",
             "hint: the include path ends with a carriage return (CR LF line ends); save the file with LF line ends\n"),
    hintCase("three closing braces", "{{tessel @header.html}}}", "header.html}",
             "open header.html}: no such file or directory",
             "hint: the include path ends with a brace; close a directive with exactly two braces\n"),
    hintCase("text after the braces", "{{tessel @header.html}} <!-- top -->", "header.html <!-- top -->",
             "open header.html <!-- top -->: no such file or directory",
             "hint: the text after the closing braces became part of the include path\n"),
    hintCase("Markdown option after the braces", "{{tessel @news.md}} --md-to-html", "news.md --md-to-html",
             "open news.md --md-to-html: no such file or directory",
             "hint: --md-to-html stands after the closing braces and became part of the include path; write it "
             "before \" @\"\n"),
    hintCase("two directives", "{{tessel @header.html}}{{tessel @news.md}}", "header.html{{tessel",
             "open header.html{{tessel: no such file or directory",
             "hint: the include path runs into a second directive on the same line; put each directive on a line of "
             "its own\n"),
    hintCase("a second separator", "{{tessel @head.html @footer.html}}", "head.html",
             "open head.html: no such file or directory",
             "hint: the include path ends at a second \" @\" on the line\n"),
    hintCase("a file beside the candidate outranks other slips", "{{tessel @header.html @footer.html}}", "header.html",
             "open header.html: no such file or directory",
             "hint: paths are relative to the folder tessel runs in; did you mean blog/header.html?\n"),
    hintCase("a blank after the separator", "{{tessel @ header.html}}", " header.html",
             "open  header.html: no such file or directory",
             "hint: the include path begins or ends with a blank, which is part of the path\n"),
    hintCase("a path relative to the candidate's folder", "{{tessel @parts/nav.inc}}", "parts/nav.inc",
             "open parts/nav.inc: no such file or directory",
             "hint: paths are relative to the folder tessel runs in; did you mean blog/parts/nav.inc?\n"),
    hintCase("a missing file with no likely slip", "{{tessel @nowhere.inc}}", "nowhere.inc",
             "open nowhere.inc: no such file or directory", ""),
};

class Hints : public harness::TreeCases {};
TEST_P(Hints, NameTheDirectiveAndTheLikelySlip) { harness::runTreeCase(GetParam()); }
INSTANTIATE_TEST_SUITE_P(, Hints, testing::ValuesIn(hintCases), harness::treeCaseName);

// ---- nothing lost ------------------------------------------------------------------

// Every source of a varied tree, read once or many times, through links and
// as both a candidate and an include: afterwards the kernel has seen writes
// to the copies only, and every other entry has its bytes and times.
TEST(NothingLost, SourcesAreNeverOpenedForWriting) {
  TempTree tree;
  tree.file("a.html", "<a>\n{{tessel @parts/head.part}}\n{{tessel --md-to-html @parts/news.md}}\n");
  tree.file("b.txt", "no directive here\n");
  tree.file("c.html", "{{tessel @a.html}}\n{{tessel @parts/head.part}}");
  tree.file("parts/head.part", "<h1>head</h1>\n");
  tree.file("parts/news.md", "# News\n\n* one\n* two\n");
  tree.file("blog/post.html", "{{tessel @parts/head.part}}\n{{tessel --md-to-html @parts/news.md}}");
  tree.file("blog/post.html.orig", "{{tessel @b.txt}}");
  tree.file("blog/.hidden/x.html", "{{tessel @b.txt}}");
  tree.link("linked.html", "a.html");
  tree.link("mirror", "blog");
  Files before = tree.snapshot();
  tree.backdate();  // a rewrite within the same tick of the clock must still show in the times
  std::map<std::string, Stamp> stampsBefore = harness::stamps(tree);
  WriteWatch watch(tree);
  RunResult r = harness::runTessel(tree.root());
  std::set<std::string> changed = watch.changed();
  expectRun(r,
            expandedLines({"./a.html", "./blog/post.html", "./blog/post.html.orig", "./c.html", "./linked.html",
                           "./mirror/post.html", "./mirror/post.html.orig"}),
            "", 0);
  const std::set<std::string> copies = {"aOUT.html", "blog/postOUT.html", "cOUT.html", "linkedOUT.html"};
  std::erase_if(changed, [](const std::string& p) { return p.find(".tessel-tmp.") != std::string::npos; });
  EXPECT_EQ(changed, copies);
  Files after = tree.snapshot();
  std::map<std::string, Stamp> stampsAfter = harness::stamps(tree);
  for (const auto& [path, entry] : before) {
    EXPECT_EQ(after[path], entry) << path;
    EXPECT_TRUE(stampsAfter[path] == stampsBefore[path]) << path << " was touched";
  }
}

struct HalfwayCase {
  const char* what;
  std::function<void(const TempTree&)> spoil;  // makes the third candidate fail
  std::string out;
  std::string err;
  std::string readOnlyDirectory;  // needs a mount namespace: skipped where there is none
};

void PrintTo(const HalfwayCase& c, std::ostream* os) { *os << c.what; }

const std::string halfwayOut = "./1/a.html\n./1/aOUT.html\n./2/b.html\n./2/bOUT.html\n./3/c.html\n";

const HalfwayCase halfwayCases[] = {
    {"an include that cannot be read",
     [](const TempTree& t) { t.file("3/c.html", "{{tessel @i.part}}\n{{tessel @missing.part}}\n"); },
     halfwayOut + "missing.part\n",
     "panic: open missing.part: no such file or directory\n"
     "in ./3/c.html line 2: {{tessel @missing.part}}\n",
     ""},
    {"a copy that is a link to a full device",
     [](const TempTree& t) {
       std::remove(t.path("3/cOUT.html").c_str());
       t.link("3/cOUT.html", "/dev/full");
     },
     halfwayOut, "panic: write ./3/cOUT.html: no space left on device\n", ""},
    {"a copy on a read-only file system", [](const TempTree&) {}, halfwayOut,
     "panic: open ./3/cOUT.html: read-only file system\n", "3"},
};

// Five candidates in walk order; the third fails. The first two copies are
// written (one over a copy of an earlier run); the third's earlier copy and
// everything after it are left as they were, to the byte and the nanosecond.
class FailingHalfway : public testing::TestWithParam<HalfwayCase> {};

TEST_P(FailingHalfway, KeepsEarlierCopiesAndWritesNothingAfter) {
  const HalfwayCase& c = GetParam();
  TempTree tree;
  tree.file("i.part", "I");
  for (std::string name : {"1/a.html", "2/b.html", "3/c.html", "4/d.html", "e.html"})
    tree.file(name, "{{tessel @i.part}}");
  tree.file("1/aOUT.html", "copy of an earlier run");
  tree.file("3/cOUT.html", "copy of an earlier run");
  tree.file("4/dOUT.html", "copy of an earlier run");
  c.spoil(tree);
  Files before = tree.snapshot();
  tree.backdate();
  std::map<std::string, Stamp> stampsBefore = harness::stamps(tree);
  WriteWatch watch(tree);
  RunOptions options;
  options.readOnlyDirectory = c.readOnlyDirectory;
  options.timeoutSeconds = 20;
  RunResult r = harness::runTessel(tree.root(), options);
  std::set<std::string> changed = watch.changed();
  if (r.setupFailed && !c.readOnlyDirectory.empty())
    GTEST_SKIP() << "cannot mount a read-only folder here: " << r.setupError;
  expectRun(r, c.out, c.err, 2);
  std::erase_if(changed, [](const std::string& p) { return p.find(".tessel-tmp.") != std::string::npos; });
  EXPECT_EQ(changed, (std::set<std::string>{"1/aOUT.html", "2/bOUT.html"}));
  expectTree(tree, before, {{"1/aOUT.html", "file:I\n"}, {"2/bOUT.html", "file:I\n"}});
  std::map<std::string, Stamp> stampsAfter = harness::stamps(tree);
  for (const auto& [path, stamp] : stampsBefore)
    if (path != "1/aOUT.html") {
      EXPECT_TRUE(stampsAfter[path] == stamp) << path << " was touched";
    }
}

std::string halfwayName(const testing::TestParamInfo<HalfwayCase>& info) { return harness::testName(info.param.what); }

INSTANTIATE_TEST_SUITE_P(, FailingHalfway, testing::ValuesIn(halfwayCases), halfwayName);

}  // namespace
