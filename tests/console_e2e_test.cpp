// The console seen from outside: the start-up line and its local time, the
// colour switch (standard output on a pseudo-terminal or a pipe, TERM dumb,
// unset or anything else), the exact bytes of the red and green lines, the
// order of lines across the two streams, readers that close their pipe
// early, and console writes that fail.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using namespace harness::entries;
using harness::Output;
using harness::RunOptions;
using harness::RunResult;
using harness::TempTree;
using harness::Tree;
using harness::visible;

const std::string red = "\x1b[31m";
const std::string green = "\x1b[32m";
const std::string reset = "\x1b[0m";

// a.html expands: one path line, one green line.
const Tree oneCopy = {file("a.html", "{{tessel @b.inc}}"), file("b.inc", "B")};

// a.html expands, b.html names a missing file: one green line, one red line.
Tree greenAndRed() {
  Tree t = oneCopy;
  t.push_back(file("b.html", "{{tessel @missing.inc}}"));
  return t;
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

TEST(Console, TheStartUpLineShowsTheLocalDateAndTime) {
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
    tree.build(greenAndRed());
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
  tree.build(greenAndRed());
  RunOptions options;
  options.mergeErrIntoOut = true;
  RunResult r = harness::runTessel(tree.root(), options);
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(visible(harness::afterStartUpLine(r.out)),
            visible("./a.html\n./aOUT.html\n./b.html\nmissing.inc\n"
                    "panic: open missing.inc: no such file or directory\n"
                    "in ./b.html line 1: {{tessel @missing.inc}}\n"));
}

struct ClosedPipeCase {
  const char* what;
  Output out;
  Output err;
  bool ignoreSigpipe;
  // Standard error holds the start-up line when standard output is the
  // closed pipe, and nothing is read of it when it is the closed one.
  bool startUpLineWritten;
};

// Either way the run ends at its first write to the closed pipe, by the
// broken-pipe signal, before any copy is written: at the path line of a.html
// when standard output is closed, at the start-up line when standard error is.
TEST(Console, AClosedPipeEndsTheRunSilentlyAtTheNextWriteToIt) {
  const std::vector<ClosedPipeCase> cases = {
      {"output pipe closed, default signal disposition", Output::closedPipe, Output::pipe, false, true},
      {"output pipe closed, broken-pipe signal ignored by the parent", Output::closedPipe, Output::pipe, true, true},
      {"error pipe closed", Output::pipe, Output::closedPipe, false, false},
  };
  for (const ClosedPipeCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.build(oneCopy);
    auto before = tree.snapshot();
    RunOptions options;
    options.out = c.out;
    options.err = c.err;
    options.ignoreSigpipe = c.ignoreSigpipe;
    RunResult r = harness::runTessel(tree.root(), options);
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_EQ(r.out, "");
    if (c.startUpLineWritten) {
      EXPECT_TRUE(harness::isStartUpLine(r.err)) << visible(r.err);
    } else {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(tree.snapshot(), before);
  }
}

TEST(Console, FailedConsoleWritesDoNotEndTheRun) {
  for (Output kind : {Output::closed, Output::deviceFull}) {
    SCOPED_TRACE(kind == Output::closed ? "standard output closed" : "standard output on /dev/full");
    TempTree tree;
    tree.build(oneCopy);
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
