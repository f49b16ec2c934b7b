// The include expansion of one text, called in this process (or, where it
// ends the run, in a child whose output is captured), on the small files in
// fixtures/include. Directives name those files by absolute path, so the
// tests do not depend on the folder they run in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expand/tesselfile.h"
#include "harness.h"
#include "io/files.h"
#include "markdown/markdown.h"

namespace {

using harness::visible;

// TESSEL_TEST_DATA has to be a string defined by the build. Wrapping it in std::string first makes
// the + a string concatenation.
const std::string fixtures = std::string(TESSEL_TEST_DATA) + "/fixtures/include";

// "$F" in a case stands for the fixture folder.
std::string withFixtures(std::string text) {
  // The search starts from the beginning on each pass and ends when no "$F" is left, so the
  // fixture path must not contain "$F" itself or the loop would not end. With the folder /d, "a
  // $F/b.txt" becomes "a /d/b.txt".
  for (size_t at; (at = text.find("$F")) != std::string::npos;) text.replace(at, 2, fixtures);
  return text;
}

// The member file holds the text handed to tesselFile, not a file name; expanded is the whole
// string it has to return.
struct ExpandCase {
  const char* what;
  std::string file;
  std::string expanded;
};

// A final line feed in the text makes one more, empty element, which gets its own line feed. The
// first row splits into "a", the directive, "c" and "", giving "a\n", "B\n\n", "c\n" and "\n".
TEST(TesselFile, ReplacesDirectiveLinesAndFollowsEveryElementWithALineFeed) {
  // In the brace row, deleting each "}}" leaves "{{tessel @$F/noeol.txt", so the path is whole
  // again before the file is opened.
  const std::vector<ExpandCase> cases = {
      {"lines around a directive, final newline", "a\n{{tessel @$F/b.txt}}\nc\n", "a\nB\n\nc\n\n"},
      {"no final newline gains one", "{{tessel @$F/noeol.txt}}", "B\n"},
      {"no directive at all", "plain\ntext", "plain\ntext\n"},
      {"empty text", "", "\n"},
      {"empty included file", "{{tessel @$F/empty.txt}}", "\n"},
      {"no blank after the word: not the marker", "{{tessel@$F/b.txt}}\n", "{{tessel@$F/b.txt}}\n\n"},
      {"marker is case-sensitive", "{{Tessel @$F/b.txt}}", "{{Tessel @$F/b.txt}}\n"},
      {"text before the marker is dropped", "<p>{{tessel @$F/noeol.txt}}", "B\n"},
      {"every pair of braces is deleted, wherever it stands", "{{tessel @$F/no}}eol.txt}}}}", "B\n"},
      {"the path ends at a second separator", "{{tessel @$F/noeol.txt @whatever}}", "B\n"},
      {"more blanks before the separator", "{{tessel   @$F/noeol.txt}}", "B\n"},
      {"included text is not searched for directives", "{{tessel @$F/marker.txt}}", "{{tessel @x}}\n\n"},
      {"carriage returns of other lines stay", "a\r\n{{tessel @$F/noeol.txt}}\n", "a\r\nB\n\n"},
  };
  for (const ExpandCase& c : cases) {
    // Both the text and the expected result need the real folder: a line that is not a directive
    // comes back unchanged, with its path still in it.
    std::string file = withFixtures(c.file);
    EXPECT_EQ(visible(tesselFile(file)), visible(withFixtures(c.expanded))) << c.what;
  }
}

// The expected HTML comes from markdownToHtml itself, so these rows check how a directive picks
// and places the conversion, not the HTML. The row with two directives shows that a first
// conversion leaves nothing behind that alters the second.
TEST(TesselFile, MarkdownDirectivesConvertTheWholeFileEachTime) {
  std::string page = readFile(fixtures + "/page.md");
  std::string html = markdownToHtml(page);
  const std::vector<ExpandCase> cases = {
      {"option before the separator", "{{tessel --md-to-html @$F/page.md}}", html + "\n"},
      {"option anywhere in the line", "--md-to-html {{tessel @$F/page.md}}", html + "\n"},
      {"two directives, same file, same HTML", "{{tessel --md-to-html @$F/page.md}}\n{{tessel --md-to-html @$F/page.md}}",
       html + "\n" + html + "\n"},
      {"without the option the text is raw", "{{tessel @$F/page.md}}", page + "\n"},
      {"lines and a plain include around it", "x\n{{tessel --md-to-html @$F/page.md}}\n{{tessel @$F/noeol.txt}}\ny",
       "x\n" + html + "\nB\ny\n"},
      {"an empty file gives an empty element", "x\n{{tessel --md-to-html @$F/empty.txt}}\ny", "x\n\ny\n"},
  };
  // Here expanded is compared as it stands, because it is built from file contents and holds no
  // "$F" to replace.
  for (const ExpandCase& c : cases)
    EXPECT_EQ(visible(tesselFile(withFixtures(c.file))), visible(c.expanded)) << c.what;
}

struct FailureCase {
  const char* what;
  std::string file;
  std::string out;
  std::string err;
};

// The path goes to standard output before the file is opened, so a missing file still shows it
// there. A directive without " @" yields no path, and out stays empty.
TEST(TesselFile, AFailureEndsTheRunWithTheDirectiveNamed) {
  // In the last row the path runs from the first " @" to the second, and with the brace pairs
  // deleted that is "$F/b.txt {{tessel".
  const std::vector<FailureCase> cases = {
      {"missing file", "a\n{{tessel @$F/missing.txt}}\n", "$F/missing.txt\n",
       "panic: open $F/missing.txt: no such file or directory\n"
       "in ./page.html line 2: {{tessel @$F/missing.txt}}\n"},
      {"missing Markdown file", "{{tessel --md-to-html @$F/missing.md}}", "$F/missing.md\n",
       "panic: open $F/missing.md: no such file or directory\n"
       "in ./page.html line 1: {{tessel --md-to-html @$F/missing.md}}\n"},
      {"directive without a separator", "<html>\n<body>\n{{tessel header.html}}\n", "",
       "panic: include directive without a path: ./page.html line 3\n"
       "in ./page.html line 3: {{tessel header.html}}\n"
       "hint: a directive names its file after \" @\", as in {{tessel @header.html}}\n"},
      {"two directives on one line", "{{tessel @$F/b.txt}} {{tessel @$F/b.txt}}", "$F/b.txt {{tessel\n",
       "panic: open $F/b.txt {{tessel: no such file or directory\n"
       "in ./page.html line 1: {{tessel @$F/b.txt}} {{tessel @$F/b.txt}}\n"
       "hint: the include path runs into a second directive on the same line; put each directive on a line of its own\n"},
  };
  for (const FailureCase& c : cases) {
    std::string file = withFixtures(c.file);
    // The failure ends the process, so each row needs its own child. "./page.html" is only the
    // name the diagnostics show; the text comes from the first argument.
    harness::RunResult r = harness::runFunction([&] { tesselFile(file, "./page.html"); });
    EXPECT_EQ(r.exitStatus, 2) << c.what;
    EXPECT_EQ(visible(r.out), visible(withFixtures(c.out))) << c.what;
    EXPECT_EQ(visible(r.err), visible(withFixtures(c.err))) << c.what;
  }
}

TEST(TesselFile, WithoutACandidateTheDiagnosticsNameOnlyTheLine) {
  harness::RunResult r = harness::runFunction([] { tesselFile("x\n{{tessel header.html}}"); });
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.err,
            "panic: include directive without a path: line 2\n"
            "in line 2: {{tessel header.html}}\n"
            "hint: a directive names its file after \" @\", as in {{tessel @header.html}}\n");
}

}  // namespace
