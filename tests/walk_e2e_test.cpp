// The built tessel run in fresh temporary trees with a scrubbed environment:
// walk order, entry classification, the newline rules of the expansion, the
// failures and their console lines, the guards for links, pipes and
// directives without a path, and the command line. Every run compares
// standard output, standard error, exit status and the tree byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

using harness::RunOptions;
using harness::RunResult;
using harness::TempTree;
using harness::visible;
using harness::expandedLines;
using harness::expectRun;
using harness::expectTree;
using harness::Files;

TEST(Walk, AnEmptyFolderPrintsOnlyTheStartUpLine) {
  TempTree tree;
  RunResult r = harness::runTessel(tree.root());
  expectRun(r, "", "", 0);
  EXPECT_TRUE(harness::isStartUpLine(r.err)) << visible(r.err);
  expectTree(tree, {}, {});
}

// The local time at some moment of [from, to], as the start-up line shows it
// for a zone that is offsetHours ahead of UTC.
bool shownBetween(const std::string& line, std::time_t from, std::time_t to, int offsetHours) {
  for (std::time_t t = from; t <= to; ++t) {
    std::time_t shifted = t + offsetHours * 3600;
    std::tm utc {};
    gmtime_r(&shifted, &utc);
    char expected[64];
    std::strftime(expected, sizeof expected, "%Y/%m/%d %H:%M:%S tessel\n", &utc);
    if (line == expected) return true;
  }
  return false;
}

TEST(Walk, TheStartUpLineShowsTheLocalDateAndTime) {
  TempTree tree;
  for (const auto& [zone, offset] : std::vector<std::pair<std::string, int>>{{"UTC0", 0}, {"<+14>-14", 14}, {"<-11>11", -11}}) {
    RunOptions options;
    options.env = {"TZ=" + zone};
    std::time_t from = std::time(nullptr);
    RunResult r = harness::runTessel(tree.root(), options);
    std::time_t to = std::time(nullptr);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_TRUE(shownBetween(r.err, from, to, offset)) << zone << ": " << visible(r.err);
  }
}

TEST(Walk, GoesDepthFirstInByteOrderWithUpperCaseFirst) {
  TempTree tree;
  const std::string directive = "{{tessel @part.inc}}\n";
  tree.file("part.inc", "P");
  for (const char* name : {"alpha.html", "Zeta.html", "B/x.html", "a/y.html", "a/b/z.html", "m/n.txt", "m.html",
                           "\xc3\xa9t\xc3\xa9.html", "_.txt", "0.html"})
    tree.file(name, directive);
  Files before = tree.snapshot();
  RunResult r = harness::runTessel(tree.root());
  expectRun(r,
            expandedLines({"./0.html", "./B/x.html", "./Zeta.html", "./_.txt", "./a/b/z.html", "./a/y.html",
                       "./alpha.html", "./m/n.txt", "./m.html", "./\xc3\xa9t\xc3\xa9.html"}),
            "", 0);
  expectTree(tree, before,
             {{"0OUT.html", "file:P\n\n"}, {"B/xOUT.html", "file:P\n\n"}, {"ZetaOUT.html", "file:P\n\n"},
              {"_OUT.txt", "file:P\n\n"}, {"a/b/zOUT.html", "file:P\n\n"}, {"a/yOUT.html", "file:P\n\n"},
              {"alphaOUT.html", "file:P\n\n"}, {"m/nOUT.txt", "file:P\n\n"}, {"mOUT.html", "file:P\n\n"},
              {"\xc3\xa9t\xc3\xa9OUT.html", "file:P\n\n"}});
}

