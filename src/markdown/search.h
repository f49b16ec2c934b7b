// The searches of the inline parse, and the one idea that keeps them linear.
// A construct tried at each of many start positions (an unclosed "*", "[",
// "<" repeated 100,000 times) would rescan the rest of the text from each;
// here every search of one leaf first reads the text itself, paid from a
// budget of a few times the leaf's length for all searches together
// (limits.h), and once the budget cannot cover a read it ends direct reading
// for good: from then on each kind of search answers from a table built over
// the whole leaf in one pass on its first use ("where is the next X at or
// after p", or its mirror "the last X at or before p"). Most leaves hold a
// few constructs whose searches end a few bytes on, so they never build a
// table; the work stays linear either way. The walks of the emphasis search,
// which pass from one candidate to the next, are memoised the same way.
//
// A nested level's text is a stretch of the leaf's, and a scan that starts
// inside the stretch reads the same bytes as the same scan over the whole
// leaf until it passes the stretch's end; so every level reads the leaf's
// tables through its offset and cuts the answer off at its own end.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// Offsets into one leaf's text, which is at most largestInlineText bytes.
using Pos = uint32_t;
constexpr Pos kUnknown = 0xFFFFFFFFu;

// The bytes whose next occurrence has a table of its own. A search names one
// of them, never a byte of its own choosing, so no search can read another
// byte's table.
enum class Tracked : uint8_t { Star, Underscore, Tilde, Backtick, CloseBracket, OpenParen, OpenBracket, GreaterThan };
constexpr char trackedBytes[] = {'*', '_', '~', '`', ']', '(', '[', '>'};
constexpr char byteOf(Tracked b) { return trackedBytes[static_cast<size_t>(b)]; }

// The emphasis markers, a subset of the tracked bytes in the same order.
enum class Marker : uint8_t { Star, Underscore, Tilde };
constexpr size_t markerCount = 3;
constexpr Tracked trackedOf(Marker m) { return static_cast<Tracked>(m); }
constexpr char byteOf(Marker m) { return byteOf(trackedOf(m)); }
static_assert(byteOf(Marker::Star) == '*' && byteOf(Marker::Underscore) == '_' && byteOf(Marker::Tilde) == '~');

// The forward tables: the next occurrence of each tracked byte (first, in
// Tracked's order), the next event of each marker's closing search, and the
// stops of the other searches.
enum class Next : uint8_t {
  Star, Underscore, Tilde, Backtick, CloseBracket, OpenParen, OpenBracket, GreaterThan,
  StarEvent, UnderscoreEvent, TildeEvent,
  NonWhitespace, NonSpaceOrLineFeed,
  DestinationStop, ParenStop, SchemeStop,  // scans in which a backslash takes the next byte along
  CommentEnd,
  Count
};
constexpr Next nextTable(Tracked b) { return static_cast<Next>(b); }
constexpr Next eventTable(Marker m) { return static_cast<Next>(static_cast<size_t>(Next::StarEvent) + static_cast<size_t>(m)); }
static_assert(static_cast<size_t>(Next::GreaterThan) == static_cast<size_t>(Tracked::GreaterThan));

// The backward tables: the last position at or before.
enum class Prev : uint8_t { NonWhitespace, Count };

// Tables over the leaf's text, shared by all its levels. Every forward table
// has n + 1 entries or more, and n means "none".
struct Tables {
  std::vector<Pos> next[static_cast<size_t>(Next::Count)];
  std::vector<Pos> prev[static_cast<size_t>(Prev::Count)];
  // Brackets: match of each counted '[', the counted '[' open around each
  // '[' position, and the next ']' that closes with no '[' open.
  bool bracketsBuilt = false;
  std::vector<Pos> bracketMatch, bracketParent, nextBareClose;
  std::vector<uint64_t> idHash;
};

// One leaf's text, the scan budget its searches share, and its tables.
struct SharedTables {
  std::string_view text;
  Pos n = 0;
  Pos scanBudget = 0;
  // Link texts as reference ids: the hashes of the ids from each position of
  // [idHashFrom, idHashTo) up to idHashTo, a "]", are in Tables::idHash.
  Pos idHashFrom = 0, idHashTo = kUnknown;
  std::unique_ptr<Tables> tables;  // made on first use, see tablesOf
};

// The tables of a leaf, which most leaves never need: they are made only once
// direct reading has ended.
inline Tables& tablesOf(SharedTables& sh) {
  if (!sh.tables) sh.tables = std::make_unique<Tables>();
  return *sh.tables;
}

// The stretch of the leaf that one parse level reads.
struct LevelSpan {
  std::string_view text;
  Pos n = 0;
  Pos offset = 0;  // where text starts in the leaf
  SharedTables* shared = nullptr;
};

// A shared forward answer (the first position at or after) as a position in
// the level's text; t.n when it lies past the level's end.
inline Pos forwardIn(const LevelSpan& t, const std::vector<Pos>& table, Pos p) {
  const Pos r = table[t.offset + p];
  return r >= t.offset + t.n ? t.n : r - t.offset;
}

// A shared backward answer (the last position before or at) likewise.
inline Pos backwardIn(const LevelSpan& t, const std::vector<Pos>& table, Pos p) {
  const Pos r = table[t.offset + p];
  return (r == t.shared->n || r < t.offset) ? t.n : r - t.offset;
}

// ---- reading the text within the budget ---------------------------------

