// The conversion call: parse the whole text into blocks, give every paragraph,
// heading and table cell its inline elements, then write the tree. Parsing all
// blocks first is what lets a reference link use a definition written later.
#include "markdown/markdown.h"

#include "markdown/tree.h"

namespace {

void attachInlines(Block& b, Conversion& c) {
  // Block nesting is bounded by the block parse's limit of 16, so this
  // recursion is too.
  switch (b.kind) {
    case BlockKind::Paragraph:
    case BlockKind::Heading:
    case BlockKind::TableCell:
      parseInlines(b.text, c, b.inlines);
      break;
    default:
      for (Block& child : b.children) attachInlines(child, c);
  }
}

}  // namespace

std::string markdownToHtml(std::string_view text) {
  Conversion c;
  Block doc = parseBlocks(text, c);
  attachInlines(doc, c);
  c.out.reserve(text.size() + text.size() / 4 + 64);
  writeDocument(doc, c);
  return std::move(c.out);
}