TEST(Walk, ClassifiesEntriesByTheirNamesAlone) {
  TempTree tree;
  const std::string directive = "{{tessel @inc/part.inc}}\n";
  tree.file("inc/part.inc", "P");
  for (const char* name : {".git/index.html", "deep/.hidden/x.html", "release-1.2/index.html", "site.assets/a.html",
                           "Index.HTML", "page.htm", "archive.tar.gz", "a.b.html", "news.md"})
    tree.file(name, directive);
  tree.file("notes.txt.bak", directive);
  tree.file("page.html.orig", directive);
  tree.file(".html", directive);
  tree.file("a.txt", "{{tessel @inc/first.inc}}");
  tree.file("inc/first.inc", "first");
  tree.file("a.txt.bak", "{{tessel @inc/second.inc}}");
  tree.file("inc/second.inc", "second");
  tree.file("plain.html", "<p>no directive here</p>\n");
  tree.file("README", "{{tessel @inc/part.inc}}\n");
  tree.file("Makefile", "all:\n");
  Files before = tree.snapshot();
  RunResult r = harness::runTessel(tree.root());
  expectRun(r, expandedLines({"./.html", "./a.txt", "./a.txt.bak", "./notes.txt.bak", "./page.html.orig"}), "", 0);
  // a.txt and a.txt.bak share the copy name; a.txt.bak sorts later and wins.
  expectTree(tree, before,
             {{"OUT.html", "file:P\n\n"}, {"aOUT.txt", "file:second\n"}, {"notesOUT.txt", "file:P\n\n"},
              {"pageOUT.html", "file:P\n\n"}});
}

TEST(Walk, CopiesFromAnEarlierRunAreCandidatesButNotInTheSameRun) {
  TempTree tree;
  tree.file("index.html", "{{tessel @inner.inc}}");
  tree.file("inner.inc", "{{tessel @leaf.inc}}");
  tree.file("leaf.inc", "leaf");
  RunResult first = harness::runTessel(tree.root());
  expectRun(first, expandedLines({"./index.html"}), "", 0);
  EXPECT_FALSE(tree.exists("indexOUTOUT.html"));
  EXPECT_EQ(tree.read("indexOUT.html"), "{{tessel @leaf.inc}}\n");
  RunResult second = harness::runTessel(tree.root());
  expectRun(second, expandedLines({"./index.html", "./indexOUT.html"}), "", 0);
  EXPECT_EQ(tree.read("indexOUTOUT.html"), "leaf\n\n");
}

TEST(Walk, ExpandsWithTheNewlineRulesAndPathsRelativeToTheRunFolder) {
  TempTree tree;
  tree.file("b.txt", "B\n");
  tree.file("parts/b.inc", "B");
  tree.file("index.html", "a\n{{tessel @b.txt}}\nc\n");
  tree.file("blog/post.html", "{{tessel @parts/b.inc}}");
  tree.file("crlf.html", "x\r\n{{tessel @parts/b.inc}}\n\r\n");
  Files before = tree.snapshot();
  RunResult r = harness::runTessel(tree.root());
  // b.txt is a candidate too, but holds no marker: read, nothing printed.
  expectRun(r, expandedLines({"./blog/post.html", "./crlf.html", "./index.html"}), "", 0);
  expectTree(tree, before,
             {{"indexOUT.html", "file:a\nB\n\nc\n\n"}, {"blog/postOUT.html", "file:B\n"},
              {"crlfOUT.html", "file:x\r\nB\n\r\n\n"}});
}

