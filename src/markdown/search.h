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

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "markdown/limits.h"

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
// A set answers both ways, so a backward search names its forward table:
// the last non-whitespace at or before p reads the set of the next one.
enum class Next : uint8_t {
  // The tracked bytes.
  Star,
  Underscore,
  Tilde,
  Backtick,
  CloseBracket,
  OpenParen,
  OpenBracket,
  GreaterThan,
  // The events of the emphasis closing search, by marker.
  StarEvent,
  UnderscoreEvent,
  TildeEvent,
  NonWhitespace,
  NonSpaceOrLineFeed,
  // Scans in which a backslash takes the next byte along.
  DestinationStop,
  ParenStop,
  SchemeStop,
  CommentEnd,
  NonBackslash,  // the first byte that is no backslash
  Count
};
constexpr Next nextTable(Tracked b) { return static_cast<Next>(b); }
constexpr Next eventTable(Marker m) {
  return static_cast<Next>(static_cast<size_t>(Next::StarEvent) + static_cast<size_t>(m));
}
static_assert(static_cast<size_t>(Next::GreaterThan) == static_cast<size_t>(Tracked::GreaterThan));

// A set of positions of the leaf, for "the first member at or after p", "the
// last member at or before p" and "how many members lie before p", each in
// a bounded number of steps. One bit per position and, for every group of
// groupWords words (1,024 positions), the next and the last group that holds
// a member and the members before the group: about 0.14 bytes per byte of
// the leaf, where a table of one position per byte took 4, and a long line
// needed a score of such tables. Bits of neighbouring positions share a
// cache line, so a search over a large leaf stays in the caches.
struct PosSet {
  static constexpr Pos groupWords = 16;
  std::vector<uint64_t> bits;     // n / 64 + 1 words
  std::vector<Pos> nextGroup;     // the first group at or after this one with a member; groups() if none
  std::vector<Pos> prevGroup;     // the last group at or before this one with a member; kUnknown if none
  std::vector<Pos> rankOfGroup;   // the members before the group
  Pos n = 0;                      // positions 0 .. n - 1; n also answers "none"
  bool built = false;
  Pos groups() const { return static_cast<Pos>(nextGroup.size()); }
};

// The bits set in x. The build targets processors without a population
// count instruction, where std::popcount is a library call; these few
// operations cost less than the call.
constexpr Pos bitCount(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<Pos>((x * 0x0101010101010101ull) >> 56);
}

// Builds the set of the positions q < n with member(q), which is called once
// for each position, in order, so it may keep state.
template <typename Member>
void fillSet(PosSet& set, Pos n, Member&& member) {
  set.n = n;
  set.built = true;
  const Pos words = n / 64 + 1;
  const Pos groups = (words + PosSet::groupWords - 1) / PosSet::groupWords;
  set.bits.assign(words, 0);
  for (Pos q = 0; q < n; ++q)
    if (member(q)) set.bits[q >> 6] |= uint64_t{1} << (q & 63);
  set.nextGroup.assign(groups, groups);
  set.prevGroup.assign(groups, kUnknown);
  set.rankOfGroup.assign(groups, 0);
  auto holds = [&](Pos g) {
    for (Pos w = g * PosSet::groupWords; w < words && w < (g + 1) * PosSet::groupWords; ++w)
      if (set.bits[w] != 0) return true;
    return false;
  };
  for (Pos g = groups; g-- > 0;) set.nextGroup[g] = holds(g) ? g : g + 1 < groups ? set.nextGroup[g + 1] : groups;
  Pos before = 0;
  for (Pos g = 0; g < groups; ++g) {
    set.prevGroup[g] = holds(g) ? g : g > 0 ? set.prevGroup[g - 1] : kUnknown;
    set.rankOfGroup[g] = before;
    for (Pos w = g * PosSet::groupWords; w < words && w < (g + 1) * PosSet::groupWords; ++w)
      before += bitCount(set.bits[w]);
  }
}

// The first member at or after p, or set.n.
inline Pos nextIn(const PosSet& set, Pos p) {
  if (p >= set.n) return set.n;
  const Pos words = static_cast<Pos>(set.bits.size());
  Pos w = p >> 6;
  if (const uint64_t m = set.bits[w] & (~uint64_t{0} << (p & 63))) return (w << 6) + std::countr_zero(m);
  Pos g = w / PosSet::groupWords;
  for (++w; w < words && w < (g + 1) * PosSet::groupWords; ++w)
    if (set.bits[w] != 0) return (w << 6) + std::countr_zero(set.bits[w]);
  if (++g >= set.groups() || (g = set.nextGroup[g]) == set.groups()) return set.n;
  for (w = g * PosSet::groupWords; set.bits[w] == 0; ++w) {
  }
  return (w << 6) + std::countr_zero(set.bits[w]);
}

// The last member at or before p (p < set.n), or set.n.
inline Pos prevIn(const PosSet& set, Pos p) {
  Pos w = p >> 6;
  if (const uint64_t m = set.bits[w] & (~uint64_t{0} >> (63 - (p & 63)))) return (w << 6) + 63 - std::countl_zero(m);
  Pos g = w / PosSet::groupWords;
  while (w-- > g * PosSet::groupWords)
    if (set.bits[w] != 0) return (w << 6) + 63 - std::countl_zero(set.bits[w]);
  if (g == 0 || (g = set.prevGroup[g - 1]) == kUnknown) return set.n;
  w = std::min<Pos>((g + 1) * PosSet::groupWords, static_cast<Pos>(set.bits.size()));
  while (set.bits[--w] == 0) {
  }
  return (w << 6) + 63 - std::countl_zero(set.bits[w]);
}

