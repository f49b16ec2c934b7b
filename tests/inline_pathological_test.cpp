// Inputs on which a literal reading of the inline searches would rescan the
// rest of the text from every byte: 100,000 unclosed markers, brackets and
// angle brackets, deep bracket nesting, backtick runs of many lengths, and
// long lines of URLs whose trimming walks back to the line start. Each must
// still give exactly the literal result; the CTest timeout guards against a
// hang, and the benchmark measures the growth.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>

#include "markdown/tree.h"

namespace {

std::string repeat(std::string_view unit, size_t count) {
  std::string s;
  s.reserve(unit.size() * count);
  for (size_t i = 0; i < count; ++i) s.append(unit);
  return s;
}

std::string convertInline(const std::string& text) {
  Conversion c;
  enterLinkRef(c.refs, "ref", LinkRef{"/r", ""});
  std::vector<Inline> inlines;
  parseInlines(text, c, inlines);
  writeInlines(inlines, c);
  EXPECT_EQ(c.inlineLevel, 0);
  EXPECT_FALSE(c.insideLink);
  return c.out;
}

constexpr size_t kMany = 100000;

// An empty expected result: the output is not spelled out (the smart
// punctuation of backtick pairs and dashes would decide it); the input only
// has to finish.
struct Pathological {
  const char* name;
  std::function<std::string()> input;
  std::function<std::string()> expected;
};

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

TEST(InlinePathological, LargeInputsGiveTheLiteralResult) {
  const Pathological cases[] = {
      {"unclosed asterisks", [] { return std::string(kMany, '*') + "a"; },
       [] { return std::string(kMany, '*') + "a"; }},
      {"unclosed underscores between words", [] { return repeat("_a ", kMany) + "b"; },
       [] { return repeat("_a ", kMany) + "b"; }},
      {"unclosed double asterisks", [] { return repeat("**a ", kMany) + "b"; },
       [] { return repeat("**a ", kMany) + "b"; }},
      {"unclosed double tildes", [] { return repeat("~~a ", kMany) + "b"; },
       [] { return repeat("~~a ", kMany) + "b"; }},
      {"openers whose closer comes last", [] { return repeat("*a ", kMany) + "b*"; },
       [] { return repeat("*a ", kMany - 1) + "<em>a b</em>"; }},
      {"markers noted inside brackets", [] { return repeat("~~[a~] ", kMany); },
       [] { return repeat("~~[a~] ", kMany); }},
      {"closers noted inside brackets", [] { return repeat("*[a*] ", kMany); },
       [] { return repeat("<em>[a</em>] ", kMany); }},
      {"alternating markers", [] { return repeat("*_", kMany) + "a"; }, [] { return std::string(); }},
      {"unclosed brackets", [] { return std::string(kMany, '['); }, [] { return std::string(kMany, '['); }},
      {"unclosed images", [] { return repeat("![", kMany); }, [] { return repeat("![", kMany); }},
      {"deeply nested brackets", [] { return std::string(kMany, '[') + std::string(kMany, ']'); },
       [] { return std::string(kMany, '[') + std::string(kMany, ']'); }},
      {"links nested far beyond the level limit",
       [] { return concat({std::string(kMany, '['), "a", repeat("](x)", kMany)}); },
       [] { return concat({repeat("<a href=\"x\">", 16), repeat("</a>", 16)}); }},
      {"carets sharing one closing bracket",
       [] { return concat({"[", repeat("^[a]", kMany), "][", std::string(kMany, 'y'), "]"}); },
       [] { return concat({"[", repeat("^[a]", kMany), "][", std::string(kMany, 'y'), "]"}); }},
      {"escaped-backslash brackets sharing one closing bracket with an id at the end",
       [] { return repeat("\\\\[", kMany) + "ref]"; },
       [] { return repeat("\\[", kMany - 1) + "\\<a href=\"/r\">ref</a>"; }},
      {"inline forms without a closing parenthesis", [] { return repeat("[a](b ", kMany); },
       [] { return repeat("[a](b ", kMany); }},
      {"unclosed angle brackets", [] { return std::string(kMany, '<'); }, [] { return repeat("&lt;", kMany); }},
      {"scheme links that never end", [] { return repeat("<ab:c", kMany); },
       [] { return repeat("&lt;ab:c", kMany); }},
      {"unclosed comments", [] { return repeat("<!--", kMany); }, [] { return std::string(); }},
      {"backtick runs of growing length",
       [] {
         std::string s;
         for (size_t k = 1; k <= 450; ++k) s += std::string(k, '`') + "a";
         return s;
       },
       [] { return std::string(); }},
      {"a long backtick run before many short ones",
       [] { return std::string(kMany, '`') + repeat("a`", kMany); }, [] { return std::string(); }},
      {"bare URLs with trailing periods", [] { return repeat("http://x. ", kMany); },
       [] { return repeat(concat({link("http://x"), ". "}), kMany); }},
      {"bare URL fragments without spaces", [] { return repeat("http://x.", kMany); },
       [] {
         std::string url = repeat("http://x.", kMany);
         url.pop_back();
         return concat({link(url), "."});
       }},
      {"URLs in parentheses on one line", [] { return repeat("(http://a.b) ", kMany); },
       [] { return repeat(concat({"(", link("http://a.b"), ") "}), kMany); }},
      {"URLs ending in a parenthesis without partner", [] { return repeat("http://a.b) ", kMany); },
       [] { return repeat(concat({link("http://a.b)"), " "}), kMany); }},
  };
  for (const Pathological& p : cases) {
    std::string expected = p.expected();
    std::string actual = convertInline(p.input());
    if (expected.empty()) EXPECT_FALSE(actual.empty()) << p.name;
    else EXPECT_TRUE(actual == expected) << p.name;
  }
}

}  // namespace
