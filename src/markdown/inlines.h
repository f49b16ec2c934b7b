// What the inline parse (inlines.cpp) and its bracket, angle-bracket and
// bare-URL constructs (links.cpp) share: the scan budget and the lookup
// tables built over the whole text once the budget is spent, one parse
// level's text with its own memos, the byte classes, and the construct calls.
// A table answers "where does the next X start" or "what did the search from
// here find" in one step, so no search ever rescans bytes that an earlier
// search from another start position has already walked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "markdown/tree.h"

// Offsets into one parse level's text. Texts are far below 4 GiB; a larger
// one is left as plain text (see parseInlines).
using Pos = uint32_t;
constexpr Pos kUnknown = 0xFFFFFFFFu;
constexpr size_t kLargestText = 0xFFFFFF00u;

constexpr bool isWhitespace(unsigned char b) {
  return b == ' ' || b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r';
}
constexpr bool isLetter(unsigned char b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }
constexpr bool isDigit(unsigned char b) { return b >= '0' && b <= '9'; }
constexpr bool isAlnum(unsigned char b) { return isLetter(b) || isDigit(b); }
constexpr bool isPunctuation(unsigned char b) {
  return (b >= 0x21 && b <= 0x2F) || (b >= 0x3A && b <= 0x40) || (b >= 0x5B && b <= 0x60) ||
         (b >= 0x7B && b <= 0x7E);
}

// Tables over the text of the top-level parse, shared by all its levels.
// A nested level's text is a stretch of that text, and a scan that starts
// inside the stretch reads the same bytes as the same scan over the whole
// text until it passes the stretch's end; so a nested level reads these
// tables through its offset and cuts the answer off at its own end. Every
// table has n + 1 entries or more, and n means "none".
//
// Most texts hold a few constructs, and their searches end a few bytes on,
// so a table would cost far more than the searches it answers. A search
// therefore first reads the text itself, paid from scanBudget, a few times
// the text's length for all searches together; the first one that the
// budget cannot cover ends direct reading for good, and from then on every
// search builds its table on first use. The work stays linear either way.
struct SharedTables {
  std::string_view text;
  Pos n = 0;
  Pos scanBudget = 0;
  // Link texts as reference ids: the hashes of the ids from each position of
  // [idHashFrom, idHashTo) up to idHashTo, a "]", are in Tables::idHash.
  Pos idHashFrom = 0, idHashTo = kUnknown;
  std::unique_ptr<struct Tables> tables;  // made on first use, see tablesOf
};

struct Tables {
  std::vector<Pos> nextOf[8];  // next occurrence of a few bytes, see trackedIndex
  std::vector<Pos> nextNonWhitespace, nextNonSpaceOrLineFeed;
  std::vector<Pos> prevNonWhitespace;  // last non-whitespace at or before
  std::vector<Pos> emphasisEvent[3];   // next marker, backtick or '[' not right after a backslash
  // Scans in which a backslash takes the next byte along: where each stops.
  std::vector<Pos> destinationStop;  // ')' or a quote
  std::vector<Pos> parenStop;        // ')'
  std::vector<Pos> schemeStop;       // '>', a quote or whitespace
  std::vector<Pos> nextCommentEnd;   // start of the next "-->"
  // Brackets: match of each counted '[', the counted '[' open around each
  // '[' position, and the next ']' that closes with no '[' open.
  bool bracketsBuilt = false;
  std::vector<Pos> bracketMatch, bracketParent, nextBareClose;
  std::vector<uint64_t> idHash;
};

// The tables of a text, which most texts never need: they are made only once
// direct reading has ended.
inline Tables& tablesOf(SharedTables& sh) {
  if (!sh.tables) sh.tables = std::make_unique<Tables>();
  return *sh.tables;
}

// One parse level: its text, where that lies in the top-level text, and the
// memos of its own searches.
struct LevelText {
  std::string_view text;
  Pos n = 0;
  Pos offset = 0;
  SharedTables* shared = nullptr;
  Conversion* c = nullptr;
  bool writeAsParsed = false;  // the top level of parseAndWriteInlines

