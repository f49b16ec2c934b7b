// The expansion seen from outside: what the built tessel writes into a copy
// for the directives of its candidate (the newline rules, paths taken from
// the folder it runs in, empty files, NUL bytes, Markdown includes), and the
// bundled example site expanded whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.h"

namespace {

using namespace harness::entries;
using namespace std::string_literals;
using harness::expandedLines;
using harness::expectRun;
using harness::Files;
using harness::RunResult;
using harness::TempTree;
using harness::TreeCase;
using harness::visible;

// In the first case index.html splits into "a", the directive, "c" and the empty text after its
// last line feed. The directive becomes "B\n", and a line feed follows each of the four, giving
// "a\nB\n\nc\n\n". Expected copies start with "file:", the form in which a snapshot shows a
// regular file.
const TreeCase expansionCases[] = {
    // b.txt is a candidate too, but holds no marker: read, nothing printed.
    {.what = "expands with the newline rules and paths relative to the run folder",
     .tree = {file("b.txt", "B\n"), file("parts/b.inc", "B"), file("index.html", "a\n{{tessel @b.txt}}\nc\n"),
              file("blog/post.html", "{{tessel @parts/b.inc}}"),
              file("crlf.html", "x\r\n{{tessel @parts/b.inc}}\n\r\n")},
     .out = expandedLines({"./blog/post.html", "./crlf.html", "./index.html"}),
     .written = {{"indexOUT.html", "file:a\nB\n\nc\n\n"},
                 {"blog/postOUT.html", "file:B\n"},
                 {"crlfOUT.html", "file:x\r\nB\n\r\n\n"}}},
    {.what = "empty files are empty texts, not errors",
     .tree = {file("empty.html", ""), file("e.part", ""), file("e.md", ""), file("blank.md", "\n\n   \n"),
              file("index.html", "{{tessel @e.part}}"),
              file("md.html", "{{tessel --md-to-html @e.md}}\n{{tessel --md-to-html @blank.md}}"),
              file("two.txt", "{{tessel @e.part}}\n{{tessel @e.part}}\n")},
     .out = expandedLines({"./index.html", "./md.html", "./two.txt"}),
     .written = {{"indexOUT.html", "file:\n"}, {"mdOUT.html", "file:\n\n"}, {"twoOUT.txt", "file:\n\n\n"}}},
    // A NUL inside the marker breaks it: m.html has no directive.
    {.what = "NUL bytes pass through candidates and includes",
     .tree = {file("z.part", "\0\0x\0"s), file("n.html", "a\0b\n{{tessel @z.part}}\n\0"s),
              file("m.html", "{{tessel\0@z.part}}\n{{tes\0sel @z.part}}"s)},
     .out = expandedLines({"./n.html"}),
     .written = {{"nOUT.html", "file:a\0b\n\0\0x\0\n\0\n"s}}},
};

class Expansion : public harness::TreeCases {};
TEST_P(Expansion, ReplacesEachDirectiveLineByItsFileAndEndsEveryElementWithALineFeed) {
  harness::runTreeCase(GetParam());
}
// The empty first argument leaves the suite name without a prefix. The names treeCaseName makes
// must differ from row to row, since GoogleTest rejects duplicates.
INSTANTIATE_TEST_SUITE_P(, Expansion, testing::ValuesIn(expansionCases), harness::treeCaseName);

TEST(ExpansionOfMarkdown, NulBytesInAMarkdownIncludeStillGiveAFragment) {
  TempTree tree;
  // The s suffix keeps the full length; a plain literal converted to a string would end at the
  // first NUL, after "# a".
  tree.file("n.md", "# a\0b\n\n\0\n\n* \0\n\n> x\0y\n\n`\0`\n"s);
  tree.file("index.html", "{{tessel --md-to-html @n.md}}");
  RunResult r = harness::runTessel(tree.root());
  expectRun(r, expandedLines({"./index.html"}), "", 0);
  std::string copy = tree.read("indexOUT.html");
  // Two tags are enough to show that conversion goes on past a NUL, without fixing the exact HTML:
  // the heading holds the first NUL, and the quote comes after three of them.
  EXPECT_NE(copy.find("<h1>"), std::string::npos) << visible(copy);
  EXPECT_NE(copy.find("<blockquote>"), std::string::npos) << visible(copy);
}

TEST(ExampleSite, ExpandsItsThreePagesWithEveryPartInPlace) {
  TempTree tree;
  // The run writes its copies beside the sources, so it works on a duplicate of the site. Without
  // the recursive option the files in blog/ and parts/ would stay behind.
  std::filesystem::copy(std::string(TESSEL_TEST_DATA) + "/../examples/site", tree.root(),
                        std::filesystem::copy_options::recursive);
  Files before = tree.snapshot();
  RunResult r = harness::runTessel(tree.root());
  expectRun(r, expandedLines({"./blog/first-harvest.html", "./index.html", "./notes.txt"}), "", 0);
  Files after = tree.snapshot();
  for (const char* copy : {"indexOUT.html", "blog/first-harvestOUT.html", "notesOUT.txt"}) {
    // A copy already present in the bundled site would make the next check pass even if the run
    // wrote nothing.
    ASSERT_EQ(before.count(copy), 0u) << copy;
    ASSERT_EQ(after.count(copy), 1u) << copy;
    after.erase(copy);
  }
  // With the three copies erased, equality means that no source changed and that the run left no
  // other file behind.
  EXPECT_EQ(after, before);
  for (const char* page : {"indexOUT.html", "blog/first-harvestOUT.html"}) {
    std::string html = tree.read(page);
    EXPECT_EQ(html.find("{{tessel"), std::string::npos) << page;
    // The part is read from the tree, not spelled out here, so the site's text can change without
    // touching this test.
    EXPECT_NE(html.find(tree.read("parts/header.html")), std::string::npos) << page;
    EXPECT_NE(html.find(tree.read("parts/footer.html")), std::string::npos) << page;
  }
  EXPECT_NE(tree.read("notesOUT.txt").find(tree.read("parts/contact.txt")), std::string::npos);
}

}  // namespace