// The first position q in [from, end) of the leaf with hit(q), read
// directly: true with `at` set to it (end for none) when the budget covers
// the read, false when the budget has run out and the caller must use its
// table. hit is called once per position, in order, so it may keep state.
template <typename Hit>
bool scanDirect(SharedTables& sh, Pos from, Pos end, Hit&& hit, Pos& at) {
  if (sh.scanBudget == 0) return false;
  const Pos stop = end - from <= sh.scanBudget ? end : from + sh.scanBudget;
  Pos q = from;
  while (q < stop && !hit(q)) ++q;
  if (q == stop && stop != end) {
    sh.scanBudget = 0;
    return false;
  }
  sh.scanBudget -= q - from;
  at = q;
  return true;
}

// The same backwards: the last q in [begin, from] with hit(q), or `none`.
template <typename Hit>
bool scanDirectBack(SharedTables& sh, Pos from, Pos begin, Pos none, Hit&& hit, Pos& at) {
  if (sh.scanBudget == 0) return false;
  const Pos length = from + 1 - begin;
  const Pos stop = length <= sh.scanBudget ? begin : from + 1 - sh.scanBudget;
  Pos q = from + 1;
  while (q > stop && !hit(q - 1)) --q;
  if (q == stop && stop != begin) {
    sh.scanBudget = 0;
    return false;
  }
  sh.scanBudget -= from + 1 - q;
  at = q == stop ? none : q - 1;
  return true;
}

// ---- the searches: the budget, then a table -----------------------------

// The next-occurrence table of a test of one position at a time.
template <typename Hit>
void fillNext(std::vector<Pos>& table, Pos n, Hit&& hit) {
  table.assign(n + 1, n);
  for (Pos q = n; q-- > 0;) table[q] = hit(q) ? q : table[q + 1];
}

// The first position at or after p in the level's text (t.n for none) where
// `hit` holds, hit taking positions of the leaf: read directly while the
// budget lasts, else from table `which`, which `fill` builds over the whole
// leaf on its first use.
template <typename Hit, typename Fill>
Pos searchForward(LevelSpan& t, Next which, Hit&& hit, Fill&& fill, Pos p) {
  SharedTables& sh = *t.shared;
  if (Pos at; scanDirect(sh, t.offset + p, t.offset + t.n, hit, at)) return at - t.offset;
  std::vector<Pos>& table = tablesOf(sh).next[static_cast<size_t>(which)];
  if (table.empty()) fill(table);
  return forwardIn(t, table, p);
}

// The same for a test that keeps no state: its table is its next occurrence.
template <typename Hit>
Pos searchForward(LevelSpan& t, Next which, Hit&& hit, Pos p) {
  return searchForward(t, which, hit, [&](std::vector<Pos>& table) { fillNext(table, t.shared->n, hit); }, p);
}

// The mirror: the last position at or before p in the level's text where hit
// holds, t.n for none.
template <typename Hit>
Pos searchBackward(LevelSpan& t, Prev which, Hit&& hit, Pos p) {
  SharedTables& sh = *t.shared;
  if (Pos at; scanDirectBack(sh, t.offset + p, t.offset, t.offset + t.n, hit, at)) return at - t.offset;
  std::vector<Pos>& table = tablesOf(sh).prev[static_cast<size_t>(which)];
  if (table.empty()) {
    table.assign(sh.n, sh.n);
    Pos last = sh.n;
    for (Pos q = 0; q < sh.n; ++q) {
      if (hit(q)) last = q;
      table[q] = last;
    }
  }
  return backwardIn(t, table, p);
}

// The first tracked byte b at or after p.
inline Pos nextByte(LevelSpan& t, Tracked b, Pos p) {
  const std::string_view s = t.shared->text;
  const char c = byteOf(b);
  return searchForward(t, nextTable(b), [s, c](Pos q) { return s[q] == c; }, p);
}

// ---- memoised walks -----------------------------------------------------

// One step of a walk: the walk's answer (final), or the position it goes on from.
struct WalkStep {
  bool final;
  Pos at;
};

// The answer of a walk from `first` over positions of a text of n bytes:
// step(p) gives the answer or the next position, and reaching n ends the
// walk with the answer n. Walks from many starts pass the same positions and
// end alike, so once the walks counted by `walked` have taken more steps than
// the text has bytes, every position a walk passes is recorded with its
// answer in memo() (asked for only then, sized on first use), and a later
// walk that reaches a recorded position stops there: each position is then
// walked once more at most. Until then nothing is recorded, so the few walks
// of an ordinary text allocate nothing.
template <typename Memo, typename Step>
Pos memoisedWalk(Pos n, Pos& walked, Memo&& memo, Pos first, Step&& step) {
  const bool record = walked > n;
  std::vector<Pos>* known = nullptr;
  if (record) {
    known = &memo();
    if (known->empty()) known->assign(n, kUnknown);
  }
  std::vector<Pos> path;  // positions whose answer is the one found at the end
  Pos answer = n;
  for (Pos p = first; p != n;) {
    if (record && (*known)[p] != kUnknown) {
      answer = (*known)[p];
      break;
    }
    if (record) path.push_back(p);
    else ++walked;
    const WalkStep s = step(p);
    if (s.final) {
      answer = s.at;
      break;
    }
    p = s.at;
  }
  for (Pos p : path) (*known)[p] = answer;
  return answer;
}
