// Character references: the named table, the numeric replacements, and the
// text-content decoding, first on hand-picked cases, then on the html5lib
// tokenizer's named and numeric reference tests (tests/data/html5lib-entities,
// JSON: every case's input is decoded and compared with the concatenation of
// its "Character" outputs). A small JSON reader below turns the files' string
// escapes, surrogate pairs included, into UTF-8.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "markdown/entities.h"

namespace {

std::string decoded(std::string_view in) {
  std::string out;
  decodeCharRefs(in, out);
  return out;
}

std::string numeric(uint64_t value) {
  std::string out;
  appendNumericRef(value, out);
  return out;
}

const std::string replacement = "\xEF\xBF\xBD";

TEST(NamedRefs, LooksUpNamesWithAndWithoutSemicolon) {
  EXPECT_EQ(lookupNamedRef("amp;"), "&");
  EXPECT_EQ(lookupNamedRef("amp"), "&");         // legacy name, valid without ';'
  EXPECT_EQ(lookupNamedRef("copy;"), "\xC2\xA9");
  EXPECT_EQ(lookupNamedRef("AElig"), "\xC3\x86");
  EXPECT_EQ(lookupNamedRef("hellip;"), "\xE2\x80\xA6");
  EXPECT_EQ(lookupNamedRef("CounterClockwiseContourIntegral;"), "\xE2\x88\xB3");  // the longest name
  EXPECT_EQ(lookupNamedRef("AElig;"), "\xC3\x86");
  EXPECT_EQ(lookupNamedRef("Abreve;"), "\xC4\x82");
  EXPECT_EQ(lookupNamedRef("Abreve"), "");       // not a legacy name
  EXPECT_EQ(lookupNamedRef("Amp;"), "");         // names are case-sensitive
  EXPECT_EQ(lookupNamedRef("amp;x"), "");
  EXPECT_EQ(lookupNamedRef(""), "");
  EXPECT_EQ(lookupNamedRef("zzzz;"), "");
}

TEST(NamedRefs, NamesOfSeveralCodePoints) {
  EXPECT_EQ(lookupNamedRef("NotEqualTilde;"), "\xE2\x89\x82\xCC\xB8");  // U+2242 U+0338
  EXPECT_EQ(lookupNamedRef("fjlig;"), "fj");
  EXPECT_EQ(decoded("&fjlig;&NotEqualTilde;"), "fj\xE2\x89\x82\xCC\xB8");
}

TEST(NumericRefs, Replacements) {
  struct Case {
    uint64_t value;
    std::string utf8;
  };
  const Case cases[] = {
      {0x41, "A"},
      {0, replacement},
      {0xD800, replacement},  // surrogates
      {0xDBFF, replacement},
      {0xDFFF, replacement},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, replacement},  // past Unicode
      {UINT64_MAX, replacement},
      {0x80, "\xE2\x82\xAC"},   // Windows-1252: euro sign
      {0x92, "\xE2\x80\x99"},   // right single quotation mark
      {0x9F, "\xC5\xB8"},       // Y with diaeresis
      {0x81, "\xC2\x81"},       // not in Windows-1252: stays itself
      {0x8D, "\xC2\x8D"},
      {0x8F, "\xC2\x8F"},
      {0x90, "\xC2\x90"},
      {0x9D, "\xC2\x9D"},
      {0x0D, "\r"},             // controls are kept
      {0x01, "\x01"},
      {0x7F, "\x7F"},
      {0xFFFE, "\xEF\xBF\xBE"}, // noncharacters are kept
      {0xFDD0, "\xEF\xB7\x90"},
      {0x10FFFE, "\xF4\x8F\xBF\xBE"},
      {0xA0, "\xC2\xA0"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF + 1, "\xF0\x90\x80\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(numeric(c.value), c.utf8) << "value " << c.value;
}

TEST(DecodeCharRefs, TextContentRules) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"a &amp; b", "a & b"},
      {"&amp", "&"},                       // legacy name at the very end
      {"&ampx", "&x"},                     // legacy name before a letter (text content, not an attribute)
      {"&notin;", "\xE2\x88\x89"},
      {"&notin", "\xC2\xACin"},            // longest name: "not", then "in"
      {"&notit;", "\xC2\xACit;"},
      {"&Abreve", "&Abreve"},              // needs its ';'
      {"&Amp;", "&Amp;"},
      {"&nosuch;", "&nosuch;"},
      {"&;", "&;"},
      {"&", "&"},
      {"&&amp;", "&&"},
      {"&nosuch&lt;", "&nosuch<"},
      {"&#38;amp;", "&amp;"},              // decoded once only
      {"&#65;", "A"},
      {"&#65", "A"},                       // numeric references may lack the ';'
      {"&#65x", "Ax"},
      {"&#0065;", "A"},
      {"&#x41;", "A"},
      {"&#X41;", "A"},
      {"&#x4a;&#x4A;", "JJ"},
      {"&#x41g", "Ag"},
      {"&#", "&#"},                        // no digits: stays as written
      {"&#;", "&#;"},
      {"&#x", "&#x"},
      {"&#x;", "&#x;"},
      {"&#xg;", "&#xg;"},
      {"&#a", "&#a"},
      {"&#&amp;", "&#&"},
      {"&#0;", replacement},
      {"&#x110000;", replacement},
      {"&#99999999999999999999999999999999999999;", replacement},  // no overflow
      {"&#xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF;z", replacement + "z"},
      {"&#x0000000000000041;", "A"},       // leading zeros are not overflow
      {"&#128;", "\xE2\x82\xAC"},
      {"&#xD800;", replacement},
      {"&CounterClockwiseContourIntegral;", "\xE2\x88\xB3"},
      {"&CounterClockwiseContourIntegralX;", "&CounterClockwiseContourIntegralX;"},
      {"x&copy;y&copy", "x\xC2\xA9y\xC2\xA9"},
      {std::string("a\0&amp;\0b", 9), std::string("a\0&\0b", 5)},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded(c.in), c.out) << "input " << c.in;
}

