// Streamed output against output held whole: a Markdown conversion handed
// to a sink in pieces, and a page's copy written through its buffer, give
// the bytes of the whole-text calls, also where an element, a text run or a
// line is longer than the slices and the buffer they pass through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expand/page.h"
#include "markdown/markdown.h"

namespace {

// s repeated until the text holds at least n bytes.
std::string repeated(std::string_view s, size_t n) {
  std::string out;
  while (out.size() < n) out += s;
  return out;
}

std::string streamed(std::string_view text, size_t flushAt, size_t* pieces = nullptr) {
  std::string out, buffer;
  size_t count = 0;
  streamMarkdownAsHtml(text, buffer, flushAt, [&](std::string_view bytes) {
    out += bytes;
    ++count;
  });
  if (pieces) *pieces = count;
  return out + buffer;
}

// Punctuation whose rules read bytes on both sides, at every offset across
// the slice boundaries of a long run (the pattern's length is prime).
const std::string punctuation = "a -- b --- c... d . . . \"q\" 'x' it's (c) (TM) 1/2 & < > x";

struct StreamCase {
  const char* what;
  std::string input;
};

const std::vector<StreamCase> streamCases = {
    {"one long text run", repeated(punctuation, 300000) + "\n"},
    {"a long run in emphasis in a link", "[*" + repeated(punctuation, 300000) + "*](/u)\n"},
    {"nested emphasis around long runs",
     "**a *" + repeated(punctuation, 150000) + "* ~~" + repeated(punctuation, 150000) + "~~ b**\n"},
    {"a long code span", "`` " + repeated("<&\"` ", 200000) + " ``\n"},
    {"a long fenced code block", "```\n" + repeated("<&\">\n", 200000) + "```\n"},
    {"a long image description", "![" + repeated(punctuation, 200000) + "](/p.png)\n"},
    {"many short blocks", repeated("# h\n\n- a *b*\n- c\n\n> q\n\n| a | b |\n|---|---|\n| 1 |\n\n", 400000)},
};

TEST(StreamedMarkdown, GivesTheBytesOfTheWholeConversion) {
  for (const StreamCase& sc : streamCases) {
    const std::string whole = markdownToHtml(sc.input);
    for (size_t flushAt : {size_t{1}, size_t{4096}, size_t{1} << 20}) {
      size_t pieces = 0;
      EXPECT_EQ(streamed(sc.input, flushAt, &pieces), whole) << sc.what << ", flushAt " << flushAt;
      // A small flush size hands a long fragment on in many pieces.
      if (flushAt == 1) {
        EXPECT_GT(pieces, 2u) << sc.what;
      }
    }
  }
}

TEST(StreamedMarkdown, HandsOnPiecesNearTheFlushSize) {
  // A long emphasis of text runs and escapes, whose elements and output a
  // whole-text conversion holds at once.
  std::string input = "*";
  input += repeated("a \\* b ", 1 << 20);
  input += "*\n";
  size_t largest = 0;
  std::string buffer;
  streamMarkdownAsHtml(input, buffer, 4096, [&](std::string_view bytes) { largest = std::max(largest, bytes.size()); });
  EXPECT_LT(largest, size_t{4096} + 256);
}

TEST(WriteCopy, WritesEachElementFollowedByALineFeedThroughItsBuffer) {
  const std::string longLine(copyBufferSize + 10, 'x');
  const std::string plain = "plain include\nof two lines";
  const std::string markdown = repeated("*e* and `c` -- text\n\n", 3 * copyBufferSize);
  const std::string text = "first\n" + longLine + "\n{{tessel @plain}}\n{{tessel --md-to-html @md}}\nlast";
  Page page;
  page.lines = {"first", longLine, "{{tessel @plain}}", "{{tessel --md-to-html @md}}", "last"};
  Directive plainDirective, markdownDirective;
  plainDirective.lineNumber = 3;
  markdownDirective.lineNumber = 4;
  markdownDirective.markdown = true;
  page.directives = {plainDirective, markdownDirective};
  page.includes.resize(2);
  page.includes[0].text = plain;
  page.includes[1].text = markdown;
  const std::string expected = "first\n" + longLine + "\n" + plain + "\n" + markdownToHtml(markdown) + "\nlast\n";
  std::string written;
  size_t largest = 0;
  EXPECT_FALSE(writeCopy(page, [&](std::string_view bytes) {
    written += bytes;
    if (bytes.data() != longLine.data()) largest = std::max(largest, bytes.size());
  }));
  EXPECT_EQ(written, expected);
  EXPECT_EQ(assembleCopy(page), expected);
  // Only the line longer than the buffer goes out as it stands.
  EXPECT_LE(largest, copyBufferSize + 4096);
}

}  // namespace
