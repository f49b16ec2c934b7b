// The converter's shared vocabulary: the block tree that the block parse
// builds (one flat array in document order, each block knowing where its
// descendants end), the inline elements that the inline parse makes of its
// leaves, the per-conversion state, and the calls by which the phases hand
// work on:
//   parseBlocks -> writeDocument, which runs parseInlines on each paragraph,
//   heading and cell as it reaches it and writes the elements at once,
// with every text run escaped and passed through smartPunctuate on output.
// So only one leaf's inline elements exist at any time.
// Plain structs and free functions; all state of one conversion lives in one
// Conversion passed by reference.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// ---- inline elements -------------------------------------------------------

enum class InlineKind : uint8_t {
  Text,            // text: bytes, written escaped and through smart punctuation
  Emphasis,        // children
  Strong,          // children
  StrongEmphasis,  // children; three markers: <strong><em>..</em></strong>
  Strike,          // children
  Link,            // dest, title (written only when non-empty), children
  Image,           // dest, title (hasTitle), text: the unparsed description
  Code,            // text: literal bytes of the span
  Html,            // text: raw bytes copied unchanged
  HardBreak,       // nothing
};

// The byte fields are views: into the leaf's text, into a reference
// definition in Conversion::refs, or into `bytes`, both of which outlive the
// element. Only an element whose bytes differ from its source (a destination
// without its backslashes, an address with "mailto:" before it) owns them;
// they sit on the heap so that the views survive the element's moves.
struct Inline {
  InlineKind kind = InlineKind::Text;
  bool hasTitle = false;
  std::string_view text;
  std::string_view dest;
  std::string_view title;
  std::vector<Inline> children;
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
struct Block {
  BlockKind kind = BlockKind::Document;
  ListKind listKind = ListKind::Bullet;  // List
  bool tight = true;                     // List
  ItemKind itemKind = ItemKind::Plain;   // ListItem
  bool header = false;                   // TableCell
  Align align = Align::None;             // TableCell
  uint8_t level = 0;                     // Heading: 1..6
  size_t end = 0;                        // index one past the last descendant
  // Views into the input or into Conversion::texts, which outlive the tree.
  // Paragraph, Heading, TableCell: raw text for the inline parse, which the
  // writer runs when it reaches the block.
  // Code: the code text. RawHtml: the bytes to copy.
  std::string_view text;
  // Heading: explicit identifier (empty: none). Code: decoded info word.
  std::string_view info;
};

// The whole tree; blocks[0] is the Document.
struct BlockTree {
  std::vector<Block> blocks;
};

// ---- per-conversion state --------------------------------------------------

// Views, like the block tree's, into the input or into Conversion::texts.
struct LinkRef {
  std::string_view dest;
  std::string_view title;  // empty when the definition has none
};

// The definitions by id, lower-cased byte-wise (ASCII letters only): one
// entry per id, and open addressing over the entries' indices in an array
// of slots, a power of two in number and at most half in use. A slot is
// eight bytes (32 bits of the id's hash, the entry's index + 1, 0 when
// free), so the slots of thousands of definitions stay small, and a lookup
// compares ids only where the hashes agree. (A node table follows two more
// pointers per lookup, and the definitions of a big document do not fit
// the cache.)
struct LinkTable {
  struct Entry {
    std::string_view id;
    LinkRef ref;
  };
  std::vector<Entry> entries;  // in the order in which the ids are first defined
  std::vector<uint64_t> slots;
};

// Enters the definition of id; a later definition of an id replaces the
// earlier one. Ids of more than 2^32 - 2 definitions are not kept.
void enterLinkRef(LinkTable& table, std::string_view id, const LinkRef& ref);
// The definition of id (lower-cased), or nullptr.
const LinkRef* findLinkRef(const LinkTable& table, std::string_view id);

struct SmartState {
  bool doubleOpen = false;
  bool singleOpen = false;
};

// The emphasis closing search for one marker byte is memoized per level
// (its answers depend on where the level's text ends). Searches record
// nothing until those of the level have walked more steps than the level
// has bytes, so a level with a few openers, the common case, allocates no
// memo; from then on every answer is recorded.
struct EmphasisMemo {
  std::vector<uint32_t> candidate;  // per event position: the candidate its search reaches
  std::vector<uint32_t> doubled;    // per candidate: the first candidate from it followed by the marker
};

// The memos of one inline parse level that only some texts need (positions
// are offsets into the level's text). Most levels are a short paragraph or
// the inside of one emphasis, and making and freeing the memos of every
// level would cost more than the rest of its parse; so a conversion keeps
// one set per depth, and a level takes its depth's set when it first needs
// one (see memosOf in inlines.h).
struct LevelMemos {
  EmphasisMemo emphasis[3];  // '*', '_', '~'

