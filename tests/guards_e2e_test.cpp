// The guards seen from outside: what keeps the built tessel from walking
// forever, hanging on a pipe, writing a copy over its own source or writing
// a copy whose directive named no file. Each row must end by itself with the
// console lines, status and files that the rules give.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace {

using namespace harness::entries;
using harness::expandedLines;
using harness::TreeCase;

const TreeCase guardCases[] = {
    {.what = "a directive without a path ends the run before its copy is written",
     .tree = {file("a.html", "{{tessel @b.inc}}"), file("b.inc", "B"),
              file("index.html", "<html>\n<body>\n{{tessel header.html}}\n</body>\n"),
              file("header.html", "<h1>x</h1>")},
     .out = "./a.html\n./aOUT.html\n./index.html\n",
     .err = "panic: include directive without a path: ./index.html line 3\n"
            "in ./index.html line 3: {{tessel header.html}}\n"
            "hint: a directive names its file after \" @\", as in {{tessel @header.html}}\n",
     .status = 2,
     .written = {{"aOUT.html", "file:B\n"}}},

    // A link to a folder that is not above it is no cycle: alias is walked.
    {.what = "a folder already open higher up is not walked again",
     .tree = {file("index.html", "{{tessel @b.inc}}"), file("b.inc", "B"), file("sub/p.html", "{{tessel @b.inc}}"),
              symbolicLink("loop", "."), symbolicLink("sub/up", ".."), symbolicLink("sub/self", "../sub"),
              symbolicLink("alias", "sub")},
     .out = expandedLines({"./alias/p.html", "./index.html", "./sub/p.html"}),
     .written = {{"indexOUT.html", "file:B\n"}, {"sub/pOUT.html", "file:B\n"}}},
    // From a, c is walked through its link and leads back to a, which is
    // open, and so on the other way round; up and c/deeper/root lead to the
    // walk root; self cannot be listed at all, and gone names nothing.
    {.what = "links that point at each other are walked a bounded number of times",
     .tree = {file("i.part", "I"), file("a/x.html", "{{tessel @i.part}}"), file("c/y.html", "{{tessel @i.part}}"),
              symbolicLink("a/toC", "../c"), symbolicLink("c/toA", "../a"), symbolicLink("up", "."),
              symbolicLink("self", "self"), symbolicLink("gone", "nowhere"), symbolicLink("c/deeper/root", "../..")},
     .out = expandedLines({"./a/toC/y.html", "./a/x.html", "./c/toA/x.html", "./c/y.html"}),
     .written = {{"a/xOUT.html", "file:I\n"}, {"c/yOUT.html", "file:I\n"}}},

    {.what = "pipes, sockets and devices found by the walk are skipped",
     .tree = {file("a.html", "{{tessel @b.inc}}"), file("b.inc", "B"), fifo("pipe.html"), fifo("pipe"),
              unixSocket("sock.txt"), symbolicLink("null.html", "/dev/null"), symbolicLink("zero.txt", "/dev/zero"),
              symbolicLink("linkedpipe.html", "pipe.html")},
     .out = expandedLines({"./a.html"}),
     .written = {{"aOUT.html", "file:B\n"}}},
    {.what = "a named pipe found by the walk is skipped wherever it stands",
     .tree = {file("i.part", "I"), file("deep/er/a.html", "{{tessel @i.part}}"), fifo("deep/er/p.html"),
              fifo("notes.txt.bak"), symbolicLink("deep/l.txt", "er/p.html")},
     .out = expandedLines({"./deep/er/a.html"}),
     .written = {{"deep/er/aOUT.html", "file:I\n"}}},
    {.what = "a path named by a directive is opened as asked",
     .tree = {file("index.html", "{{tessel @/dev/null}}\n{{tessel @sock.inc}}\n"), unixSocket("sock.inc")},
     .out = "./index.html\nsock.inc\n",
     .err = "panic: open sock.inc: no such device or address\nin ./index.html line 2: {{tessel @sock.inc}}\n",
     .status = 2},
    // Opening a pipe for writing waits for a reader that never comes; the
    // copy cannot be written, so the run must end with the error instead.
    {.what = "a named pipe where a copy goes ends the run instead of hanging",
     .tree = {file("i.part", "I"), file("index.html", "{{tessel @i.part}}"), fifo("indexOUT.html")},
     .out = "./index.html\n",
     .err = "panic: open ./indexOUT.html: no such device or address\n",
     .status = 2},

    // A copy path that leads back to the source itself, through a symbolic
    // link or as a second name of the same file, would replace the source by
    // its expansion: the run ends before writing, and the source keeps its
    // bytes.
    {.what = "a copy path that is a link to the source ends the run unwritten",
     .tree = {file("i.part", "I"), file("index.html", "{{tessel @i.part}}"),
              symbolicLink("indexOUT.html", "index.html")},
     .out = "./index.html\n",
     .err = "panic: expanded copy ./indexOUT.html is the source file ./index.html itself; refusing to overwrite it\n",
     .status = 2},
    {.what = "a copy path that is a second name of the source ends the run unwritten",
     .tree = {file("i.part", "I"), file("notes.txt", "{{tessel @i.part}}"), hardLink("notesOUT.txt", "notes.txt")},
     .out = "./notes.txt\n",
     .err = "panic: expanded copy ./notesOUT.txt is the source file ./notes.txt itself; refusing to overwrite it\n",
     .status = 2},
};

class Guards : public harness::TreeCases {};
TEST_P(Guards, EndEveryRunAndNeverWriteOverASource) { harness::runTreeCase(GetParam()); }
INSTANTIATE_TEST_SUITE_P(, Guards, testing::ValuesIn(guardCases), harness::treeCaseName);

}  // namespace
