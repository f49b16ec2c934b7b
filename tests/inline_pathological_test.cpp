// Inputs on which a literal reading of the inline searches would rescan the
// rest of the text from every byte: 100,000 unclosed markers, brackets and
// angle brackets, deep bracket nesting, backtick runs of many lengths, and
// long lines of URLs whose trimming walks back to the line start. Each row
// is one leaf's text run through the path the writer runs for every
// paragraph, heading and cell, and must give exactly the literal result; each
// row is a test of its own, so that the CTest timeout names the row that
// hangs, and the benchmark measures the growth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "markdown/inlines.h"
#include "markdown/smart.h"

namespace {

std::string repeat(std::string_view unit, size_t count) {
  std::string s;
  s.reserve(unit.size() * count);
  for (size_t i = 0; i < count; ++i) s.append(unit);
  return s;
}

// One leaf's text through the inline parse and the writer, with the
// definition of the id "ref" known, as the writer converts a paragraph.
std::string convertLeaf(const std::string& text) {
  Conversion c;
  enterLinkRef(c.refs, "ref", LinkRef{"/r", ""});
  parseAndWriteInlines(text, c);
  EXPECT_EQ(c.inlines->level, 0);
  EXPECT_FALSE(c.inlines->insideLink);
  return c.out;
}

// A text run as the writer writes it: escaped and smartly punctuated alone.
std::string smartRun(const std::string& run) {
  SmartState state;
  std::string out;
  smartEscape(run, state, out);
  return out;
}

constexpr size_t kMany = 100000;

struct Pathological {
  const char* name;  // also the test's name, with "_" for each blank
  std::function<std::string()> input;
  std::function<std::string()> expected;
};

void PrintTo(const Pathological& p, std::ostream* os) { *os << p.name; }

std::string link(const std::string& url) {
  std::string a = "<a href=\"";
  a.append(url).append("\">").append(url).append("</a>");
  return a;
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s.append(p);
  return s;
}

const Pathological rows[] = {
    {"unclosed asterisks", [] { return std::string(kMany, '*') + "a"; }, [] { return std::string(kMany, '*') + "a"; }},
    {"unclosed underscores between words", [] { return repeat("_a ", kMany) + "b"; },
     [] { return repeat("_a ", kMany) + "b"; }},
    {"unclosed double asterisks", [] { return repeat("**a ", kMany) + "b"; },
     [] { return repeat("**a ", kMany) + "b"; }},
    {"unclosed double tildes", [] { return repeat("~~a ", kMany) + "b"; }, [] { return repeat("~~a ", kMany) + "b"; }},
    {"openers whose closer comes last", [] { return repeat("*a ", kMany) + "b*"; },
     [] { return repeat("*a ", kMany - 1) + "<em>a b</em>"; }},
    {"markers noted inside brackets", [] { return repeat("~~[a~] ", kMany); }, [] { return repeat("~~[a~] ", kMany); }},
    {"closers noted inside brackets", [] { return repeat("*[a*] ", kMany); },
     [] { return repeat("<em>[a</em>] ", kMany); }},
    // Each opener closes at the next marker of its kind, three bytes on;
    // the last opener has none, as "a" is no punctuation after its closer.
    {"alternating markers", [] { return repeat("*_", kMany) + "a"; },
     [] {
       const size_t closed = (2 * kMany - 4) / 3 + 1;
       std::string out;
       for (size_t k = 0; k < closed; ++k) out += k % 2 == 0 ? "<em>_</em>" : "<em>*</em>";
       return out + repeat("*_", kMany).substr(3 * closed) + "a";
     }},
    {"unclosed brackets", [] { return std::string(kMany, '['); }, [] { return std::string(kMany, '['); }},
    {"unclosed images", [] { return repeat("![", kMany); }, [] { return repeat("![", kMany); }},
    {"deeply nested brackets", [] { return std::string(kMany, '[') + std::string(kMany, ']'); },
     [] { return std::string(kMany, '[') + std::string(kMany, ']'); }},
    {"links nested far beyond the level limit",
     [] {
       return concat({std::string(kMany, '['), "a", repeat("](x)", kMany)});
     },
     [] {
       return concat({repeat("<a href=\"x\">", nestingLimit), repeat("</a>", nestingLimit)});
     }},
    {"carets sharing one closing bracket",
     [] {
       return concat({"[", repeat("^[a]", kMany), "][", std::string(kMany, 'y'), "]"});
     },
     [] {
       return concat({"[", repeat("^[a]", kMany), "][", std::string(kMany, 'y'), "]"});
     }},
    {"escaped-backslash brackets sharing one closing bracket with an id at the end",
     [] { return repeat("\\\\[", kMany) + "ref]"; },
     [] { return repeat("\\[", kMany - 1) + "\\<a href=\"/r\">ref</a>"; }},
    {"inline forms without a closing parenthesis", [] { return repeat("[a](b ", kMany); },
     [] { return repeat("[a](b ", kMany); }},
    {"unclosed angle brackets", [] { return std::string(kMany, '<'); }, [] { return repeat("&lt;", kMany); }},
    {"scheme links that never end", [] { return repeat("<ab:c", kMany); }, [] { return repeat("&lt;ab:c", kMany); }},
    {"unclosed comments", [] { return repeat("<!--", kMany); }, [] { return repeat("&lt;!&ndash;", kMany); }},
    // The last ceil(k / 2) backticks of run k open a span that the first as
    // many of run k + 1 close; the last run has no run after it and stays
    // text: 225 backticks, their pairs read as quotes, and an "a".
    {"backtick runs of growing length",
     [] {
       std::string s;
       for (size_t k = 1; k <= 450; ++k) s += std::string(k, '`') + "a";
       return s;
     },
     [] { return repeat("<code>a</code>", 449) + smartRun(std::string(225, '`') + "a"); }},
    // Every width of the long run fails at once but the last, whose one
    // backtick the first short run closes; the short runs then pair up.
    {"a long backtick run before many short ones", [] { return std::string(kMany, '`') + repeat("a`", kMany); },
     [] { return smartRun(std::string(kMany - 1, '`')) + repeat("<code>a</code>a", kMany / 2) + "`"; }},
    {"bare URLs with trailing periods", [] { return repeat("http://x. ", kMany); },
     [] {
       return repeat(concat({link("http://x"), ". "}), kMany);
     }},
    {"bare URL fragments without spaces", [] { return repeat("http://x.", kMany); },
     [] {
       std::string url = repeat("http://x.", kMany);
       url.pop_back();
       return concat({link(url), "."});
     }},
    {"URLs in parentheses on one line", [] { return repeat("(http://a.b) ", kMany); },
     [] {
       return repeat(concat({"(", link("http://a.b"), ") "}), kMany);
     }},
    {"URLs ending in a parenthesis without partner", [] { return repeat("http://a.b) ", kMany); },
     [] {
       return repeat(concat({link("http://a.b)"), " "}), kMany);
     }},
};

class InlinePathological : public testing::TestWithParam<Pathological> {};

TEST_P(InlinePathological, GivesTheLiteralResult) {
  const Pathological& p = GetParam();
  const std::string expected = p.expected();
  const std::string actual = convertLeaf(p.input());
  // The outputs are megabytes long: on a difference, say where it starts.
  const size_t at = static_cast<size_t>(
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first - actual.begin());
  EXPECT_TRUE(actual == expected) << "sizes " << actual.size() << " and " << expected.size()
                                  << ", first difference at byte " << at << ": "
                                  << actual.substr(at > 40 ? at - 40 : 0, 80) << "\n--- expected there:\n"
                                  << expected.substr(at > 40 ? at - 40 : 0, 80);
}

std::string rowName(const testing::TestParamInfo<Pathological>& info) {
  std::string name;
  for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, InlinePathological, testing::ValuesIn(rows), rowName);

}  // namespace
