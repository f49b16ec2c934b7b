// The inline parse (inlines.cpp, with the constructs of links.cpp): the raw
// text of one paragraph, heading or table cell in, its inline elements
// written to the conversion's output as they complete. Below the entry:
// what the two files share, one parse level's text with its memos and the
// state the parse keeps from leaf to leaf.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "markdown/conversion.h"
#include "markdown/limits.h"
#include "markdown/search.h"

// The leaf's inline elements, written to c.out while they are parsed: each
// element through the writer's enterInline before its children are parsed
// and leaveInline after, each text run through inlineText, so that no tree
// of elements is held.
void parseAndWriteInlines(std::string_view text, Conversion& c);

// ---- what inlines.cpp and links.cpp share ---------------------------------

// The emphasis closing search for one marker byte is memoized per level
// (its answers depend on where the level's text ends); see memoisedWalk.
struct EmphasisMemo {
  std::vector<Pos> candidate;  // per event, by rank: the candidate its search reaches
  std::vector<Pos> doubled;    // per marker byte, by rank: the first candidate from it followed by the marker
};

// The memos of one inline parse level that only some texts need (positions
// are offsets into the level's text). Most levels are a short paragraph or
// the inside of one emphasis, and making and freeing the memos of every
// level would cost more than the rest of its parse; so a conversion keeps
// one set per depth, and a level takes its depth's set when it first needs
// one (see memosOf).
struct LevelMemos {
  EmphasisMemo emphasis[markerCount];

  // Backtick runs, in order, and the longest run from each index on.
  std::vector<Pos> tickStart, tickEnd, tickLongestFrom;

  // Reference lookups by the position of the id's '[' (nullptr: not found).
  std::unordered_map<Pos, const LinkRef*> refById;

  // Bare URLs: bracket balances for the trimming walk, which stops at the
  // start of the level's text. Per closer ')', ']', '}': the bytes before
  // readTo read, the balance there and its highest value since the start of
  // the line.
  struct Balance {
    Pos readTo = 0;
    int64_t balance = 0, lineMax = 0;
  } balance[3];
};

// What the inline parse keeps for the whole conversion.
struct InlineState {
  int level = 0;                        // current parse level, 0..nestingLimit
  LevelMemos levelMemos[nestingLimit];  // by depth
  bool insideLink = false;              // set while link text is parsed
  std::string idScratch;                // the id being looked up, lower-cased
  std::vector<uint64_t> refIdHashes;  // of the ids in refs, sorted; filled on first use
  // The triggers of smart punctuation that the scan noted in the text run
  // it is passing, as offsets into the run (see scanText). A level's run is
  // written, and the list emptied, before the level's children are parsed,
  // so the levels share one list.
  std::vector<Pos> smartListed;
};

// One parse level: its stretch of the leaf, and the memos of its own searches.
struct LevelText : LevelSpan {
  Conversion* c = nullptr;
  InlineState* state = nullptr;

  // Steps of the emphasis searches that recorded nothing, per marker.
  Pos walked[markerCount] = {}, walkedDoubled[markerCount] = {};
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
    LevelMemos& m = t.state->levelMemos[t.depth - 1];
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

// The result of trying a construct at a trigger byte.
struct Match {
  size_t consumed = 0;   // 0: no match
  bool element = false;  // the match yields the element that was filled in
  size_t before = 0;     // where the match starts: this many bytes before the trigger
  // The element's children are the inline parse of this stretch of the
  // level's text (link text or emphasis content), which the scan runs once
  // the bytes before the match are out: at the top level of
  // parseAndWriteInlines they are written as they are parsed, between the
  // element's opening and closing, so that no level holds a long text's
  // elements at once.
  bool hasChildren = false;
  bool linkText = false;  // the children are a link's text
  std::string_view children = {};
};

// The first non-whitespace at or after p, the last at or before p (t.n: none).
Pos nextNonWhitespace(LevelText& t, Pos p);
Pos prevNonWhitespace(LevelText& t, Pos p);