TEST(DecodeCharRefs, AppendsToWhatIsThere) {
  std::string out = "x";
  decodeCharRefs("&lt;", out);
  EXPECT_EQ(out, "x<");
}

// Long runs of unfinished references decode as they would in short pieces;
// the work per "&" is bounded, so these stay fast.
TEST(DecodeCharRefs, LongRunsOfUnfinishedReferences) {
  const size_t n = 1 << 20;
  const std::string amps(n, '&');
  EXPECT_EQ(decoded(amps), amps);
  std::string hashes;
  for (size_t i = 0; i < n / 2; ++i) hashes += "&#";
  EXPECT_EQ(decoded(hashes), hashes);
  std::string amp, ampOut;
  for (size_t i = 0; i < n / 4; ++i) amp += "&amp", ampOut += "&";
  EXPECT_EQ(decoded(amp), ampOut);
  std::string longName;
  for (size_t i = 0; i < n / 32; ++i) longName += "&CounterClockwiseContourIntegra";
  EXPECT_EQ(decoded(longName), longName);
  const std::string digits = "&#" + std::string(n, '9');
  EXPECT_EQ(decoded(digits), replacement);
}

// ---- the html5lib tokenizer tests ----------------------------------------------

struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  std::string text;  // String: UTF-8
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  const Json* member(std::string_view name) const {
    for (const auto& [key, value] : members)
      if (key == name) return &value;
    return nullptr;
  }
};

