// The console seen from outside: the colour switch (standard output on a
// pseudo-terminal or a pipe, TERM dumb, unset or anything else), the exact
// bytes of the red and green lines, the order of lines across the two
// streams, readers that close their pipe early, and console writes that fail.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::Output;
using harness::RunOptions;
using harness::RunResult;
using harness::TempTree;
using harness::visible;

const std::string red = "\x1b[31m";
const std::string green = "\x1b[32m";
const std::string reset = "\x1b[0m";

// a.html expands, b.html names a missing file: one green line, one red line.
void buildGreenAndRed(const TempTree& tree) {
  tree.file("a.html", "{{tessel @b.inc}}");
  tree.file("b.inc", "B");
  tree.file("b.html", "{{tessel @missing.inc}}");
}

struct ColourCase {
  const char* what;
  Output out;
  Output err;
  std::vector<std::string> env;
  bool coloured;
};

TEST(Colour, IsOnExactlyWhenStandardOutputIsATerminalAndTermIsNotDumb) {
  const std::vector<ColourCase> cases = {
      {"terminal, TERM=xterm", Output::terminal, Output::pipe, {"TERM=xterm"}, true},
      {"terminal, TERM unset", Output::terminal, Output::pipe, {}, true},
      {"terminal, TERM empty", Output::terminal, Output::pipe, {"TERM="}, true},
      {"terminal, TERM=Dumb is not dumb", Output::terminal, Output::pipe, {"TERM=Dumb"}, true},
      {"terminal, TERM=dumb", Output::terminal, Output::pipe, {"TERM=dumb"}, false},
      {"pipe, TERM=xterm", Output::pipe, Output::pipe, {"TERM=xterm"}, false},
      {"pipe, standard error on a terminal", Output::pipe, Output::terminal, {"TERM=xterm"}, false},
  };
  for (const ColourCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    buildGreenAndRed(tree);
    RunOptions options;
    options.out = c.out;
    options.err = c.err;
    options.env = c.env;
    RunResult r = harness::runTessel(tree.root(), options);
    std::string expected = c.coloured ? "./a.html\n" + green + "./aOUT.html\n" + reset + "./b.html\n" + red +
                                            "missing.inc\n" + reset
                                      : "./a.html\n./aOUT.html\n./b.html\nmissing.inc\n";
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(visible(r.out), visible(expected));
    EXPECT_EQ(visible(harness::afterStartUpLine(r.err)),
              visible("panic: open missing.inc: no such file or directory\n"
                      "in ./b.html line 1: {{tessel @missing.inc}}\n"));
  }
}

TEST(Colour, APathIsPrintedByteForByteInsideTheColourSequences) {
  TempTree tree;
  tree.file("index.html", "{{tessel @100%d\\x.inc}}\r\n");
  RunOptions options;
  options.out = Output::terminal;
  options.env = {"TERM=xterm"};
  RunResult r = harness::runTessel(tree.root(), options);
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(visible(r.out), visible("./index.html\n" + red + "100%d\\x.inc\r\n" + reset));
}

TEST(Console, LinesReachTheirStreamsInProgramOrder) {
  TempTree tree;
  buildGreenAndRed(tree);
  RunOptions options;
  options.mergeErrIntoOut = true;
  RunResult r = harness::runTessel(tree.root(), options);
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(visible(harness::afterStartUpLine(r.out)),
            visible("./a.html\n./aOUT.html\n./b.html\nmissing.inc\n"
                    "panic: open missing.inc: no such file or directory\n"
                    "in ./b.html line 1: {{tessel @missing.inc}}\n"));
}

TEST(Console, AClosedOutputPipeEndsTheRunSilentlyAtTheNextWrite) {
  for (bool ignoredByParent : {false, true}) {
    SCOPED_TRACE(ignoredByParent ? "broken-pipe signal ignored by the parent" : "default signal disposition");
    TempTree tree;
    tree.file("a.html", "{{tessel @b.inc}}");
    tree.file("b.inc", "B");
    auto before = tree.snapshot();
    RunOptions options;
    options.out = Output::closedPipe;
    options.ignoreSigpipe = ignoredByParent;
    RunResult r = harness::runTessel(tree.root(), options);
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_TRUE(harness::isStartUpLine(r.err)) << visible(r.err);
    // It ended at the path line of a.html, before the copy was written.
    EXPECT_EQ(tree.snapshot(), before);
  }
}

TEST(Console, AClosedErrorPipeEndsTheRunAtTheStartUpLine) {
  TempTree tree;
  tree.file("a.html", "{{tessel @b.inc}}");
  tree.file("b.inc", "B");
  auto before = tree.snapshot();
  RunOptions options;
  options.err = Output::closedPipe;
  RunResult r = harness::runTessel(tree.root(), options);
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(tree.snapshot(), before);
}

TEST(Console, FailedConsoleWritesDoNotEndTheRun) {
  for (Output kind : {Output::closed, Output::deviceFull}) {
    SCOPED_TRACE(kind == Output::closed ? "standard output closed" : "standard output on /dev/full");
    TempTree tree;
    tree.file("a.html", "{{tessel @b.inc}}");
    tree.file("b.inc", "B");
    RunOptions options;
    options.out = kind;
    options.err = kind;
    RunResult r = harness::runTessel(tree.root(), options);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(tree.read("aOUT.html"), "B\n");
  }
}

}  // namespace
