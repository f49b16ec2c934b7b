// What the inline parse (inlines.cpp) and its bracket, angle-bracket and
// bare-URL constructs (links.cpp) share: one parse level's text together with
// the lookup tables built for it on first use, the byte classes, and the
// construct calls. A table answers "where does the next X start" or "what did
// the search from here find" in one step, so no search ever rescans bytes that
// an earlier search from another start position has already walked.
#pragma once

#include <cstdint>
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

// The emphasis closing search for one marker byte, memoized.
struct EmphasisMemo {
  std::vector<Pos> event;      // next marker, backtick or '[' not right after a backslash
  std::vector<Pos> candidate;  // per event position: the candidate its search reaches
  std::vector<Pos> doubled;    // per candidate: the first candidate from it followed by the marker
};

// One parse level: the text and its tables. Every table has n + 1 entries
// unless noted, and a value of n means "none".
struct LevelText {
  std::string_view text;
  Pos n = 0;
  Conversion* c = nullptr;

  // Next occurrence of a byte, for the few bytes the searches look for.
  std::vector<Pos> nextOf[8];
  std::vector<Pos> nextNonWhitespace;
  std::vector<Pos> nextNonSpaceOrLineFeed;
  std::vector<Pos> prevNonWhitespace;  // n entries: last non-whitespace at or before, n if none

  EmphasisMemo emphasis[3];  // '*', '_', '~'
  Pos markerRunFrom = 0, markerRunEnd = 0;

  // Backtick runs, in order, and the longest run from each index on.
  std::vector<Pos> tickStart, tickEnd, tickLongestFrom;
  size_t tickCursor = 0;

  // Brackets: match of each counted '[', the counted '[' open around each
  // '[' position, and the next ']' that closes with no '[' open.
  bool bracketsBuilt = false;
  std::vector<Pos> bracketMatch, bracketParent, nextBareClose;

  // Scans in which a backslash takes the next byte along.
  std::vector<Pos> destinationStop;  // ')' or a quote
  std::vector<Pos> parenStop;        // ')'
  std::vector<Pos> schemeStop;       // '>', a quote or whitespace
  std::vector<Pos> nextCommentEnd;   // start of the next "-->"
  // Reference lookups by the position of the id's '[' (nullptr: not found).
  std::unordered_map<Pos, const LinkRef*> refById;

  // Bare URLs: nearest '<' before each position, the raw-anchor shape last
  // tried, and bracket balances for the trimming walk.
  std::vector<Pos> prevLessThan;
  Pos anchorFrom = kUnknown, anchorEnd = 0;
  std::vector<int32_t> balance[3], lineMaxBalance[3];  // ')', ']', '}'
};

// The result of trying a construct at a trigger byte.
struct Match {
  size_t consumed = 0;   // 0: no match
  bool element = false;  // the match yields the element that was filled in
  size_t skip = 1;       // on no match: bytes to leave as plain text
};

// Tables (inlines.cpp).
const std::vector<Pos>& nextByte(LevelText& t, char b);
const std::vector<Pos>& nextNonWhitespace(LevelText& t);
const std::vector<Pos>& prevNonWhitespace(LevelText& t);

// The destination of a link with its backslashes removed: each backslash is
// dropped and the byte after it kept, a final backslash dropped.
std::string removeBackslashes(std::string_view s);

// Constructs (links.cpp). Each tries the construct at text[i].
Match tryLink(LevelText& t, Pos i, Inline& el);     // '[', "![" and "^["
Match tryAngle(LevelText& t, Pos i, Inline& el);    // '<'
Match tryBareUrl(LevelText& t, Pos i, Inline& el);  // h, f, m in either case
