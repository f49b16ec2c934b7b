// One document converted on several threads against the same document on
// one: for every thread count the bytes must be the same, whole and
// streamed, on documents large enough to be cut into parts whose blocks
// hand state on across the cuts: heading identifiers that repeat, links
// whose definitions stand in other parts (or are defined twice, far apart),
// quotes whose side depends on the quotes before them, nested lists and
// tables, a definition-only start that writes nothing, and blocks that run
// across the places where the block parse cuts the text (code blocks and
// raw HTML holding blank lines, definition lists, one long list).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "markdown/markdown.h"

namespace {

// A text of at least n bytes: `unit` repeated, its "#" replaced by the
// repetition's number.
std::string numbered(std::string_view unit, size_t n) {
  std::string out;
  for (size_t k = 0; out.size() < n; ++k) {
    for (char ch : unit) {
      if (ch == '#') out += std::to_string(k);
      else out.push_back(ch);
    }
  }
  return out;
}

std::string repeated(std::string_view unit, size_t n) {
  std::string out;
  while (out.size() < n) out += unit;
  return out;
}

constexpr size_t kLarge = 2 << 20;  // cut into parts on up to 8 threads

std::string withThreads(const std::string& text, unsigned threads) {
  MarkdownOptions options;
  options.threads = threads;
  return markdownToHtml(text, options);
}

std::string streamedWithThreads(const std::string& text, unsigned threads, size_t flushAt) {
  MarkdownOptions options;
  options.threads = threads;
  std::string out, buffer = "before ";
  streamMarkdownAsHtml(
      text, buffer, flushAt, [&](std::string_view bytes) { out += bytes; }, options);
  return out + buffer;
}

// Made when its test runs, so that listing the tests builds nothing large.
struct Document {
  const char* what;
  std::string (*text)();
};

const std::vector<Document> documents = {
    {"headings whose identifiers repeat across parts",
     [] { return repeated("# Intro {#intro}\n\nText *a*.\n\n## Intro {#intro-1}\n\n### Again {#intro}\n\n", kLarge); }},
    {"links whose definitions stand at the other end",
     [] {
       return "[first] and [last][l]\n\n" + numbered("Para # with [a link][r#] and [first].\n\n", kLarge) +
              numbered("[r#]: /u/# \"T #\"\n", kLarge / 4) + "[first]: /f\n[l]: /l\n";
     }},
    {"quotes whose side depends on every quote before",
     [] { return repeated("\"\n\n'\n\na \" b ' c\n\n*\"*\n\n(')\n\nit's\n\n", kLarge); }},
    {"quotes that toggle and quotes that settle",
     [] { return repeated(repeated("\"\n\n(')\n\n", 5000) + "\"Q\" 'q'\n\n", kLarge); }},
    {"nested lists and tables",
     [] {
       return repeated(
           "- a\n  - b\n    - c *d*\n\n1. one\n2. two\n\n| h | i |\n|:--|--:|\n| 1 | 2 |\n| 3 |\n\n"
           "Term\n: def\n\n> q\n> > r\n\n```c\nx < y\n```\n\n",
           kLarge);
     }},
    {"a start of definitions only then blocks",
     [] { return numbered("[d#]: /d#\n", kLarge) + numbered("[d#] --- \"x\" ...\n\n", kLarge); }},
    {"code blocks and raw HTML that hold blank lines and words",
     [] {
       return repeated(
           "```\ncode\n\nWord inside code\n\n- x\n```\n\nText after\n\n<div>\n\nWord in div\n\n</div>\n\n"
           "    indented\n\nWord\n",
           kLarge);
     }},
    {"definition lists whose terms stand after blank lines",
     [] { return repeated("Term\n: def\n\nTerm two\n: def two\n\nA paragraph\n\n", kLarge); }},
    {"an id defined at the start and again at the end",
     [] { return "[x]: /first\n\n" + numbered("Use [x] and [y#].\n\n[y#]: /y#\n\n", kLarge) + "[x]: /second\n"; }},
    {"definitions only which write nothing", [] { return numbered("[d#]: /d#\n", kLarge); }},
    {"one list as long as the document", [] { return repeated("- item *a*\n  - sub \"q\"\n", kLarge); }},
    {"few large blocks", [] { return repeated(repeated("word \"q\" [x](/y) ", 200000) + "\n\n", kLarge); }},
};

void PrintTo(const Document& d, std::ostream* os) { *os << d.what; }

class Parallel : public ::testing::TestWithParam<Document> {};

TEST_P(Parallel, EveryThreadCountWritesTheSequentialBytes) {
  const std::string text = GetParam().text();
  const std::string one = withThreads(text, 1);
  for (unsigned threads : {2u, 3u, 4u, 8u, 64u}) {
    SCOPED_TRACE(threads);
    EXPECT_TRUE(withThreads(text, threads) == one);
  }
  const std::string streamedOne = streamedWithThreads(text, 1, 4096);
  EXPECT_TRUE(streamedOne == "before " + one);
  for (unsigned threads : {2u, 8u}) {
    SCOPED_TRACE(threads);
    EXPECT_TRUE(streamedWithThreads(text, threads, 4096) == streamedOne);
    EXPECT_TRUE(streamedWithThreads(text, threads, 1) == streamedOne);
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, Parallel, ::testing::ValuesIn(documents),
                         [](const ::testing::TestParamInfo<Document>& row) {
                           std::string name;
                           for (const char* p = row.param.what; *p; ++p) name += *p == ' ' ? '_' : *p;
                           return name;
                         });

// Appended after text already in the buffer, the fragment's first block
// still starts without a newline, and the text before it stays.
TEST(ParallelAppend, KeepsWhatTheBufferHeld) {
  const std::string text = repeated("para \"one\"\n\n# h {#h}\n\n", kLarge);
  std::string one = "<head>", many = "<head>";
  appendMarkdownAsHtml(text, one);
  MarkdownOptions options;
  options.threads = 4;
  appendMarkdownAsHtml(text, many, options);
  EXPECT_TRUE(one == many);
  EXPECT_EQ(many.compare(0, 9, "<head><p>"), 0);
}

}  // namespace
