// The block parse (blocks.cpp), the converter's first phase.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "markdown/conversion.h"

// The whole text in, the document tree out; enters the link reference
// definitions into c.refs and keeps in c.texts the bytes the tree needs
// beyond the input.
BlockTree parseBlocks(std::string_view text, Conversion& c);

// ---- one large document parsed in stretches (parallel.cpp) ----------------

// A closing line found in advance: where it starts and where the block that
// it closes ends (after its newline, or at the end of the text).
struct Closer {
  size_t at;
  size_t end;
};

// The search tables of one text, by position in it: closing fence lines by
// fence (character and length), closing tags that may end a raw HTML block
// by tag name, and every "-->", each in text order. An opening fence
// without a closer would otherwise search to the end of the text, and a
// paragraph tests for a complete fence at every line.
struct TextTables {
  bool fencesBuilt = false;
  std::unordered_map<uint64_t, std::vector<Closer>> fences;
  bool tagsBuilt = false;
  std::vector<std::vector<Closer>> tags;
  bool commentsBuilt = false;
  std::vector<size_t> commentEnds;
};

// Builds table `which` (0 fences, 1 tags, 2 comments) of the whole text;
// the three may be built at once on three threads.
void buildDocumentTables(std::string_view text, TextTables& tables, int which);

// A tree for a stretch of the document: its Document block opened, room
// reserved for a stretch of `bytes` bytes (and offered to owner's
// adviseLarge).
void startDocument(BlockTree& tree, size_t bytes, const Conversion& owner);
// The document's blocks from `from` (a line start) on, parsed as
// parseBlocks parses them, appended to the tree (definitions to c.refs,
// kept bytes to c.texts), until the parse reaches `limit` or the end;
// returns where it stopped. Each block's parse depends on its start alone,
// so a stretch that starts where the parse of the whole text passes gives
// that parse's blocks. The tables must be built, and are only read.
size_t parseDocumentStretch(std::string_view text, const TextTables& tables, size_t from, size_t limit, Conversion& c,
                            BlockTree& tree);
// Closes the Document block: the tree is complete.
void finishDocument(BlockTree& tree);