  // Backtick runs, in order, and the longest run from each index on.
  std::vector<uint32_t> tickStart, tickEnd, tickLongestFrom;

  // Reference lookups by the position of the id's '[' (nullptr: not found).
  std::unordered_map<uint32_t, const LinkRef*> refById;

  // Bare URLs: bracket balances for the trimming walk, which stops at the
  // start of the level's text. Per closer ')', ']', '}': the bytes before
  // readTo read, the balance there and its highest value since the start of
  // the line.
  struct Balance {
    uint32_t readTo = 0;
    int64_t balance = 0, lineMax = 0;
  } balance[3];
};

constexpr int inlineLevelLimit = 16;

struct Conversion {
  LinkTable refs;
  // The bytes the tree's views need beyond the input: the leaves of quotes
  // and items (whose gathered lines, markers and indentation removed, live
  // only while they are parsed), decoded info words, lower-cased ids. Small
  // pieces share chunks (textFree, textLeft: the unused end of the current
  // one); a deque never moves its elements, and a chunk never grows.
  std::deque<std::string> texts;
  char* textFree = nullptr;
  size_t textLeft = 0;
  int inlineLevel = 0;       // current inline parse level, 0..16
  LevelMemos levelMemos[inlineLevelLimit];  // by depth
  bool insideLink = false;   // set while link text is parsed
  std::string idScratch;     // the id being looked up, lower-cased
  // Children lists of elements already written, emptied, kept with their
  // room: most elements hold a list of one or two, and allocating and
  // freeing one per emphasis or link would cost more than parsing it.
  std::vector<std::vector<Inline>> spareLists;
  std::vector<uint64_t> refIdHashes;  // of the ids in refs, sorted; the inline parse fills it on first use
  std::unordered_map<std::string, unsigned> headingIds;  // identifier -> counter
  SmartState smart;
  std::string out;           // what came before the fragment (outStart bytes), then the fragment
  size_t outStart = 0;       // output has started once out is longer than this
};

// ---- the phases ------------------------------------------------------------

// Block parse (blocks.cpp): the whole text in, the document tree out; fills
// c.refs with the link reference definitions.
BlockTree parseBlocks(std::string_view text, Conversion& c);

// Inline parse (inlines.cpp, links.cpp): one block's raw text in, its inline
// elements appended to out.
void parseInlines(std::string_view text, Conversion& c, std::vector<Inline>& out);
// The same, each top-level element written to c.out (as writeInlines does)
// as soon as it is complete, so that only one element's tree is held at a
// time; scratch is left empty and may be reused.
void parseAndWriteInlines(std::string_view text, Conversion& c, std::vector<Inline>& scratch);

// Writer (writer.cpp): the whole tree to c.out, each leaf's text through the
// inline parse on the way. The tree must be complete (every reference
// definition known) before writing starts.
void writeDocument(const BlockTree& tree, Conversion& c);
void writeInlines(const std::vector<Inline>& inlines, Conversion& c);
void writeInline(const Inline& element, Conversion& c);

// Escaping (writer.cpp). Text escaping replaces & < > and the double quote;
// URL escaping first decodes character references as HTML text content does.
void escapeText(std::string_view in, std::string& out);
void escapeUrl(std::string_view in, std::string& out);

// Smart punctuation (smart.cpp): one escaped text run in, typographic
// entities out, appended to out.
void smartPunctuate(std::string_view escapedRun, SmartState& state, std::string& out);
// Both in one pass, as the writer uses them: one raw text run in, exactly
// the bytes of escapeText followed by smartPunctuate appended to out.
void smartEscape(std::string_view run, SmartState& state, std::string& out);

// Character references (entities.cpp).
// Decodes every character reference in `in` as the HTML standard does in text
// content (named, legacy names without ';', numeric with its replacements),
// writing UTF-8; references that name nothing stay as written.
void decodeCharRefs(std::string_view in, std::string& out);
// The UTF-8 bytes of the named reference `name` (without '&', with its ';'
// when it has one), or an empty view when the table has no such name.
std::string_view lookupNamedRef(std::string_view name);
// Appends the character for numeric reference `value` with the standard's
// replacements (0, surrogates and values past U+10FFFF give U+FFFD; 0x80-0x9F
// follow the Windows-1252 table), as UTF-8.
void appendNumericRef(uint64_t value, std::string& out);
