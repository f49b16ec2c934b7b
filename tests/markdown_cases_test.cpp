// Runs every case of the Markdown case files (cases/*.cases) through the
// conversion and compares the bytes exactly, each case a test of its own
// named by its file and line, so that one case runs alone:
//   tessel_tests --gtest_filter='*/blocks_lists_392'
// A case file is literate:
//
//   %%% case: a name for the case
//   <Markdown input lines>
//   %%% html                 (or "%%% smart": the input is one raw text run
//   <expected output lines>   fed to the pass that escapes and punctuates
//   %%% end                   every text run, smartEscape)
//
// Every other line outside a case is commentary. Each line of a section is
// followed by "\n" in the bytes it stands for. Visible markers: "→" is a tab,
// "␠" a space (for trailing blanks), "␍" a carriage return, "␀" a NUL byte,
// and "∎" at the very end of a section's last line drops that line's "\n".
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "markdown/markdown.h"
#include "markdown/smart.h"

namespace {

struct MarkdownCase {
  std::string file;
  int line = 0;
  std::string name;
  std::string kind;  // "html" or "smart"
  std::string input;
  std::string expected;
  std::string broken;  // what is wrong with the file, for a file that holds no proper case
};

void PrintTo(const MarkdownCase& mc, std::ostream* os) { *os << mc.file << ":" << mc.line << ": " << mc.name; }

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::string decodeSection(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  const std::string endMark = "\xE2\x88\x8E\n";  // ∎ then the line feed
  if (text.size() >= endMark.size() && text.compare(text.size() - endMark.size(), endMark.size(), endMark) == 0)
    text.resize(text.size() - endMark.size());
  text = replaceAll(text, "\xE2\x86\x92", "\t");      // →
  text = replaceAll(text, "\xE2\x90\xA0", " ");       // ␠
  text = replaceAll(text, "\xE2\x90\x8D", "\r");      // ␍
  text = replaceAll(text, "\xE2\x90\x80", std::string(1, '\0'));  // ␀
  return text;
}

std::vector<std::string> caseFiles() {
  std::filesystem::path dir = std::filesystem::path(TESSEL_TEST_DATA) / "cases";
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".cases") files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<MarkdownCase> loadCases(const std::string& fileName) {
  std::vector<MarkdownCase> cases;
  std::filesystem::path path = std::filesystem::path(TESSEL_TEST_DATA) / "cases" / fileName;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  int lineNo = 0;
  enum { Outside, Input, Output } state = Outside;
  MarkdownCase current;
  std::vector<std::string> input, output;
  while (std::getline(in, line)) {
    ++lineNo;
    if (state == Outside) {
      if (line.rfind("%%% case:", 0) == 0) {
        current = MarkdownCase{fileName, lineNo, line.substr(9), "", "", "", ""};
        while (!current.name.empty() && current.name[0] == ' ') current.name.erase(0, 1);
        input.clear();
        output.clear();
        state = Input;
      }
    } else if (state == Input) {
      if (line == "%%% html" || line == "%%% smart") {
        current.kind = line.substr(4);
        state = Output;
      } else {
        input.push_back(line);
      }
    } else {
      if (line == "%%% end") {
        current.input = decodeSection(input);
        current.expected = decodeSection(output);
        cases.push_back(current);
        state = Outside;
      } else {
        output.push_back(line);
      }
    }
  }
  // A broken file still makes a test, one that fails and says why.
  if (state != Outside)
    cases.push_back({fileName, lineNo, "end of file", "", "", "", "the last case is not closed by %%% end"});
  if (cases.empty()) cases.push_back({fileName, 0, "no case", "", "", "", "the file holds no case"});
  return cases;
}

std::vector<MarkdownCase> allCases() {
  std::vector<MarkdownCase> all;
  for (const std::string& file : caseFiles()) {
    std::vector<MarkdownCase> cases = loadCases(file);
    all.insert(all.end(), cases.begin(), cases.end());
  }
  return all;
}

std::string visible(const std::string& s) {
  std::string v;
  for (unsigned char b : s) {
    if (b == '\n') v += "\\n\n";
    else if (b == '\t') v += "\\t";
    else if (b == '\r') v += "\\r";
    else if (b < 0x20 || b == 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02X", b);
      v += buf;
    } else v += static_cast<char>(b);
  }
  return v;
}

class MarkdownCases : public testing::TestWithParam<MarkdownCase> {};

TEST_P(MarkdownCases, ConvertsExactly) {
  const MarkdownCase& mc = GetParam();
  ASSERT_TRUE(mc.broken.empty()) << mc.file << ":" << mc.line << ": " << mc.broken;
  std::string actual;
  if (mc.kind == "smart") {
    SmartState state;
    smartEscape(mc.input, state, actual);
  } else {
    actual = markdownToHtml(mc.input);
    // Converted onto the end of a page's text, the fragment is the same:
    // what stands before it does not count as output already started.
    const std::string before = "<p>before</p>\n";
    std::string page = before;
    appendMarkdownAsHtml(mc.input, page);
    const std::string where = mc.file + ":" + std::to_string(mc.line) + ": " + mc.name;
    EXPECT_EQ(page.substr(0, before.size()), before) << where;
    EXPECT_EQ(page.substr(std::min(page.size(), before.size())), actual) << where;
    // Streamed with a sink that takes the buffer at every flush point, the
    // same bytes arrive, and the text before the fragment goes first.
    std::string streamed, buffer = before;
    streamMarkdownAsHtml(mc.input, buffer, 1, [&](std::string_view bytes) { streamed += bytes; });
    streamed += buffer;
    EXPECT_EQ(streamed, before + actual) << where;
    // Behind a paragraph that makes the text long enough for the vector
    // pass that finds the closing fences (a short text takes the other
    // way), a case with fence bytes converts to the same after the
    // paragraph's own (and the blank line between blocks).
    if (mc.input.find("``") != std::string::npos || mc.input.find("~~") != std::string::npos) {
      const std::string lead = std::string(70, 'w') + " `a` ~b~\n\n";
      const std::string leadHtml = "<p>" + std::string(70, 'w') + " <code>a</code> ~b~</p>\n";
      EXPECT_EQ(markdownToHtml(lead + mc.input), actual.empty() ? leadHtml : leadHtml + "\n" + actual)
          << where << ", behind a paragraph";
    }
  }
  EXPECT_EQ(actual, mc.expected) << mc.file << ":" << mc.line << ": " << mc.name << "\n--- input:\n"
                                 << visible(mc.input) << "\n--- expected:\n"
                                 << visible(mc.expected) << "\n--- actual:\n"
                                 << visible(actual);
}

// The file's name without ".cases", then the case's line: blocks_lists_392.
std::string caseTestName(const testing::TestParamInfo<MarkdownCase>& info) {
  std::string name;
  for (char ch : info.param.file.substr(0, info.param.file.size() - 6))
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name + "_" + std::to_string(info.param.line);
}

INSTANTIATE_TEST_SUITE_P(Cases, MarkdownCases, testing::ValuesIn(allCases()), caseTestName);

}  // namespace
