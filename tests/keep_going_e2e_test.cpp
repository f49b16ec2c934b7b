// --keep-going in the default mode: every failure is reported in the fatal
// line's form, every page that can be expanded is written, and the run ends
// with status 2. Without the option the first failure ends the run.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using harness::Files;
using harness::RunOptions;
using harness::RunResult;
using harness::TempTree;

void plantThreeFaults(const TempTree& tree) {
  tree.file("a.html", "{{tessel @missing.inc}}\n");
  tree.file("b.html", "{{tessel @b.inc}}");
  tree.file("b.inc", "B");
  tree.file("c.html", "x\n{{tessel header.inc}}\n");
  tree.file("d.txt", "{{tessel @b.inc}} x\n{{tessel @gone.inc}}");
}

TEST(KeepGoing, ReportsEveryFailureAndWritesEveryOtherCopy) {
  TempTree tree;
  plantThreeFaults(tree);
  Files before = tree.snapshot();
  RunOptions options;
  options.args = {"-k"};
  RunResult r = harness::runTessel(tree.root(), options);
  harness::expectRun(r,
                     "./a.html\nmissing.inc\n./b.html\n./bOUT.html\n./c.html\n./d.txt\nb.inc x\ngone.inc\n",
                     "panic: open missing.inc: no such file or directory\n"
                     "in ./a.html line 1: {{tessel @missing.inc}}\n"
                     "panic: include directive without a path: ./c.html line 2\n"
                     "in ./c.html line 2: {{tessel header.inc}}\n"
                     "hint: a directive names its file after \" @\", as in {{tessel @header.html}}\n"
                     "panic: open b.inc x: no such file or directory\n"
                     "in ./d.txt line 1: {{tessel @b.inc}} x\n"
                     "hint: the text after the closing braces became part of the include path\n"
                     "panic: open gone.inc: no such file or directory\n"
                     "in ./d.txt line 2: {{tessel @gone.inc}}\n",
                     2);
  harness::expectTree(tree, before, {{"bOUT.html", "file:B\n"}});
}

TEST(KeepGoing, WithoutItTheFirstFailureEndsTheRun) {
  TempTree tree;
  plantThreeFaults(tree);
  Files before = tree.snapshot();
  RunResult r = harness::runTessel(tree.root());
  harness::expectRun(r, "./a.html\nmissing.inc\n",
                     "panic: open missing.inc: no such file or directory\n"
                     "in ./a.html line 1: {{tessel @missing.inc}}\n",
                     2);
  harness::expectTree(tree, before, {});
}

TEST(KeepGoing, ACleanRunEndsWithStatusZero) {
  TempTree tree;
  tree.file("b.html", "{{tessel @b.inc}}");
  tree.file("b.inc", "B");
  Files before = tree.snapshot();
  RunOptions options;
  options.args = {"--keep-going"};
  RunResult r = harness::runTessel(tree.root(), options);
  harness::expectRun(r, "./b.html\n./bOUT.html\n", "", 0);
  harness::expectTree(tree, before, {{"bOUT.html", "file:B\n"}});
}

}  // namespace