// A reader for the JSON of the test files (well-formed, shallow). Errors
// throw, so a damaged file fails the test instead of passing quietly.
struct JsonReader {
  std::string_view s;
  size_t i = 0;

  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error(std::string("JSON: ") + what + " at byte " + std::to_string(i));
  }
  void skipSpace() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  void expect(char c) {
    skipSpace();
    if (i >= s.size() || s[i] != c) fail("unexpected byte");
    ++i;
  }
  unsigned hex4() {
    if (i + 4 > s.size()) fail("short \\u escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else fail("bad hex digit");
    }
    return v;
  }
  static void putUtf8(unsigned cp, std::string& out) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  std::string string() {
    expect('"');
    std::string out;
    while (true) {
      if (i >= s.size()) fail("unterminated string");
      char c = s[i++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i >= s.size()) fail("unterminated escape");
      char e = s[i++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = hex4();
          // The files hold surrogates only in pairs; a lone one would have no
          // UTF-8 form that the decoder could ever produce, so it is an error.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') fail("lone high surrogate");
            i += 2;
            unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("high surrogate without low surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("lone low surrogate");
          }
          putUtf8(cp, out);
          break;
        }
        default: fail("unknown escape");
      }
    }
  }
  Json value() {
    skipSpace();
    if (i >= s.size()) fail("missing value");
    Json v;
    char c = s[i];
    if (c == '"') {
      v.kind = Json::String;
      v.text = string();
    } else if (c == '[') {
      v.kind = Json::Array;
      ++i;
      skipSpace();
      if (i < s.size() && s[i] == ']') {
        ++i;
        return v;
      }
      while (true) {
        v.items.push_back(value());
        skipSpace();
        if (i < s.size() && s[i] == ',') { ++i; continue; }
        expect(']');
        return v;
      }
    } else if (c == '{') {
      v.kind = Json::Object;
      ++i;
      skipSpace();
      if (i < s.size() && s[i] == '}') {
        ++i;
        return v;
      }
      while (true) {
        std::string key = string();
        expect(':');
        v.members.emplace_back(std::move(key), value());
        skipSpace();
        if (i < s.size() && s[i] == ',') { ++i; continue; }
        expect('}');
        return v;
      }
    } else if (s.compare(i, 4, "true") == 0 || s.compare(i, 4, "null") == 0) {
      v.kind = s[i] == 't' ? Json::Bool : Json::Null;
      i += 4;
    } else if (s.compare(i, 5, "false") == 0) {
      v.kind = Json::Bool;
      i += 5;
    } else {
      v.kind = Json::Number;
      size_t start = i;
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == '+' ||
                              s[i] == '.' || s[i] == 'e' || s[i] == 'E'))
        ++i;
      if (i == start) fail("unexpected byte");
      v.text = std::string(s.substr(start, i - start));
    }
    return v;
  }
};

Json readJsonFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  JsonReader reader{text};
  Json doc = reader.value();
  reader.skipSpace();
  if (reader.i != text.size()) reader.fail("trailing bytes");
  return doc;
}

std::string hexBytes(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char b : s) {
    snprintf(buf, sizeof buf, "%02X ", b);
    out += buf;
  }
  return out;
}

void runTokenizerTests(const char* fileName) {
  const auto path = std::filesystem::path(TESSEL_TEST_DATA) / "data" / "html5lib-entities" / fileName;
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  Json doc;
  ASSERT_NO_THROW(doc = readJsonFile(path)) << path;
  const Json* tests = doc.member("tests");
  ASSERT_NE(tests, nullptr);
  ASSERT_EQ(tests->kind, Json::Array);
  ASSERT_FALSE(tests->items.empty());
  for (const Json& t : tests->items) {
    const Json* description = t.member("description");
    const Json* input = t.member("input");
    const Json* output = t.member("output");
    ASSERT_TRUE(description && input && output) << "a case lacks description, input or output";
    // Doubly escaped cases would need one more unescaping step; these files
    // have none, and a case that had one must not pass unnoticed.
    ASSERT_EQ(t.member("doubleEscaped"), nullptr) << description->text;
    std::string expected;
    for (const Json& token : output->items) {
      ASSERT_EQ(token.kind, Json::Array);
      ASSERT_EQ(token.items.size(), 2u);
      ASSERT_EQ(token.items[0].text, "Character") << description->text;
      expected += token.items[1].text;
    }
    const std::string actual = decoded(input->text);
    EXPECT_EQ(actual, expected) << description->text << "\ninput: " << input->text
                                << "\nexpected bytes: " << hexBytes(expected)
                                << "\nactual bytes:   " << hexBytes(actual);
  }
}

TEST(Html5libTokenizer, NamedEntities) { runTokenizerTests("namedEntities.test"); }
TEST(Html5libTokenizer, NumericEntities) { runTokenizerTests("numericEntities.test"); }

}  // namespace