  // Steps of the emphasis searches that recorded nothing, per marker.
  Pos walked[3] = {}, walkedDoubled[3] = {};
  Pos markerRunFrom = 0, markerRunEnd = 0;
  size_t tickCursor = 0;  // the backtick run that the scan has reached
  // Bare URLs: the raw-anchor shape last tried.
  Pos anchorFrom = kUnknown, anchorEnd = 0;
  Pos lessThanReadTo = 0, lastLessThan = kUnknown;  // the last "<" before lessThanReadTo

  int depth = 0;                  // 1 for the top level
  LevelMemos* memos = nullptr;    // see memosOf
};

// The memos of a level, from the first time it needs them: the conversion's
// set for the level's depth, emptied. Levels of one depth never overlap, so
// each depth reuses one set and its room.
inline LevelMemos& memosOf(LevelText& t) {
  if (!t.memos) {
    LevelMemos& m = t.c->levelMemos[t.depth - 1];
    for (EmphasisMemo& e : m.emphasis) {
      e.candidate.clear();
      e.doubled.clear();
    }
    m.tickStart.clear();
    m.tickEnd.clear();
    m.tickLongestFrom.clear();
    m.refById.clear();
    for (LevelMemos::Balance& b : m.balance) b = LevelMemos::Balance();
    t.memos = &m;
  }
  return *t.memos;
}

// A shared forward answer (the first position at or after) as a position in
// the level's text; t.n when it lies past the level's end.
inline Pos forwardIn(const LevelText& t, const std::vector<Pos>& table, Pos p) {
  const Pos r = table[t.offset + p];
  return r >= t.offset + t.n ? t.n : r - t.offset;
}

// A shared backward answer (the last position before or at) likewise.
inline Pos backwardIn(const LevelText& t, const std::vector<Pos>& table, Pos p) {
  const Pos r = table[t.offset + p];
  return (r == t.shared->n || r < t.offset) ? t.n : r - t.offset;
}

// The first position q in [from, end) of the shared text with hit(q), read
// directly: true with `at` set to it (end for none) when the budget covers
// the read, false when the budget has run out and the caller must use its
// table. hit is called once per position, in order.
template <typename Hit>
bool scanDirect(SharedTables& sh, Pos from, Pos end, Hit hit, Pos& at) {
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
bool scanDirectBack(SharedTables& sh, Pos from, Pos begin, Pos none, Hit hit, Pos& at) {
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

// The result of trying a construct at a trigger byte.
struct Match {
  size_t consumed = 0;   // 0: no match
  bool element = false;  // the match yields the element that was filled in
  size_t before = 0;     // where the match starts: this many bytes before the trigger
};

// Searches through the shared tables (inlines.cpp), in level positions.
int trackedIndex(char b);                     // the bytes of SharedTables::nextOf
Pos nextByte(LevelText& t, char b, Pos p);    // first b at or after p
Pos nextNonWhitespace(LevelText& t, Pos p);   // first non-whitespace at or after p
Pos prevNonWhitespace(LevelText& t, Pos p);   // last non-whitespace at or before p

// An empty children list for a new element: a spare one when there is one.
void takeSpareList(Conversion& c, std::vector<Inline>& list);

// The inline parse of a stretch of a level's text (emphasis content, link
// text) at the next level.
void parseNested(std::string_view text, LevelText& parent, std::vector<Inline>& out);

// The destination of a link with its backslashes removed: each backslash is
// dropped and the byte after it kept, a final backslash dropped. Without a
// backslash that is s itself; otherwise the bytes are built in a new `held`.
std::string_view removeBackslashes(std::string_view s, std::unique_ptr<std::string>& held);

// Constructs (links.cpp). Each tries the construct at text[i].
Match tryLink(LevelText& t, Pos i, Inline& el);     // '[', "![" and "^["
Match tryAngle(LevelText& t, Pos i, Inline& el);    // '<'
// A bare URL whose scheme ends at the ":" at i and starts at or after
// `from`, the start of the current run: the scan meets URLs at their colon,
// as letters are too common to try each one.
Match tryBareUrl(LevelText& t, Pos i, Pos from, Inline& el);
