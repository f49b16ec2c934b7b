// The smart-punctuation pass (the one the writer runs on every raw text run,
// escaping as it goes) over sequences of text runs that share one quote
// state, as the runs of one conversion do; and the fresh state that every
// conversion, and so every Markdown include, starts from. Single runs are
// covered by cases/smart.cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "expand/tesselfile.h"
#include "markdown/markdown.h"
#include "markdown/smart.h"

namespace {

struct RunSequence {
  const char* what;
  std::vector<std::string> runs;
  std::vector<std::string> outputs;  // one per run
};

TEST(SmartPunctuation, QuoteStatesCarryFromRunToRun) {
  const RunSequence sequences[] = {
      {"a quote alone in its run toggles, so such quotes alternate",
       {"\"", "\"", "\""},
       {"&ldquo;", "&rdquo;", "&ldquo;"}},
      {"a cell other than toggle sets the state from the context alone",
       {"\"", "x\"", "\""},
       {"&ldquo;", "x&rdquo;", "&ldquo;"}},
      {"an opening cell sets the state, whatever it was", {"\"", " \"x", "\""}, {"&ldquo;", " &ldquo;x", "&rdquo;"}},
      {"contractions leave the state alone",
       {"\"", "don't", "\"", "'", "it's", "'"},
       {"&ldquo;", "don&rsquo;t", "&rdquo;", "&lsquo;", "it&rsquo;s", "&rsquo;"}},
      {"the three double-quote forms share one state",
       {"''", "``", "\"", "''"},
       {"&ldquo;", "&rdquo;", "&ldquo;", "&rdquo;"}},
      {"the single-quote state is separate from the double-quote state",
       {"'", "\"", "'", "\""},
       {"&lsquo;", "&ldquo;", "&rsquo;", "&rdquo;"}},
      {"space on both sides toggles too", {"a \" b", "c \" d"}, {"a &ldquo; b", "c &rdquo; d"}},
      {"a rule sees nothing of the neighbouring runs",
       {"a", "\"", "-", "-", ".", "..", "(", "c)", "1/", "2", "1", "/2"},
       {"a", "&ldquo;", "-", "-", ".", "..", "(", "c)", "1/", "2", "1", "/2"}},
  };
  for (const RunSequence& seq : sequences) {
    ASSERT_EQ(seq.runs.size(), seq.outputs.size()) << seq.what;
    SmartState state;
    for (size_t i = 0; i < seq.runs.size(); ++i) {
      std::string out;
      smartEscape(seq.runs[i], state, out);
      EXPECT_EQ(out, seq.outputs[i]) << seq.what << ", run " << i << ": " << seq.runs[i];
    }
  }
}

TEST(SmartPunctuation, AppendsToTheOutput) {
  SmartState state;
  std::string out = "<p>";
  smartEscape("a--b", state, out);
  smartEscape("", state, out);
  EXPECT_EQ(out, "<p>a&ndash;b");
}

// A long run made only of trigger bytes that match no rule is copied whole,
// but for its escaped ampersands.
TEST(SmartPunctuation, LongRunsOfTriggers) {
  SmartState state;
  std::string run, escaped;
  for (int i = 0; i < 100000; ++i) {
    run += "(9&`";
    escaped += "(9&amp;`";
  }
  std::string out;
  smartEscape(run, state, out);
  EXPECT_EQ(out, escaped);
}

// The inline parse notes the triggers of a text run as it scans it, and the
// run is written from those notes (or, past the notes one run keeps, by the
// pass over the run): either way the bytes of the pass over the whole run,
// also for a run longer than the output slices of a streamed conversion.
TEST(SmartPunctuation, RunsWrittenFromTheScansNotesAreThePassOverTheRun) {
  const struct {
    const char* what;
    std::string piece;
    size_t repeats;
  } runs[] = {
      {"a few triggers", "x'y \"a\" -- 1/2 ... . . . (c) (tm) ", 3},
      {"thousands of triggers, as many as a run keeps notes for and more", "x'y \"a\" -- 1/2 ... . . . (c) (tm) ",
       1500},
      {"a long run with triggers far apart", std::string(5000, 'w') + " 'q' \"", 40},
  };
  for (const auto& r : runs) {
    std::string text;
    for (size_t i = 0; i < r.repeats; ++i) text += r.piece;
    while (text.back() == ' ') text.pop_back();  // a paragraph drops its trailing blanks
    SmartState state;
    std::string expected = "<p>";
    smartEscape(text, state, expected);
    expected += "</p>\n";
    EXPECT_EQ(markdownToHtml(text + "\n"), expected) << r.what;
    std::string streamed, buffer;
    streamMarkdownAsHtml(text + "\n", buffer, 4096, [&](std::string_view piece) { streamed += piece; });
    EXPECT_EQ(streamed + buffer, expected) << r.what << ", streamed";
  }
}

#if defined(__SSE2__)
// The inline scan skips noting the triggers that the vector test clears: it
// may clear only bytes at which smartMayApply holds for no run start up to
// the step's first byte (a digit there may start the run). Random texts of
// the bytes each rule reads next to its trigger, every step of each.
TEST(SmartPunctuation, TheScansVectorTestDropsOnlyTriggersNoRuleTakes) {
  const std::string bytes = ".-(1234567890/ aZcCrRtT\"'>\xe2\x80x";
  std::mt19937 random(41);
  size_t dropped = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string s(18 + random() % 40, '\0');
    for (char& b : s) b = bytes[random() % bytes.size()];
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t at = 0; at + 18 <= s.size(); ++at) {
      const unsigned kept = smartMayApplyMarks(p + at);
      for (size_t k = 0; k < 16; ++k) {
        if (kept & (1u << k) || !isMarked(smartTriggers, s[at + k])) continue;
        ++dropped;
        for (size_t from = 0; from <= at; ++from)
          ASSERT_FALSE(smartMayApply(s, from, at + k)) << s << " at " << at + k << " from " << from;
      }
    }
  }
  EXPECT_GT(dropped, 1000u);  // the texts hold triggers the test clears
}
#endif

// A paragraph that leaves the double-quote state open: a quote and a code span.
const char* openingQuote = "\"`x`\n";
const char* openingQuoteHtml = "<p>&ldquo;<code>x</code></p>\n";

TEST(SmartPunctuation, EveryConversionStartsWithClosedQuotes) {
  EXPECT_EQ(markdownToHtml(openingQuote), openingQuoteHtml);
  EXPECT_EQ(markdownToHtml(openingQuote), openingQuoteHtml);
}

TEST(SmartPunctuation, EveryIncludeStartsWithClosedQuotes) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tessel-smart-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                    std::to_string(reinterpret_cast<uintptr_t>(&openingQuote)));
  std::filesystem::create_directories(dir);
  const std::string md = (dir / "quote.md").string();
  {
    std::ofstream f(md, std::ios::binary);
    f << openingQuote;
  }
  const std::string directive = "{{tessel --md-to-html @" + md + "}}";
  const std::string copy = tesselFile(directive + "\n" + directive);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(copy, std::string(openingQuoteHtml) + "\n" + openingQuoteHtml + "\n");
}

}  // namespace
