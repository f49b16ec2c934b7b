// The byte scan every phase of the converter skips ordinary text with
// (nextMarked over a MarkSet): sixteen bytes at a time where the processor
// has vectors (by the byte shuffle where it has one, else by compares), the
// last few through an overlapping step or the table. It must find what a
// byte-by-byte reading finds, from every start, on every length around the
// step's width, for bytes of both halves of the range, both ways; the scan
// that notes a second set on the way must note what the reading meets; and
// the advice hook of a conversion sees the large buffers only.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "markdown/ascii.h"
#include "markdown/markdown.h"

namespace {

size_t nextByReading(const MarkSet& set, std::string_view s, size_t i) {
  while (i < s.size() && !isMarked(set, s[i])) ++i;
  return i;
}

constexpr MarkSet singlesOnly = markSet("*_~`\n\\&<[!^:");
constexpr MarkSet withRange = markSet("&'(-.`<>\"", '1', '9');
constexpr MarkSet highRange = markSet("\x7f", 0x80, 0xBF);  // bytes above 0x7F, where signed compares go wrong

TEST(ByteScan, FindsWhatReadingFinds) {
  const struct {
    const char* what;
    const MarkSet& set;
    char marked, plain;
  } sets[] = {
      {"single bytes", singlesOnly, '[', 'a'},
      {"single bytes and a range", withRange, '5', '0'},
      {"a range above 0x7F", highRange, '\xA0', '\xC0'},
  };
  for (const auto& c : sets) {
    SCOPED_TRACE(c.what);
    // One marked byte at every place of texts of every length around the
    // widths of both steps, and none at all, searched from every start.
    for (size_t length = 0; length <= 40; ++length)
      for (size_t at = 0; at <= length; ++at) {
        std::string s(length, c.plain);
        if (at < length) s[at] = c.marked;
        for (size_t from = 0; from <= length; ++from)
          for (bool shuffle : {false, haveByteShuffle()})
            ASSERT_EQ(nextMarked(c.set, s, from, shuffle), nextByReading(c.set, s, from))
                << "length " << length << ", marked at " << at << ", from " << from << ", shuffle " << shuffle;
      }
    // A scan that goes on from past the end of the text it names stays where it is.
    for (bool shuffle : {false, haveByteShuffle()})
      for (size_t length : {size_t{5}, size_t{16}, size_t{40}})
        EXPECT_EQ(nextMarked(c.set, std::string(length, c.plain), length + 3, shuffle), length + 3);
    // Random bytes of every value, marked ones among them.
    std::mt19937 random(17);
    for (int round = 0; round < 300; ++round) {
      std::string s(random() % 100, '\0');
      for (char& b : s) b = random() % 8 == 0 ? c.marked : static_cast<char>(random() % 256);
      for (size_t from = 0; from <= s.size(); ++from)
        for (bool shuffle : {false, haveByteShuffle()})
          ASSERT_EQ(nextMarked(c.set, s, from, shuffle), nextByReading(c.set, s, from)) << "round " << round;
    }
  }
}

// The inline parse's scan: it stops at the bytes of one set and notes, in
// order, the bytes of a second set that it passes.
TEST(ByteScan, NotesWhatReadingPasses) {
  std::mt19937 random(29);
  const std::string bytes = "*_~`\n\\&<[!^:'(-.>\"0123456789 abcXYZ\x80\xff";
  for (int round = 0; round < 400; ++round) {
    std::string s(random() % 70, '\0');
    for (char& b : s) b = bytes[random() % bytes.size()];
    for (size_t from = 0; from <= s.size(); ++from) {
      std::vector<size_t> read;
      size_t stop = from;
      for (; stop < s.size() && !isMarked(singlesOnly, s[stop]); ++stop)
        if (isMarked(withRange, s[stop])) read.push_back(stop);
      for (bool shuffle : {false, haveByteShuffle()}) {
        std::vector<size_t> noted;
        auto note = [&](size_t q) { noted.push_back(q); };
        ASSERT_EQ(nextMarkedNoting(singlesOnly, withRange, s, from, shuffle, note), stop)
            << "round " << round << ", from " << from << ", shuffle " << shuffle;
        ASSERT_EQ(noted, read) << "round " << round << ", from " << from << ", shuffle " << shuffle;
      }
    }
  }
}

// What the advice hook was called with (a plain function pointer takes no
// capture).
std::vector<size_t> advised;
void recordAdvice(void*, size_t bytes) { advised.push_back(bytes); }

TEST(AdviseLarge, SeesTheLargeBuffersAndChangesNoByte) {
  std::string large;
  while (large.size() < (8u << 20)) large += "A paragraph with *emphasis* and `code`.\n\n- an item\n- another\n\n";
  for (const std::string& text : {std::string("A small document.\n"), large})
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(text.size());
      SCOPED_TRACE(threads);
      MarkdownOptions plain, advisedOptions;
      plain.threads = advisedOptions.threads = threads;
      advisedOptions.adviseLarge = recordAdvice;
      advised.clear();
      EXPECT_EQ(markdownToHtml(text, advisedOptions), markdownToHtml(text, plain));
      // One thread reserves the large document's block array at once; the
      // stretches of several are smaller, and a small buffer is never
      // offered.
      if (text.size() < (1u << 20)) {
        EXPECT_TRUE(advised.empty());
      } else if (threads == 1) {
        EXPECT_FALSE(advised.empty());
      }
      for (size_t bytes : advised) EXPECT_GE(bytes, size_t{2} << 20);
    }
}

}  // namespace