TEST(Walk, ACopyOverwritesAnOlderOneAndKeepsItsMode) {
  TempTree tree;
  tree.file("index.html", "{{tessel @b.inc}}");
  tree.file("b.inc", "new");
  tree.file("indexOUT.html", "a much longer content left by an earlier run\n");
  chmod(tree.path("indexOUT.html").c_str(), 0640);
  RunResult r = harness::runTessel(tree.root());
  expectRun(r, expandedLines({"./index.html"}), "", 0);
  EXPECT_EQ(tree.read("indexOUT.html"), "new\n");
  struct stat info {};
  ASSERT_EQ(stat(tree.path("indexOUT.html").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// ---- failures ------------------------------------------------------------------

struct FailureCase {
  const char* what;
  std::function<void(const TempTree&)> build;
  std::string out;
  std::string err;  // after the start-up line
  Files written;    // entries that differ from the tree as built
  bool needsPermissionBits = false;
};

const std::string longName(300, 'n');

TEST(Failures, EndTheRunWithTheRedLineTheFatalLineAndStatus2) {
  const std::vector<FailureCase> cases = {
      {"missing include: earlier copies stay, the current one is not written",
       [](const TempTree& t) {
         t.file("a.html", "{{tessel @ok.inc}}");
         t.file("ok.inc", "ok");
         t.file("b.html", "x\n{{tessel @tmpl/head.html}}\n");
         t.file("c.html", "{{tessel @ok.inc}}");
       },
       "./a.html\n./aOUT.html\n./b.html\ntmpl/head.html\n",
       "panic: open tmpl/head.html: no such file or directory\n"
       "in ./b.html line 2: {{tessel @tmpl/head.html}}\n",
       {{"aOUT.html", "file:ok\n"}}},
      {"a candidate that is a directory",
       [](const TempTree& t) { t.dir("notes.txt"); },
       "./notes.txt\n", "panic: read ./notes.txt: is a directory\n", {}},
      {"a directory named like a candidate, inside a subfolder",
       [](const TempTree& t) { t.dir("blog/site.html/x"); },
       "./blog/site.html\n", "panic: read ./blog/site.html: is a directory\n", {}},
      {"a candidate whose name ends in a line feed prints no second one",
       [](const TempTree& t) { t.dir("x.txt.\n"); },
       "./x.txt.\n", "panic: read ./x.txt.\n: is a directory\n", {}},
      {"a dangling link as candidate",
       [](const TempTree& t) { t.link("gone.html", "nowhere"); },
       "./gone.html\n", "panic: open ./gone.html: no such file or directory\n", {}},
      {"a file where a folder is expected on the include path",
       [](const TempTree& t) {
         t.file("index.html", "{{tessel @part.inc/x}}");
         t.file("part.inc", "");
       },
       "./index.html\npart.inc/x\n",
       "panic: open part.inc/x: not a directory\nin ./index.html line 1: {{tessel @part.inc/x}}\n", {}},
      {"an include path with a name too long",
       [](const TempTree& t) { t.file("index.html", "{{tessel @" + longName + "}}"); },
       "./index.html\n" + longName + "\n",
       "panic: open " + longName + ": file name too long\nin ./index.html line 1: {{tessel @" + longName + "}}\n", {}},
      {"an include path through a loop of links",
       [](const TempTree& t) {
         t.file("index.html", "{{tessel @loop1}}");
         t.link("loop1", "loop2");
         t.link("loop2", "loop1");
       },
       "./index.html\nloop1\n",
       "panic: open loop1: too many levels of symbolic links\nin ./index.html line 1: {{tessel @loop1}}\n", {}},
      {"an empty include path",
       [](const TempTree& t) { t.file("index.html", "{{tessel @}}"); },
       "./index.html\n\n", "panic: open : no such file or directory\nin ./index.html line 1: {{tessel @}}\n", {}},
      {"an include path with % and a backslash prints literally",
       [](const TempTree& t) { t.file("index.html", "{{tessel @100%s\\n.inc}}"); },
       "./index.html\n100%s\\n.inc\n",
       "panic: open 100%s\\n.inc: no such file or directory\nin ./index.html line 1: {{tessel @100%s\\n.inc}}\n", {}},
      {"an include path holding a NUL byte names no file, not the file before the NUL",
       [](const TempTree& t) {
         t.file("index.html", std::string("{{tessel @a.inc\0b}}", 19));
         t.file("a.inc", "A");
       },
       std::string("./index.html\na.inc\0b\n", 21),
       std::string("panic: open a.inc\0b: invalid argument\nin ./index.html line 1: {{tessel @a.inc\0b}}\n", 82), {}},
      {"a folder where the copy goes",
       [](const TempTree& t) {
         t.file("index.html", "{{tessel @b.inc}}");
         t.file("b.inc", "B");
         t.dir("indexOUT.html");
       },
       "./index.html\n", "panic: open ./indexOUT.html: is a directory\n", {}},
      {"the device fills up while the copy is written",
       [](const TempTree& t) {
         t.file("index.html", "{{tessel @b.inc}}");
         t.file("b.inc", "B");
         t.link("indexOUT.html", "/dev/full");
       },
       "./index.html\n", "panic: write ./indexOUT.html: no space left on device\n", {}},
      {"no permission to read an include",
       [](const TempTree& t) {
         t.file("index.html", "{{tessel @secret.inc}}");
         t.file("secret.inc", "S");
         chmod(t.path("secret.inc").c_str(), 0);
       },
       "./index.html\nsecret.inc\n",
       "panic: open secret.inc: permission denied\nin ./index.html line 1: {{tessel @secret.inc}}\n", {}, true},
      {"no permission to search a folder on a candidate's path",
       [](const TempTree& t) {
         t.file("index.html", "{{tessel @locked/b.inc}}");
         t.file("locked/b.inc", "B");
         chmod(t.path("locked").c_str(), 0600);
       },
       "./index.html\nlocked/b.inc\n",
       "panic: open locked/b.inc: permission denied\nin ./index.html line 1: {{tessel @locked/b.inc}}\n", {}, true},
      {"a folder that does not allow creating the copy",
       [](const TempTree& t) {
         t.file("blog/index.html", "{{tessel @b.inc}}");
         t.file("b.inc", "B");
         chmod(t.path("blog").c_str(), 0555);
       },
       "./blog/index.html\n", "panic: open ./blog/indexOUT.html: permission denied\n", {}, true},
      {"an existing copy that is not writable",
       [](const TempTree& t) {
         t.file("index.html", "{{tessel @b.inc}}");
         t.file("b.inc", "B");
         t.file("indexOUT.html", "old");
         chmod(t.path("indexOUT.html").c_str(), 0444);
       },
       "./index.html\n", "panic: open ./indexOUT.html: permission denied\n", {}, true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsPermissionBits && geteuid() == 0) {
      std::printf("row not run (running as root, which ignores permission bits): %s\n", c.what);
      continue;
    }
    TempTree tree;
    c.build(tree);
    Files before = tree.snapshot();
    RunResult r = harness::runTessel(tree.root());
    expectRun(r, c.out, c.err, 2);
    expectTree(tree, before, c.written);
  }
}

TEST(Failures, PermissionBitsNeedANonRootUser) {
  if (geteuid() == 0) GTEST_SKIP() << "running as root, which ignores permission bits: the permission rows of "
                                      "Failures.EndTheRunWithTheRedLineTheFatalLineAndStatus2 were not run";
}

TEST(Failures, AReadOnlyFileSystemRefusesTheCopy) {
  TempTree tree;
  tree.file("site/index.html", "{{tessel @b.inc}}");
  tree.file("b.inc", "B");
  Files before = tree.snapshot();
  RunOptions options;
  options.readOnlyDirectory = "site";
  RunResult r = harness::runTessel(tree.root(), options);
  if (r.setupFailed) GTEST_SKIP() << "cannot mount a read-only folder here: " << r.setupError;
  expectRun(r, "./site/index.html\n", "panic: open ./site/indexOUT.html: read-only file system\n", 2);
  expectTree(tree, before, {});
}

// ---- guards ------------------------------------------------------------------

TEST(Guards, ADirectiveWithoutAPathEndsTheRunBeforeItsCopyIsWritten) {
  TempTree tree;
  tree.file("a.html", "{{tessel @b.inc}}");
  tree.file("b.inc", "B");
  tree.file("index.html", "<html>\n<body>\n{{tessel header.html}}\n</body>\n");
  tree.file("header.html", "<h1>x</h1>");
  Files before = tree.snapshot();
  RunResult r = harness::runTessel(tree.root());
  expectRun(r, "./a.html\n./aOUT.html\n./index.html\n",
            "panic: include directive without a path: ./index.html line 3\n"
            "in ./index.html line 3: {{tessel header.html}}\n"
            "hint: a directive names its file after \" @\", as in {{tessel @header.html}}\n",
            2);
  expectTree(tree, before, {{"aOUT.html", "file:B\n"}});
}

TEST(Guards, AFolderAlreadyOpenHigherUpIsNotWalkedAgain) {
  TempTree tree;
  tree.file("index.html", "{{tessel @b.inc}}");
  tree.file("b.inc", "B");
  tree.file("sub/p.html", "{{tessel @b.inc}}");
  tree.link("loop", ".");
  tree.link("sub/up", "..");
  tree.link("sub/self", "../sub");
  // A link to a folder that is not above it is no cycle: it is walked.
  tree.link("alias", "sub");
  Files before = tree.snapshot();
  RunResult r = harness::runTessel(tree.root());
  expectRun(r, expandedLines({"./alias/p.html", "./index.html", "./sub/p.html"}), "", 0);
  expectTree(tree, before, {{"indexOUT.html", "file:B\n"}, {"sub/pOUT.html", "file:B\n"}});
}

TEST(Guards, PipesSocketsAndDevicesFoundByTheWalkAreSkipped) {
  TempTree tree;
  tree.file("a.html", "{{tessel @b.inc}}");
  tree.file("b.inc", "B");
  tree.fifo("pipe.html");
  tree.fifo("pipe");
  tree.socket("sock.txt");
  tree.link("null.html", "/dev/null");
  tree.link("zero.txt", "/dev/zero");
  tree.link("linkedpipe.html", "pipe.html");
  Files before = tree.snapshot();
  RunOptions options;
  options.timeoutSeconds = 20;
  RunResult r = harness::runTessel(tree.root(), options);
  expectRun(r, expandedLines({"./a.html"}), "", 0);
  expectTree(tree, before, {{"aOUT.html", "file:B\n"}});
}

TEST(Guards, APathNamedByADirectiveIsOpenedAsAsked) {
  TempTree tree;
  tree.file("index.html", "{{tessel @/dev/null}}\n{{tessel @sock.inc}}\n");
  tree.socket("sock.inc");
  RunResult r = harness::runTessel(tree.root());
  expectRun(r, "./index.html\nsock.inc\n",
            "panic: open sock.inc: no such device or address\nin ./index.html line 2: {{tessel @sock.inc}}\n", 2);
}

struct HintCase {
  const char* what;
  std::string line;
  std::string redPath;
  std::string fatal;
  std::string hint;
};

TEST(Guards, DiagnosticsNameTheDirectiveAndTheLikelySlip) {
  const std::vector<HintCase> cases = {
      {"carriage return", "{{tessel @header.html}}\r", "header.html\r", "open header.html\r: no such file or directory",
       "hint: the include path ends with a carriage return (CR LF line ends); save the file with LF line ends\n"},
      {"three closing braces", "{{tessel @header.html}}}", "header.html}", "open header.html}: no such file or directory",
       "hint: the include path ends with a brace; close a directive with exactly two braces\n"},
      {"text after the braces", "{{tessel @header.html}} <!-- top -->", "header.html <!-- top -->",
       "open header.html <!-- top -->: no such file or directory",
       "hint: the text after the closing braces became part of the include path\n"},
      {"Markdown option after the braces", "{{tessel @news.md}} --md-to-html", "news.md --md-to-html",
       "open news.md --md-to-html: no such file or directory",
       "hint: --md-to-html stands after the closing braces and became part of the include path; write it before "
       "\" @\"\n"},
      {"two directives", "{{tessel @header.html}}{{tessel @news.md}}", "header.html{{tessel",
       "open header.html{{tessel: no such file or directory",
       "hint: the include path runs into a second directive on the same line; put each directive on a line of its "
       "own\n"},
      {"a second separator", "{{tessel @head.html @footer.html}}", "head.html",
       "open head.html: no such file or directory", "hint: the include path ends at a second \" @\" on the line\n"},
      {"a file beside the candidate outranks other slips", "{{tessel @header.html @footer.html}}", "header.html",
       "open header.html: no such file or directory",
       "hint: paths are relative to the folder tessel runs in; did you mean blog/header.html?\n"},
      {"a blank after the separator", "{{tessel @ header.html}}", " header.html",
       "open  header.html: no such file or directory",
       "hint: the include path begins or ends with a blank, which is part of the path\n"},
      {"a path relative to the candidate's folder", "{{tessel @parts/nav.inc}}", "parts/nav.inc",
       "open parts/nav.inc: no such file or directory",
       "hint: paths are relative to the folder tessel runs in; did you mean blog/parts/nav.inc?\n"},
      {"a missing file with no likely slip", "{{tessel @nowhere.inc}}", "nowhere.inc",
       "open nowhere.inc: no such file or directory", ""},
  };
  for (const HintCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.file("blog/post.html", "<p>\n" + c.line + "\n");
    tree.file("blog/parts/nav.inc", "nav");
    tree.file("blog/header.html", "the header");
    RunResult r = harness::runTessel(tree.root());
    expectRun(r, "./blog/post.html\n" + c.redPath + "\n",
              "panic: " + c.fatal + "\nin ./blog/post.html line 2: " + c.line + "\n" + c.hint, 2);
  }
}

// ---- command line ----------------------------------------------------------------

TEST(CommandLine, HelpAndVersionPrintOnStandardOutputAndWalkNothing) {
  TempTree tree;
  tree.file("index.html", "{{tessel @b.inc}}");
  tree.file("b.inc", "B");
  Files before = tree.snapshot();
  // Help and version win wherever they stand, even beside arguments that
  // would be refused.
  const std::vector<std::vector<std::string>> helps = {{"--help"}, {"-h"}, {"x", "--help"}, {"-C", "nosuch", "-h"}};
  for (const std::vector<std::string>& args : helps) {
    RunOptions options;
    options.args = args;
    RunResult r = harness::runTessel(tree.root(), options);
    EXPECT_EQ(r.exitStatus, 0) << args.back();
    EXPECT_EQ(r.out.rfind("usage: tessel [-C DIR]", 0), 0u) << args.back() << ": " << r.out;
    EXPECT_NE(r.out.find("{{tessel @"), std::string::npos) << "the help shows the directive syntax";
    EXPECT_EQ(r.err, "") << args.back();
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--version"}, {"-q", "--version"}}) {
    RunOptions version;
    version.args = args;
    RunResult r = harness::runTessel(tree.root(), version);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "tessel " TESSEL_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
  expectTree(tree, before, {});
}

TEST(CommandLine, DashCRunsAsIfStartedInTheFolder) {
  TempTree tree;
  tree.file("site/index.html", "{{tessel @parts/b.inc}}");
  tree.file("site/parts/b.inc", "B");
  tree.file("outside.html", "{{tessel @site/parts/b.inc}}");
  Files before = tree.snapshot();
  RunOptions options;
  options.args = {"-C", "site"};
  RunResult r = harness::runTessel(tree.root(), options);
  expectRun(r, expandedLines({"./index.html"}), "", 0);
  expectTree(tree, before, {{"site/indexOUT.html", "file:B\n"}});

  options.args = {"-C", "missing"};
  r = harness::runTessel(tree.root(), options);
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "panic: chdir missing: no such file or directory\n");
}

TEST(CommandLine, AnyOtherArgumentIsRefusedAndNothingIsWalked) {
  TempTree tree;
  tree.file("index.html", "{{tessel @b.inc}}");
  tree.file("b.inc", "B");
  tree.file("site/index.html", "{{tessel @b.inc}}");
  Files before = tree.snapshot();
  const std::string usage = "; usage: tessel [-C DIR] [-k] | --help | --version\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      // A folder named alone was most likely meant for -C.
      {{"site/"}, "panic: unknown argument \"site/\"" + usage + "hint: did you mean tessel -C site/?\n"},
      {{"nosuch/"}, "panic: unknown argument \"nosuch/\"" + usage},
      {{"-x"}, "panic: unknown argument \"-x\"" + usage},
      {{"-C", "site", "-x", "-y"}, "panic: unknown argument \"-x\"" + usage},
      {{"-C"}, "panic: option -C needs a directory" + usage},
      {{"-C", "site", "extra"}, "panic: unknown argument \"extra\"" + usage},
      {{""}, "panic: unknown argument \"\"" + usage},
  };
  for (const auto& [args, err] : cases) {
    RunOptions options;
    options.args = args;
    RunResult r = harness::runTessel(tree.root(), options);
    EXPECT_EQ(r.exitStatus, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, err);
  }
  expectTree(tree, before, {});
}

// ---- scale -------------------------------------------------------------------

TEST(Scale, WalksATreeOfAHundredThousandFilesAndADeepChain) {
  TempTree tree;
  tree.file("b.inc", "B");
  std::string expected;
  for (int d = 0; d < 100; ++d) {
    std::string folder = std::string("d").append(std::to_string(1000 + d));
    tree.dir(folder);
    for (int f = 0; f < 1000; ++f) {
      std::string name = folder + "/f" + std::to_string(1000 + f) + (f % 2 ? ".html" : ".txt");
      bool withDirective = f == 500;
      tree.file(name, withDirective ? "{{tessel @b.inc}}" : "no directive\n");
      if (withDirective) expected += expandedLines({"./" + name});
    }
  }
  std::string deep = "c";
  for (int level = 0; level < 500; ++level) deep += "/c";
  tree.file(deep + "/x.html", "{{tessel @b.inc}}");
  expected = expandedLines({"./" + deep + "/x.html"}) + expected;
  RunResult r = harness::runTessel(tree.root());
  expectRun(r, expected, "", 0);
  EXPECT_EQ(tree.read(deep + "/xOUT.html"), "B\n");
}

}  // namespace

namespace {

// ---- the bundled example site ------------------------------------------------

TEST(ExampleSite, ExpandsItsThreePagesWithEveryPartInPlace) {
  TempTree tree;
  std::filesystem::copy(std::string(TESSEL_TEST_DATA) + "/../examples/site", tree.root(),
                        std::filesystem::copy_options::recursive);
  Files before = tree.snapshot();
  RunResult r = harness::runTessel(tree.root());
  expectRun(r, expandedLines({"./blog/first-harvest.html", "./index.html", "./notes.txt"}), "", 0);
  Files after = tree.snapshot();
  for (const char* copy : {"indexOUT.html", "blog/first-harvestOUT.html", "notesOUT.txt"}) {
    ASSERT_EQ(before.count(copy), 0u) << copy;
    ASSERT_EQ(after.count(copy), 1u) << copy;
    after.erase(copy);
  }
  EXPECT_EQ(after, before);
  for (const char* page : {"indexOUT.html", "blog/first-harvestOUT.html"}) {
    std::string html = tree.read(page);
    EXPECT_EQ(html.find("{{tessel"), std::string::npos) << page;
    EXPECT_NE(html.find(tree.read("parts/header.html")), std::string::npos) << page;
    EXPECT_NE(html.find(tree.read("parts/footer.html")), std::string::npos) << page;
  }
  EXPECT_NE(tree.read("notesOUT.txt").find(tree.read("parts/contact.txt")), std::string::npos);
}

}  // namespace
