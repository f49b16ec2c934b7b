// Placeholder block parse: the whole text as one paragraph.
#include "markdown/tree.h"

Block parseBlocks(std::string_view text, Conversion&) {
  Block doc;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (!text.empty()) {
    Block p;
    p.kind = BlockKind::Paragraph;
    p.text = std::string(text);
    doc.children.push_back(std::move(p));
  }
  return doc;
}
