// The inline parse: the raw text of one paragraph, heading or table cell in,
// its inline elements out (text runs, emphasis, strong emphasis,
// strikethrough, code spans, hard breaks, and the links and raw HTML of
// links.cpp), each one written while it is parsed. One
// pass walks the bytes, skipping to the next trigger byte through a table;
// there a construct is tried, and the bytes between two matches become a
// text run of their own: a view of the text, never a copy. The same pass
// notes the triggers of smart punctuation it skips over, so that a run is
// written without being searched again (scanText).
// (Spaces before a line end and URL schemes are met at the line feed and the
// colon, as spaces and letters are too common to try each one.) Searches
// that a construct would repeat from every start position (the emphasis
// closing search, the code-span closer, bracket matching) read the text
// directly while a budget of a few times its length lasts, then are answered
// from tables built once for the whole text, which nested levels share, and
// from memos per start position (search.h), so the work per byte is bounded
// at each of the nestingLimit levels.
#include "markdown/inlines.h"

#include <algorithm>
#include <cassert>

#include "markdown/ascii.h"
#include "markdown/links.h"
#include "markdown/writer.h"

// Declared in conversion.h, where InlineState is incomplete.
Conversion::Conversion() = default;
Conversion::~Conversion() = default;

namespace {

// Bytes at which a construct may start.
constexpr MarkSet triggerBytes = markSet("*_~`\n\\&<[!^:");
// The triggers of smart punctuation that start no construct; the others
// ("&", "<", "`") are noted where no construct starts at them.
constexpr MarkSet smartOnlyBytes = markSet("'(-.>\"", '1', '9');

constexpr bool coversSmartTriggers() {
  for (unsigned b = 0; b < 256; ++b)
    if (smartTriggers.table[b] && !smartOnlyBytes.table[b] && !triggerBytes.table[b]) return false;
  return true;
}
static_assert(coversSmartTriggers(), "every trigger of smart punctuation is met by the scan");

// The noted triggers a text run keeps at most; a run with more (a long run
// of quotes) is searched again by smart punctuation instead, so that the
// list stays small.
constexpr size_t maxListedTriggers = 4096;

constexpr bool isEscapable(unsigned char b) {
  return std::string_view("\\`*_{}[]()#+-.!:|&<>~").find(static_cast<char>(b)) != std::string_view::npos;
}

void scanText(LevelText& t);
void parseLevel(std::string_view text, Conversion& c, SharedTables& shared);

// A text run of the level, written at once: nothing later changes it.
void emitRun(LevelText& t, std::string_view bytes) {
  if (!bytes.empty()) inlineText(bytes, *t.c);
}

// The same for a run whose triggers the scan noted in `listed` (all of them
// unless `overflowed`); the list is emptied.
void emitListedRun(LevelText& t, std::string_view bytes, std::vector<Pos>& listed, bool overflowed) {
  if (overflowed) emitRun(t, bytes);
  else if (!bytes.empty()) inlineTextNoted(bytes, listed.data(), listed.size(), *t.c);
  listed.clear();
}

// ---- emphasis, strong emphasis, strikethrough ------------------------------

// The next event of the closing search for marker m at or after p: the
// marker, a backtick or a "[", not right after a backslash. Searches start
// after an opener, never at the first byte of a level's text, so the byte
// before an event always belongs to the level.
auto eventTest(const LevelText& t, Marker m) {
  const std::string_view s = t.shared->text;
  const char c = byteOf(m);
  return [s, c](Pos q) { return (s[q] == c || s[q] == '`' || s[q] == '[') && !(q > 0 && s[q - 1] == '\\'); };
}

Pos nextEvent(LevelText& t, Marker m, Pos p) { return searchForward(t, eventTable(m), eventTest(t, m), p); }

Pos nextNonSpaceOrLineFeed(LevelText& t, Pos p) {
  const std::string_view s = t.shared->text;
  auto other = [s](Pos q) { return s[q] != ' ' && s[q] != '\n'; };
  return searchForward(t, Next::NonSpaceOrLineFeed, other, p);
}

// One step of the closing search at an event: either a final answer (a
// candidate position, n for none) or the position where scanning resumes.
WalkStep searchStep(LevelText& t, Marker m, Pos j) {
  const std::string_view s = t.text;
  const Pos n = t.n;
  const char c = byteOf(m);
  if (s[j] == c) return {true, j};
  if (s[j] == '`') {
    // The stretch up to the next backtick is passed over; without one, the
    // first marker after this backtick is the candidate.
    Pos k = nextByte(t, Tracked::Backtick, j + 1);
    if (k == n) return {true, nextByte(t, trackedOf(m), j + 1)};
    return {false, k + 1};
  }
  // '[': pass over to the next ']', noting the first marker inside.
  Pos k = nextByte(t, Tracked::CloseBracket, j + 1);
  Pos noted = nextByte(t, trackedOf(m), j + 1);
  if (k == n) return {true, noted};
  if (noted > k) noted = n;
  Pos q = nextNonSpaceOrLineFeed(t, k + 1);
  if (q == n) return {true, noted};
  if (s[q] != '(' && s[q] != '[') {
    if (noted != n) return {true, noted};
    return {false, q};
  }
  // Passed over up to the next occurrence of that same byte, not its partner.
  Pos r = nextByte(t, s[q] == '(' ? Tracked::OpenParen : Tracked::OpenBracket, q + 1);
  if (noted == n) {
    Pos met = nextByte(t, trackedOf(m), q + 1);
    if (met < r) return {true, met};
  }
  if (r == n) return {true, noted};
  return {false, r + 1};
}

// The first candidate of the closing search that starts at `from`, n if none.
Pos closingCandidate(LevelText& t, Marker m, Pos from) {
  const size_t k = static_cast<size_t>(m);
  auto memo = [&] {
    return WalkMemo{&memosOf(t).emphasis[k].candidate, &nextTableOf(*t.shared, eventTable(m), eventTest(t, m)), t.offset};
  };
  auto step = [&](Pos j) {
    const WalkStep s = searchStep(t, m, j);
    return s.final ? s : WalkStep{false, nextEvent(t, m, s.at)};
  };
  return memoisedWalk(t.n, t.walked[k], memo, nextEvent(t, m, from), step);
}

// The first candidate from `from` on that is followed by the marker, passing
// over single ones; n if none.
Pos doubledCandidate(LevelText& t, Marker m, Pos from) {
  const size_t k = static_cast<size_t>(m);
  const char c = byteOf(m);
  auto memo = [&] {
    const std::string_view s = t.shared->text;
    auto isMarker = [s, c](Pos q) { return s[q] == c; };
    return WalkMemo{&memosOf(t).emphasis[k].doubled, &nextTableOf(*t.shared, nextTable(trackedOf(m)), isMarker),
                    t.offset};
  };
  auto step = [&](Pos p) {
    if (p + 1 < t.n && t.text[p + 1] == c) return WalkStep{true, p};
    return WalkStep{false, closingCandidate(t, m, p + 1)};
  };
  return memoisedWalk(t.n, t.walkedDoubled[k], memo, closingCandidate(t, m, from), step);
}

// Length of the run of marker c starting at i; remembered so that a long run
// tried one byte at a time is measured once.
Pos markerRun(LevelText& t, Pos i) {
  const char c = t.text[i];
  if (i > t.markerRunFrom && i < t.markerRunEnd && t.text[t.markerRunFrom] == c) return t.markerRunEnd - i;
  Pos e = i;
  while (e < t.n && t.text[e] == c) ++e;
  t.markerRunFrom = i;
  t.markerRunEnd = e;
  return e - i;
}

Match tryEmphasis(LevelText& t, Pos i, Marker m, Inline& el) {
  const std::string_view s = t.text;
  const Pos n = t.n;
  const char c = byteOf(m);
  assert(s[i] == c);
  const Pos count = markerRun(t, i);
  if (count > 3 || i + count >= n || isWhitespace(s[i + count])) return {};
  if (c == '~' && count != 2) return {};
  const Pos from = i + count;
  Pos close = n;
  if (count == 1) {
    Pos p = closingCandidate(t, m, from);
    if (p == n || isWhitespace(s[p - 1])) return {};
    if (p + 1 < n && (s[p + 1] == c || !(isWhitespace(s[p + 1]) || isPunctuation(s[p + 1])))) return {};
    close = p;
    el.kind = InlineKind::Emphasis;
  } else if (count == 2) {
    Pos p = doubledCandidate(t, m, from);
    if (p == n || isWhitespace(s[p - 1])) return {};
    close = p;
    el.kind = c == '~' ? InlineKind::Strike : InlineKind::Strong;
  } else {
    Pos p = closingCandidate(t, m, from);
    if (p == n || isWhitespace(s[p - 1]) || p + 2 >= n || s[p + 1] != c || s[p + 2] != c) return {};
    close = p;
    el.kind = InlineKind::StrongEmphasis;
  }
  Match match{close + count - i, true};
  match.hasChildren = true;
  match.children = s.substr(from, close - from);
  return match;
}

// ---- code spans --------------------------------------------------------------

void buildTickRuns(LevelText& t, LevelMemos& m) {
  const std::string_view s = t.text;
  for (Pos p = 0; p < t.n;) {
    const size_t tick = s.find('`', p);
    if (tick == std::string_view::npos) break;
    p = static_cast<Pos>(tick);
    Pos e = p;
    while (e < t.n && s[e] == '`') ++e;
    m.tickStart.push_back(p);
    m.tickEnd.push_back(e);
    p = e;
  }
  m.tickLongestFrom.assign(m.tickStart.size() + 1, 0);
  for (size_t r = m.tickStart.size(); r-- > 0;)
    m.tickLongestFrom[r] = std::max(m.tickLongestFrom[r + 1], m.tickEnd[r] - m.tickStart[r]);
}

Match tryCodeSpan(LevelText& t, Pos i, Inline& el) {
  LevelMemos& memos = memosOf(t);
  if (memos.tickStart.empty()) buildTickRuns(t, memos);
  const std::vector<Pos>& tickStart = memos.tickStart;
  const std::vector<Pos>& tickEnd = memos.tickEnd;
  // The scan only moves forward, so the run holding i is found by a cursor.
  while (tickEnd[t.tickCursor] <= i) ++t.tickCursor;
  const size_t run = t.tickCursor;
  const Pos width = tickEnd[run] - i;
  // A closer is the start of a later run at least `width` long. When no later
  // run is long enough, fail at once: the next byte tries one backtick fewer.
  if (memos.tickLongestFrom[run + 1] < width) return {};
  size_t closer = run + 1;
  while (tickEnd[closer] - tickStart[closer] < width) ++closer;
  Pos from = tickEnd[run], to = tickStart[closer];
  while (from < to && t.text[from] == ' ') ++from;
  while (to > from && t.text[to - 1] == ' ') --to;
  Match m{tickStart[closer] + width - i, false};
  if (from < to) {
    el.kind = InlineKind::Code;
    el.text = t.text.substr(from, to - from);
    m.element = true;
  }
  return m;
}

// ---- line ends, backslashes, character references --------------------------

// The line feed at i with the spaces before it, back to `from`, the start of
// the current run: the scan meets such spaces at the line feed, as spaces
// are too common to try each one.
Match tryLineEnd(LevelText& t, Pos i, Pos from, Inline& el) {
  Pos b = i;
  while (b > from && t.text[b - 1] == ' ') --b;
  if (b == i) return {};
  if (i - b == 1) return {1, false, 1};  // one space before a line end is dropped
  el.kind = InlineKind::HardBreak;
  return {i + 1 - b, true, i - b};
}

Match tryBackslash(LevelText& t, Pos i, Inline& el) {
  if (i + 1 == t.n) return {1, false};  // a final backslash is dropped
  const unsigned char next = t.text[i + 1];
  if (next == '\n') {
    el.kind = InlineKind::HardBreak;
    return {2, true};
  }
  if (!isEscapable(next)) return {};
  el.text = t.text.substr(i + 1, 1);
  return {2, true};
}

Match tryCharRef(LevelText& t, Pos i, Inline& el) {
  Pos e = i + 1;
  if (e < t.n && t.text[e] == '#') ++e;
  while (e < t.n && isAlnum(t.text[e])) ++e;
  if (e == t.n || t.text[e] != ';') return {};
  std::string_view ref = t.text.substr(i, e + 1 - i);
  el.text = ref == "&amp;" ? ref.substr(0, 1) : ref;
  return {e + 1 - i, true};
}

Match tryAt(LevelText& t, Pos i, Pos runStart, Inline& el) {
  const char b = t.text[i];
  const bool bracketNext = i + 1 < t.n && t.text[i + 1] == '[';
  switch (b) {
    case '*':
    case '_':
    case '~':  // one call for the three, which keeps the scan loop small
      return tryEmphasis(t, i, b == '*' ? Marker::Star : b == '_' ? Marker::Underscore : Marker::Tilde, el);
    case '`': return tryCodeSpan(t, i, el);
    case '\n': return tryLineEnd(t, i, runStart, el);
    case '\\': return tryBackslash(t, i, el);
    case '&': return tryCharRef(t, i, el);
    case '<': return tryAngle(t, i, el);
    case '[': return tryLink(t, i, el);
    case '!':
    case '^': return bracketNext ? tryLink(t, i, el) : Match{};
    default: return tryBareUrl(t, i, runStart, el);  // ':'
  }
}

// The children of a matched element: the next level's parse of m.children,
// written at once.
void parseChildren(LevelText& t, const Match& m) {
  const bool wasInside = t.state->insideLink;
  if (m.linkText) t.state->insideLink = true;
  parseLevel(m.children, *t.c, *t.shared);
  t.state->insideLink = wasInside;
}

// The scan notes, as it passes them, the triggers of smart punctuation in
// the current text run at which a rule may apply (smartMayApply, which
// reads the bytes of the level's text next to the trigger: the run ends
// where the next match starts, unknown until then), so that writing the
// run visits those alone instead of searching the run again. A match that
// starts before its trigger (the spaces before a line end, a URL's scheme)
// takes the noted triggers that it covers off the list.
void scanText(LevelText& t) {
  const std::string_view s = t.text;
  std::vector<Pos>& listed = t.state->smartListed;
  bool overflowed = false;
  Pos runStart = 0, i = 0;
  struct Note {
    std::string_view s;
    const Pos& runStart;
    std::vector<Pos>& listed;
    bool& overflowed;
    void operator()(size_t q) const {
      if (!smartMayApply(s, runStart, q)) return;
      if (listed.size() < maxListedTriggers) listed.push_back(static_cast<Pos>(q) - runStart);
      else overflowed = true;
    }
#if defined(__SSE2__)
    // What the scan may skip noting: where smartMayApply cannot hold.
    static unsigned mayNote(const unsigned char* at) { return smartMayApplyMarks(at); }
#endif
  } note{s, runStart, listed, overflowed};
  const bool shuffle = haveByteShuffle();
  Inline el;  // filled in only by a match that yields it
  while ((i = static_cast<Pos>(nextMarkedNoting(triggerBytes, smartOnlyBytes, s, i, shuffle, note))) < t.n) {
    Match m = tryAt(t, i, runStart, el);
    if (m.consumed == 0) {
      if (isMarked(smartTriggers, s[i])) note(i);
      ++i;
      continue;
    }
    const Pos start = i - static_cast<Pos>(m.before);
    while (!listed.empty() && listed.back() >= start - runStart) listed.pop_back();
    emitListedRun(t, s.substr(runStart, start - runStart), listed, overflowed);
    overflowed = false;
    if (m.element) {
      enterInline(el, *t.c);
      if (m.hasChildren) parseChildren(t, m);
      leaveInline(el, *t.c);
      el = Inline();
    }
    i = start + static_cast<Pos>(m.consumed);
    runStart = i;
  }
  std::string_view last = s.substr(runStart);
  if (!last.empty() && last.back() == '\n') last.remove_suffix(1);
  emitListedRun(t, last, listed, overflowed);
}

}  // namespace

