// --keep-going in the default mode: every failure is reported in the fatal
// line's form, every page that can be expanded is written, and the run ends
// with status 2. Without the option the first failure ends the run.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace harness::entries;
using harness::Tree;
using harness::TreeCase;

// Three pages with four faults between them, and one good page.
const Tree faults = {
    file("a.html", "{{tessel @missing.inc}}\n"),
    file("b.html", "{{tessel @b.inc}}"),
    file("b.inc", "B"),
    file("c.html", "x\n{{tessel header.inc}}\n"),
    file("d.txt", "{{tessel @b.inc}} x\n{{tessel @gone.inc}}"),
};

const std::string missingA =
    "panic: open missing.inc: no such file or directory\n"
    "in ./a.html line 1: {{tessel @missing.inc}}\n";

const TreeCase keepGoingCases[] = {
    {.what = "with it every failure is reported and every other copy written",
     .tree = faults,
     .args = {"-k"},
     .out = "./a.html\nmissing.inc\n./b.html\n./bOUT.html\n./c.html\n./d.txt\nb.inc x\ngone.inc\n",
     .err = missingA +
            "panic: include directive without a path: ./c.html line 2\n"
            "in ./c.html line 2: {{tessel header.inc}}\n"
            "hint: a directive names its file after \" @\", as in {{tessel @header.html}}\n"
            "panic: open b.inc x: no such file or directory\n"
            "in ./d.txt line 1: {{tessel @b.inc}} x\n"
            "hint: the text after the closing braces became part of the include path\n"
            "panic: open gone.inc: no such file or directory\n"
            "in ./d.txt line 2: {{tessel @gone.inc}}\n",
     .status = 2,
     .written = {{"bOUT.html", "file:B\n"}}},
    {.what = "without it the first failure ends the run",
     .tree = faults,
     .out = "./a.html\nmissing.inc\n",
     .err = missingA,
     .status = 2},
    {.what = "a clean run with it ends with status zero",
     .tree = {file("b.html", "{{tessel @b.inc}}"), file("b.inc", "B")},
     .args = {"--keep-going"},
     .out = "./b.html\n./bOUT.html\n",
     .status = 0,
     .written = {{"bOUT.html", "file:B\n"}}},
    {.what = "an unreadable candidate is reported and the walk goes on",
     .tree = {folder("a.html"), file("b.html", "{{tessel @b.inc}}"), file("b.inc", "B")},
     .args = {"-k"},
     .out = "./a.html\n./b.html\n./bOUT.html\n",
     .err = "panic: read ./a.html: is a directory\n",
     .status = 2,
     .written = {{"bOUT.html", "file:B\n"}}},
};

class KeepGoing : public harness::TreeCases {};
TEST_P(KeepGoing, ReportsEveryFailureOrEndsAtTheFirst) { harness::runTreeCase(GetParam()); }
INSTANTIATE_TEST_SUITE_P(, KeepGoing, testing::ValuesIn(keepGoingCases), harness::treeCaseName);

}  // namespace