// The number of members before p (p <= set.n).
inline Pos rankIn(const PosSet& set, Pos p) {
  const Pos w = p >> 6, g = w / PosSet::groupWords;
  Pos r = set.rankOfGroup[g];
  for (Pos v = g * PosSet::groupWords; v < w; ++v) r += bitCount(set.bits[v]);
  return r + bitCount(set.bits[w] & ((uint64_t{1} << (p & 63)) - 1));
}

// Tables over the leaf's text, shared by all its levels, each built in one
// pass on its first use.
struct Tables {
  PosSet next[static_cast<size_t>(Next::Count)];
  // Brackets: every '[', and by its rank among them the match of each
  // counted one and the counted one open around it; the ']' that close with
  // no '[' open.
  bool bracketsBuilt = false;
  PosSet openBrackets;
  std::vector<Pos> bracketMatch, bracketParent;
  PosSet bareClose;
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
inline Pos forwardIn(const LevelSpan& t, const PosSet& table, Pos p) {
  const Pos r = nextIn(table, t.offset + p);
  return r >= t.offset + t.n ? t.n : r - t.offset;
}

// A shared backward answer (the last position before or at) likewise.
inline Pos backwardIn(const LevelSpan& t, const PosSet& table, Pos p) {
  const Pos r = prevIn(table, t.offset + p);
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

// Forward table `which` of a test of one position at a time, built on first use.
template <typename Hit>
const PosSet& nextTableOf(SharedTables& sh, Next which, Hit&& hit) {
  PosSet& table = tablesOf(sh).next[static_cast<size_t>(which)];
  if (!table.built) fillSet(table, sh.n, hit);
  return table;
}

// The first position at or after p in the level's text (t.n for none) where
// `hit` holds, hit taking positions of the leaf: read directly while the
// budget lasts, else from table `which` of the same test.
template <typename Hit>
Pos searchForward(LevelSpan& t, Next which, Hit&& hit, Pos p) {
  SharedTables& sh = *t.shared;
  if (Pos at; scanDirect(sh, t.offset + p, t.offset + t.n, hit, at)) return at - t.offset;
  return forwardIn(t, nextTableOf(sh, which, hit), p);
}

// The mirror: the last position at or before p in the level's text where hit
// holds, t.n for none.
template <typename Hit>
Pos searchBackward(LevelSpan& t, Next which, Hit&& hit, Pos p) {
  SharedTables& sh = *t.shared;
  if (Pos at; scanDirectBack(sh, t.offset + p, t.offset, t.offset + t.n, hit, at)) return at - t.offset;
  return backwardIn(t, nextTableOf(sh, which, hit), p);
}

// The first tracked byte b at or after p.
inline Pos nextByte(LevelSpan& t, Tracked b, Pos p) {
  const std::string_view s = t.shared->text;
  const char c = byteOf(b);
  auto isB = [s, c](Pos q) { return s[q] == c; };
  return searchForward(t, nextTable(b), isB, p);
}

// ---- memoised walks -----------------------------------------------------

// One step of a walk: the walk's answer (final), or the position it goes on from.
struct WalkStep {
  bool final;
  Pos at;
};

// Where a walk records its answers: one entry for each member of `members`
// (a table of the leaf, read through the level's offset) that lies in the
// level, by its rank, as every position a walk passes is such a member. So
// the memo holds as many entries as the level has positions that a walk
// can pass, not one for each byte.
struct WalkMemo {
  std::vector<Pos>* known = nullptr;
  const PosSet* members = nullptr;
  Pos offset = 0;
};

// The answer of a walk from `first` over positions of a text of n bytes:
// step(p) gives the answer or the next position, and reaching n ends the
// walk with the answer n. Walks from many starts pass the same positions and
// end alike, so once the walks counted by `walked` have taken more steps than
// a part of the text's length (limits.h), every position a walk passes is
// recorded with its answer in memo() (asked for only then, sized on first
// use), and a later walk that reaches a recorded position stops there: each
// position is then walked once more at most. Until then nothing is recorded, so the few walks
// of an ordinary text allocate nothing.
template <typename Memo, typename Step>
Pos memoisedWalk(Pos n, Pos& walked, Memo&& memo, Pos first, Step&& step) {
  const bool record = walked > n / walkRecordDivisor + walkRecordSlack;
  WalkMemo m;
  Pos base = 0;
  if (record) {
    m = memo();
    base = rankIn(*m.members, m.offset);
    if (m.known->empty()) m.known->assign(rankIn(*m.members, m.offset + n) - base, kUnknown);
  }
  auto slot = [&](Pos p) {
    assert(nextIn(*m.members, m.offset + p) == m.offset + p);
    return rankIn(*m.members, m.offset + p) - base;
  };
  std::vector<Pos> path;  // slots of the positions whose answer is the one found at the end
  Pos answer = n;
  for (Pos p = first; p != n;) {
    if (record) {
      const Pos k = slot(p);
      if ((*m.known)[k] != kUnknown) {
        answer = (*m.known)[k];
        break;
      }
      path.push_back(k);
    } else {
      ++walked;
    }
    const WalkStep s = step(p);
    if (s.final) {
      answer = s.at;
      break;
    }
    p = s.at;
  }
  for (Pos k : path) (*m.known)[k] = answer;
  return answer;
}