// ---- searches shared with links.cpp --------------------------------------

Pos nextNonWhitespace(LevelText& t, Pos p) {
  const std::string_view s = t.shared->text;
  auto nonWhitespace = [s](Pos q) { return !isWhitespace(s[q]); };
  return searchForward(t, Next::NonWhitespace, nonWhitespace, p);
}

Pos prevNonWhitespace(LevelText& t, Pos p) {
  const std::string_view s = t.shared->text;
  auto nonWhitespace = [s](Pos q) { return !isWhitespace(s[q]); };
  return searchBackward(t, Next::NonWhitespace, nonWhitespace, p);
}

namespace {

void parseLevel(std::string_view text, Conversion& c, SharedTables& shared) {
  InlineState& state = *c.inlines;
  if (text.empty() || state.level >= nestingLimit) return;
  ++state.level;
  LevelText t;
  t.text = text;
  t.n = static_cast<Pos>(text.size());
  t.offset = static_cast<Pos>(text.data() - shared.text.data());
  t.shared = &shared;
  t.c = &c;
  t.state = &state;
  t.depth = state.level;
  scanText(t);
  --state.level;
}

}  // namespace

void parseAndWriteInlines(std::string_view text, Conversion& c) {
  if (!c.inlines) c.inlines = std::make_unique<InlineState>();
  if (text.size() > largestInlineText) {  // offsets would not fit the tables: one text run
    smartEscape(text, c.smart, c.out);
    return;
  }
  SharedTables shared;
  shared.text = text;
  shared.n = static_cast<Pos>(text.size());
  shared.scanBudget = scanBudgetFor(shared.n);
  parseLevel(text, c, shared);
}
