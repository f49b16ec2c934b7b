// The converter's shared vocabulary: the block tree that the block parse
// builds (one flat array in document order, each block knowing where its
// descendants end), the inline elements that the inline parse makes of one
// leaf, and the state of one conversion, which every phase reads through
// one Conversion passed by reference. The phases hand work on as
//   parseBlocks (blocks.h) -> writeDocument (writer.h), which runs
//   parseAndWriteInlines (inlines.h) on each paragraph, heading and cell as
//   it reaches it, which hands each element back to the writer's
//   enterInline, leaveInline and inlineText (or inlineTextListed), every
//   text run through smart punctuation (smart.h),
// so no more than one element per nesting level exists at any time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "markdown/refs.h"
#include "markdown/smart.h"

// ---- inline elements -------------------------------------------------------

enum class InlineKind : uint8_t {
  Text,            // text: bytes, written escaped and through smart punctuation
  Emphasis,        // children
  Strong,          // children
  StrongEmphasis,  // children; three markers: <strong><em>..</em></strong>
  Strike,          // children
  Link,            // dest, title (written only when non-empty), children or
                   // (an autolink) text: the address as shown
  Image,           // dest, title (hasTitle), text: the unparsed description
  Code,            // text: literal bytes of the span
  Html,            // text: raw bytes copied unchanged
  HardBreak,       // nothing
};

// One element as the inline parse hands it to the writer; an element's
// children are never held, but parsed and written between its enterInline
// and leaveInline (writer.h). The byte fields are views: into the leaf's
// text, into a reference definition in Conversion::refs, or into `bytes`,
// both of which outlive the element. Only an element whose bytes differ
// from its source (a destination without its backslashes, an address with
// "mailto:" before it) owns them; they sit on the heap so that the views
// survive the element's moves.
struct Inline {
  InlineKind kind = InlineKind::Text;
  bool hasTitle = false;
  std::string_view text;
  std::string_view dest;
  std::string_view title;
  std::unique_ptr<std::string> bytes;
};

// ---- blocks ------------------------------------------------------------------

enum class BlockKind : uint8_t {
  Document,
  BlockQuote,
  List,
  ListItem,
  Paragraph,
  Heading,
  Rule,
  RawHtml,
  Code,
  Table,
  TableHead,
  TableBody,
  TableRow,
  TableCell,
};

enum class ListKind : uint8_t { Bullet, Numbered, Definition };
enum class ItemKind : uint8_t { Plain, Term, Definition };
enum class Align : uint8_t { None, Left, Right, Center };

// One block of the tree. Blocks hold no children of their own: the tree is
// the array BlockTree::blocks in document order (a block, then its
// descendants), so the children of block i are i + 1, then blocks[i + 1].end,
// and so on while below blocks[i].end. One array instead of a vector per
// container spares a large document thousands of allocations and pages.
// (A cell is a header cell by the part of the table it stands in.) A block
// takes 32 bytes: what only headings and code blocks have, their info, is
// kept beside the array (BlockTree::infos), so that the array that a large
// document fills is a third smaller.
struct Block {
  BlockKind kind = BlockKind::Document;
  ListKind listKind = ListKind::Bullet;  // List
  bool tight = true;                     // List
  ItemKind itemKind = ItemKind::Plain;   // ListItem
  Align align = Align::None;             // TableCell
  uint8_t level = 0;                     // Heading: 1..6
  size_t end = 0;                        // index one past the last descendant
  // Views into the input or into Conversion::texts, which outlive the tree.
  // Paragraph, Heading, TableCell: raw text for the inline parse, which the
  // writer runs when it reaches the block.
  // Code: the code text. RawHtml: the bytes to copy.
  std::string_view text;
};

// What a block has beside its record: a heading's explicit identifier, a
// code block's decoded info word (a view like Block::text).
struct BlockInfo {
  size_t block;  // index in BlockTree::blocks
  std::string_view info;
};

// The whole tree; blocks[0] is the Document.
struct BlockTree {
  std::vector<Block> blocks;
  std::vector<BlockInfo> infos;  // by increasing block, non-empty ones only
};

// The info of block `index` (empty: none).
inline std::string_view infoOf(const BlockTree& tree, size_t index) {
  auto at = std::lower_bound(tree.infos.begin(), tree.infos.end(), index,
                             [](const BlockInfo& i, size_t block) { return i.block < block; });
  return at != tree.infos.end() && at->block == index ? at->info : std::string_view();
}

// ---- per-conversion state --------------------------------------------------

// What the inline parse keeps from leaf to leaf (inlines.h).
struct InlineState;

struct Conversion {
  LinkTable refs;
  // A conversion that writes a part of another's document reads that one's
  // definitions here (linksOf) and leaves refs empty.
  const LinkTable* sharedRefs = nullptr;
  // The bytes the tree's views need beyond the input: the leaves of quotes
  // and items (whose gathered lines, markers and indentation removed, live
  // only while they are parsed), decoded info words, lower-cased ids. Small
  // pieces share chunks (textFree, textLeft: the unused end of the current
  // one), which are not cleared first (every byte of one is copied in before
  // it is read); a deque never moves its elements, and a chunk never grows.
  std::deque<std::string> texts;
  std::vector<std::unique_ptr<char[]>> textChunks;
  char* textFree = nullptr;
  size_t textLeft = 0;
  std::unordered_map<std::string, unsigned> headingIds;  // identifier -> counter
  SmartState smart;
  std::string out;      // what came before the fragment (outStart bytes), then the fragment
  size_t outStart = 0;  // output has started once more than this has been written
  // When set, out is handed to the sink and emptied whenever it holds
  // flushAt bytes or more at one of the writer's flush points (flushFull),
  // so that only about that much of the fragment is held at once.
  const std::function<void(std::string_view)>* sink = nullptr;
  size_t flushAt = 0;
  size_t flushed = 0;  // bytes handed to the sink so far
  // Set when out holds a part of a document that other output comes before
  // (see outputStarted).
  bool startedBefore = false;
  std::unique_ptr<InlineState> inlines;  // made by the first inline parse
  void (*adviseLarge)(void* begin, size_t bytes) = nullptr;  // MarkdownOptions::adviseLarge

  Conversion();
  ~Conversion();  // where InlineState is complete (inlines.cpp)
};

// Hands out to the sink when it is full (see Conversion::sink).
inline void flushFull(Conversion& c) {
  if (c.sink == nullptr || c.out.size() < c.flushAt) return;
  (*c.sink)(c.out);
  c.flushed += c.out.size();
  c.out.clear();
}

// Whether the fragment has started: anything written after outStart.
inline bool outputStarted(const Conversion& c) {
  return c.startedBefore || c.flushed + c.out.size() > c.outStart;
}

// The definitions that the conversion's links read.
inline const LinkTable& linksOf(const Conversion& c) { return c.sharedRefs ? *c.sharedRefs : c.refs; }
