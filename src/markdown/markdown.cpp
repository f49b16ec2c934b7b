// The conversion call: parse the whole text into blocks, then write the tree,
// the writer running the inline parse on each paragraph, heading and table
// cell as it reaches it. Parsing all blocks first is what lets a reference
// link use a definition written later; parsing inlines only while writing is
// what keeps the inline elements of one leaf, not of the whole text, in memory.
#include "markdown/markdown.h"

#include "markdown/tree.h"

std::string markdownToHtml(std::string_view text) {
  Conversion c;
  Block doc = parseBlocks(text, c);
  c.out.reserve(text.size() + text.size() / 4 + 64);
  writeDocument(doc, c);
  return std::move(c.out);
}
