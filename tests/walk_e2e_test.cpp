// The walk seen from outside: which entries the built tessel takes for
// candidates, the order in which it prints them, and the name and place of
// each copy, on fresh temporary trees with a scrubbed environment. Every row
// compares standard output, standard error, exit status and the tree byte
// for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness::entries;
using harness::copyPath;
using harness::expandedLines;
using harness::Files;
using harness::Tree;
using harness::TreeCase;

// Ends in a line feed, so a page made of it has two lines, the directive and an empty one. Each
// line of a page gives its text and a line feed, which is why a part holding "P" gives "P\n\n" in
// the copy.
const std::string directive = "{{tessel @part.inc}}\n";

TreeCase depthFirst() {
  TreeCase c{.what = "goes depth first in byte order with upper case first", .tree = {file("part.inc", "P")}};
  for (const char* name : {"alpha.html", "Zeta.html", "B/x.html", "a/y.html", "a/b/z.html", "m/n.txt", "m.html",
                           "\xc3\xa9t\xc3\xa9.html", "_.txt", "0.html"})
    c.tree.push_back(file(name, directive));
  c.out = expandedLines({"./0.html", "./B/x.html", "./Zeta.html", "./_.txt", "./a/b/z.html", "./a/y.html",
                         "./alpha.html", "./m/n.txt", "./m.html", "./\xc3\xa9t\xc3\xa9.html"});
  c.written = {{"0OUT.html", "file:P\n\n"},     {"B/xOUT.html", "file:P\n\n"},   {"ZetaOUT.html", "file:P\n\n"},
               {"_OUT.txt", "file:P\n\n"},      {"a/b/zOUT.html", "file:P\n\n"}, {"a/yOUT.html", "file:P\n\n"},
               {"alphaOUT.html", "file:P\n\n"}, {"m/nOUT.txt", "file:P\n\n"},    {"mOUT.html", "file:P\n\n"},
               {"\xc3\xa9t\xc3\xa9OUT.html", "file:P\n\n"}};
  return c;
}

TreeCase classifiedByName() {
  const std::string inInc = "{{tessel @inc/part.inc}}\n";
  TreeCase c{.what = "classifies entries by their names alone", .tree = {file("inc/part.inc", "P")}};
  // Only the last three names here whose second component is html or txt give a copy:
  // notes.txt.bak, page.html.orig and .html. The pages under .git, .hidden, release-1.2 and
  // site.assets have candidate names, but the dot in the folder's name keeps the walk out.
  for (const char* name : {".git/index.html", "deep/.hidden/x.html", "release-1.2/index.html", "site.assets/a.html",
                           "Index.HTML", "page.htm", "archive.tar.gz", "a.b.html", "news.md", "notes.txt.bak",
                           "page.html.orig", ".html"})
    c.tree.push_back(file(name, inInc));
  // README and Makefile have no dot and so are classed as folders; being plain files, they must
  // add neither output nor a copy. plain.html is a candidate, but without a directive it is
  // neither printed nor copied.
  c.tree.insert(c.tree.end(), {file("a.txt", "{{tessel @inc/first.inc}}"), file("inc/first.inc", "first"),
                               file("a.txt.bak", "{{tessel @inc/second.inc}}"), file("inc/second.inc", "second"),
                               file("plain.html", "<p>no directive here</p>\n"), file("README", inInc),
                               file("Makefile", "all:\n")});
  c.out = expandedLines({"./.html", "./a.txt", "./a.txt.bak", "./notes.txt.bak", "./page.html.orig"});
  // a.txt and a.txt.bak share the copy name; a.txt.bak sorts later and wins.
  c.written = {{"OUT.html", "file:P\n\n"},
               {"aOUT.txt", "file:second\n"},
               {"notesOUT.txt", "file:P\n\n"},
               {"pageOUT.html", "file:P\n\n"}};
  return c;
}

TreeCase oddNames() {
  // The byte 0xc3 opens a two-byte UTF-8 sequence that "(" cannot complete, so the name is not
  // valid UTF-8. The "%s%n" would show up if a name were ever used as a format string.
  const std::string include = "odd%s%n\\\xc3(\r.part";
  TreeCase c{.what = "names with control bytes, percent, backslash and broken UTF-8 are used byte for byte",
             .tree = {file(include, "odd include\n")}};
  std::vector<std::string> paths;
  // Keep these in byte order: the paths are collected as they stand and serve as the expected
  // print order.
  for (const std::string name : {"100%s%n.html", "back\\slash.html", "bad\xff\xfe.html", "cr\r.html", "dir\x01/p.txt",
                                 "nl\nx.html", "tab\t.txt"}) {
    c.tree.push_back(file(name, "<" + name + ">\n{{tessel @" + include + "}}"));
    paths.push_back("./" + name);
    // The keys of written have no leading "./", hence substr(2). The include ends in its own line
    // feed and the directive's line adds another.
    c.written[copyPath("./" + name).substr(2)] = "file:<" + name + ">\nodd include\n\n";
  }
  c.out = expandedLines(paths);
  return c;
}

// A copy holds what its includes held: here another directive, which the
// next run expands as it would any candidate's.
const Tree earlierRun = {file("index.html", "{{tessel @inner.inc}}"), file("inner.inc", "{{tessel @leaf.inc}}"),
                         file("leaf.inc", "leaf")};
// Plants the very bytes that the row before it expects as indexOUT.html. index.html then rewrites
// that copy unchanged, so the row lists only indexOUTOUT.html as written.
Tree withCopyOfEarlierRun() {
  Tree t = earlierRun;
  t.push_back(file("indexOUT.html", "{{tessel @leaf.inc}}\n"));
  return t;
}

// Built during static initialisation by functions that read directive and earlierRun, so both must
// stay defined above it.
const TreeCase walkCases[] = {
    {.what = "an empty folder prints only the start-up line"},
    depthFirst(),
    classifiedByName(),
    {.what = "a copy written by this run is no candidate in it",
     .tree = earlierRun,
     .out = expandedLines({"./index.html"}),
     .written = {{"indexOUT.html", "file:{{tessel @leaf.inc}}\n"}}},
    {.what = "a copy from an earlier run is a candidate",
     .tree = withCopyOfEarlierRun(),
     .out = expandedLines({"./index.html", "./indexOUT.html"}),
     .written = {{"indexOUTOUT.html", "file:leaf\n\n"}}},
    oddNames(),
    {.what = "a copy overwrites an older one and keeps its mode",
     .tree = {file("index.html", "{{tessel @b.inc}}"), file("b.inc", "new"),
              file("indexOUT.html", "a much longer content left by an earlier run\n"),
              permissions("indexOUT.html", 0640)},
     .out = expandedLines({"./index.html"}),
     .written = {{"indexOUT.html", "file:new\n"}},
     .modes = {{"indexOUT.html", 0640}}},
};

class Walk : public harness::TreeCases {};
TEST_P(Walk, TakesCandidatesByNameDepthFirstInByteOrderAndWritesEachCopyBesideIt) {
  harness::runTreeCase(GetParam());
}
// With the empty first argument, test names start with Walk itself, without a prefix.
INSTANTIATE_TEST_SUITE_P(, Walk, testing::ValuesIn(walkCases), harness::treeCaseName);

}  // namespace
