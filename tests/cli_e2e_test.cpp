// The command line seen from outside: help and version, which win wherever
// they stand; -C, which runs the walk as if tessel were started in the
// folder; and every other argument, refused before anything is walked.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cli/options.h"
#include "harness.h"

namespace {

using namespace harness::entries;
using harness::expandedLines;
using harness::expectTree;
using harness::Files;
using harness::RunOptions;
using harness::RunResult;
using harness::TempTree;
using harness::Tree;
using harness::TreeCase;

// Shared by the help test and the refused rows. A run that walked it by mistake would expand
// index.html and leave a copy, which the tree comparison would show. The folder site has to exist
// for the rows with "-C site" and for the hint about "site/", while "nosuch" and "missing" must
// not. It is defined before argumentCases, which copies it while being initialised.
const Tree site = {file("index.html", "{{tessel @b.inc}}"), file("b.inc", "B"),
                   file("site/index.html", "{{tessel @b.inc}}")};

TEST(CommandLine, HelpAndVersionPrintOnStandardOutputAndWalkNothing) {
  TempTree tree;
  tree.build(site);
  Files before = tree.snapshot();
  // Help and version win wherever they stand, even beside arguments that
  // would be refused.
  const std::vector<std::vector<std::string>> helps = {{"--help"}, {"-h"}, {"x", "--help"}, {"-C", "nosuch", "-h"}};
  // The last two lists hold arguments that fail by themselves, an unknown "x" and a folder that
  // does not exist. Status 0 and an empty standard error show that neither was reported.
  for (const std::vector<std::string>& args : helps) {
    RunOptions options;
    options.args = args;
    RunResult r = harness::runTessel(tree.root(), options);
    EXPECT_EQ(r.exitStatus, 0) << args.back();
    // With a start position of 0, rfind can match at the very beginning or not at all, so this
    // tests for a prefix.
    EXPECT_EQ(r.out.rfind("usage: tessel [-C DIR]", 0), 0u) << args.back() << ": " << r.out;
    EXPECT_NE(r.out.find("{{tessel @"), std::string::npos) << "the help shows the directive syntax";
    EXPECT_EQ(r.err, "") << args.back();
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--version"}, {"-q", "--version"}}) {
    RunOptions version;
    version.args = args;
    RunResult r = harness::runTessel(tree.root(), version);
    EXPECT_EQ(r.exitStatus, 0);
    // The literals are joined at compile time, so TESSEL_VERSION has to be a string literal.
    EXPECT_EQ(r.out, "tessel " TESSEL_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
  // One comparison for all six runs, four for help and two for the version.
  expectTree(tree, before, {});
}

// Follows the message of a refused command line, hence the semicolon in front and the line end
// behind. It is built from usageLine, so a new wording there needs no change in the rows. A hint,
// where there is one, comes after it on a line of its own.
const std::string usage = "; " + std::string(usageLine) + "\n";

// A refused command line prints its fatal line alone: no start-up line
// before it, nothing on standard output, nothing written.
TreeCase refused(const char* what, std::vector<std::string> args, std::string err) {
  // Fields not named here, such as out and written, keep their defaults. Status 2 and the absent
  // start-up line are the same for every refusal, so a row gives just its arguments and its
  // message.
  return {.what = what,
          .tree = site,
          .args = std::move(args),
          .err = std::move(err),
          .status = 2,
          .startUpLine = false};
}

// Rows that list written files are accepted command lines, the others refusals. With "-C site" the
// path parts/b.inc is looked up inside site, and outside.html, one level up, is not expanded. In
// "-kCsite" the letter C takes the rest of the group as its value, so it reads as -k -C site; in
// "-kxn" the message names the x and the whole group.
const TreeCase argumentCases[] = {
    {.what = "-C runs as if started in the folder",
     .tree = {file("site/index.html", "{{tessel @parts/b.inc}}"), file("site/parts/b.inc", "B"),
              file("outside.html", "{{tessel @site/parts/b.inc}}")},
     .args = {"-C", "site"},
     .out = expandedLines({"./index.html"}),
     .written = {{"site/indexOUT.html", "file:B\n"}}},
    refused("-C with a folder that does not exist", {"-C", "missing"},
            "panic: chdir missing: no such file or directory\n"),
    // A folder named alone was most likely meant for -C.
    refused("a folder named alone gets a hint towards -C", {"site/"},
            "panic: unknown argument \"site/\"" + usage + "hint: did you mean tessel -C site/?\n"),
    refused("a name that is no folder gets no hint", {"nosuch/"}, "panic: unknown argument \"nosuch/\"" + usage),
    refused("an unknown option", {"-x"}, "panic: unknown argument \"-x\"" + usage),
    refused("the first of several unknown options after -C", {"-C", "site", "-x", "-y"},
            "panic: unknown argument \"-x\"" + usage),
    refused("-C without a folder", {"-C"}, "panic: option -C needs a directory" + usage),
    refused("an argument after -C and its folder", {"-C", "site", "extra"},
            "panic: unknown argument \"extra\"" + usage),
    refused("an empty argument", {""}, "panic: unknown argument \"\"" + usage),
    refused("--serve without -o", {"--serve"},
            "panic: option --serve needs -o DIR" + usage +
                "hint: build the site into a folder and serve that, as in tessel -o public --serve\n"),
    refused("--serve with a value that is no address", {"-o", "public", "--serve=80x"},
            "panic: option --serve needs PORT, ADDRESS:PORT or [IPV6]:PORT, not \"80x\"" + usage),
    refused("--serve with an empty value", {"-o", "public", "--serve="},
            "panic: option --serve= needs PORT, ADDRESS:PORT or [IPV6]:PORT" + usage),
    refused("--serve takes its port after an equals sign only", {"-o", "public", "--serve", "8001"},
            "panic: unknown argument \"8001\"" + usage),
    refused("--serve with --check", {"-o", "public", "-n", "--serve"},
            "panic: option --check cannot be combined with --serve" + usage),
    // One-letter options combine; the one letter that names nothing is named.
    {.what = "one-letter options combined, the folder's value in the group",
     .tree = {file("site/index.html", "{{tessel @parts/b.inc}}"), file("site/parts/b.inc", "B")},
     .args = {"-kCsite"},
     .out = expandedLines({"./index.html"}),
     .written = {{"site/indexOUT.html", "file:B\n"}}},
    refused("an unknown letter in a group", {"-kxn"}, "panic: unknown option \"-x\" in \"-kxn\"" + usage),
};

// The table runs through the harness's runTreeCase, so the body needs no code of its own. The
// empty first argument of the instantiation leaves the test names without a prefix.
class Arguments : public harness::TreeCases {};
TEST_P(Arguments, ChooseTheFolderOrAreRefusedBeforeAnythingIsWalked) { harness::runTreeCase(GetParam()); }
INSTANTIATE_TEST_SUITE_P(, Arguments, testing::ValuesIn(argumentCases), harness::treeCaseName);

}  // namespace
