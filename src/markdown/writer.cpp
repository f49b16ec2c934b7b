// The HTML writer: the block tree in, the fragment's bytes appended to
// Conversion::out; each leaf's text goes through the inline parse as the
// writer reaches it, and its elements are written at once. Containers write
// their opening on the way in and their closing on the way out; blocks are
// indices into the tree's flat array, where a block's children follow it and
// each one's end is where the next sibling starts. Text runs go through the
// smart-punctuation pass in the form that escapes them on the way.
#include "markdown/writer.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "markdown/ascii.h"
#include "markdown/entities.h"
#include "markdown/inlines.h"
#include "markdown/limits.h"

namespace {

// Bytes that text escaping replaces: & < > and the double quote.
constexpr MarkSet escapedBytes = markSet("&<>\"");

}  // namespace

void escapeText(std::string_view in, std::string& out) {
  size_t start = 0;
  for (size_t i = 0; (i = nextMarked(escapedBytes, in, i)) < in.size(); start = ++i) {
    out.append(in.data() + start, i - start);
    switch (in[i]) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      default: out.append("&quot;"); break;
    }
  }
  out.append(in.data() + start, in.size() - start);
}

void escapeUrl(std::string_view in, std::string& out) {
  if (in.find('&') == std::string_view::npos) {
    escapeText(in, out);
    return;
  }
  std::string decoded;
  decodeCharRefs(in, decoded);
  escapeText(decoded, out);
}

void inlineText(std::string_view text, Conversion& c) {
  if (c.sink == nullptr) {
    smartEscape(text, c.smart, c.out);
    return;
  }
  for (size_t i = 0; i < text.size();) {
    i = smartEscapePart(text, i, std::min(text.size(), i + outputSliceBytes), c.smart, c.out);
    flushFull(c);
  }
}

void inlineTextListed(std::string_view text, const uint32_t* listed, size_t count, Conversion& c) {
  const uint32_t* const end = listed + count;
  if (c.sink == nullptr) {
    smartEscapeListed(text, 0, text.size(), listed, end, c.smart, c.out);
    return;
  }
  for (size_t i = 0; i < text.size();) {
    i = smartEscapeListed(text, i, std::min(text.size(), i + outputSliceBytes), listed, end, c.smart, c.out);
    flushFull(c);
  }
}

namespace {

// Escaped text, in slices when the output is streamed (escaping reads one
// byte at a time, so slices write the same bytes).
void writeEscaped(std::string_view text, Conversion& c) {
  if (c.sink == nullptr) {
    escapeText(text, c.out);
    return;
  }
  for (size_t i = 0; i < text.size(); i += outputSliceBytes) {
    escapeText(text.substr(i, outputSliceBytes), c.out);
    flushFull(c);
  }
}

}  // namespace

void enterInline(const Inline& e, Conversion& c) {
  std::string& out = c.out;
  switch (e.kind) {
    case InlineKind::Text: inlineText(e.text, c); break;
    case InlineKind::Emphasis: out.append("<em>"); break;
    case InlineKind::Strong: out.append("<strong>"); break;
    case InlineKind::StrongEmphasis: out.append("<strong><em>"); break;
    case InlineKind::Strike: out.append("<del>"); break;
    case InlineKind::Link:
      out.append("<a href=\"");
      escapeUrl(e.dest, out);
      out.push_back('"');
      if (!e.title.empty()) {
        out.append(" title=\"");
        escapeText(e.title, out);
        out.push_back('"');
      }
      out.push_back('>');
      if (!e.text.empty()) inlineText(e.text, c);  // an autolink's address
      break;
    case InlineKind::Image:
      out.append("<img src=\"");
      escapeUrl(e.dest, out);
      out.append("\" alt=\"");
      inlineText(e.text, c);
      if (e.hasTitle) {
        out.append("\" title=\"");
        escapeText(e.title, out);
      }
      out.append("\" />");
      break;
    case InlineKind::Code:
      out.append("<code>");
      writeEscaped(e.text, c);
      out.append("</code>");
      break;
    case InlineKind::Html: out.append(e.text); break;
    case InlineKind::HardBreak: out.append("<br />\n"); break;
  }
  flushFull(c);
}

void leaveInline(const Inline& e, Conversion& c) {
  std::string& out = c.out;
  switch (e.kind) {
    case InlineKind::Emphasis: out.append("</em>"); break;
    case InlineKind::Strong: out.append("</strong>"); break;
    case InlineKind::StrongEmphasis: out.append("</em></strong>"); break;
    case InlineKind::Strike: out.append("</del>"); break;
    case InlineKind::Link: out.append("</a>"); break;
    default: return;  // written whole when it started
  }
  flushFull(c);
}

// ---- blocks -------------------------------------------------------------------
//
// Each block writes its opening, its contents and its closing; the newlines
// between blocks depend on where a block stands (document, block quote, an
// item of a tight or loose list, a definition term) and on its neighbours,
// so every block is written knowing its container and its place there.

namespace {

// The writer's own state for one conversion, beside Conversion::headingIds.
struct Writer {
  Conversion& c;
  const BlockTree& tree;             // the tree being written
  const std::vector<Block>& blocks;  // its blocks
  // Identifiers whose uniqueness walk only passes on to a longer identifier
  // (X is taken and so is X-(counter+1), which stays so): where that walk
  // got to last time. Without it, headings a, a-1, a-1-1, ... followed by
  // many headings a would walk the whole chain for each.
  std::unordered_map<std::string, std::string> skipTo;
  // When set, the headings' identifiers, made beforehand (assignHeadingIds).
  const HeadingIds* ids = nullptr;
};

// A paragraph's, heading's or cell's text: parsed into inline elements,
// each written as soon as it is parsed.
void writeLeaf(std::string_view text, Writer& w) { parseAndWriteInlines(text, w.c); }

// "\n", unless nothing has been written yet: the fragment never begins with
// a newline.
void newline(Conversion& c) {
  flushFull(c);
  if (outputStarted(c)) c.out.push_back('\n');
}

// Makes a heading identifier unique within the conversion: X when it is
// free, else X-(n+1) from X's counter when that is free, else the same test
// on X-1.
std::string uniqueId(std::string id, Writer& w) {
  auto& ids = w.c.headingIds;
  std::vector<std::string> passed;
  for (;;) {
    if (auto jump = w.skipTo.find(id); jump != w.skipTo.end()) {
      passed.push_back(id);
      id = jump->second;
      continue;
    }
    auto it = ids.find(id);
    if (it == ids.end()) {
      ids.emplace(id, 0);
      break;
    }
    std::string next = id + "-" + std::to_string(it->second + 1);
    if (ids.find(next) == ids.end()) {
      ++it->second;
      for (std::string& p : passed) w.skipTo[std::move(p)] = id;
      ids.emplace(next, 0);
      return next;
    }
    passed.push_back(id);
    id += "-1";
  }
  for (std::string& p : passed) w.skipTo[std::move(p)] = id;
  return id;
}

// ` name="value"`, the value written unchanged (`opening` is ` name="`).
void appendAttribute(std::string& out, std::string_view opening, std::string_view value) {
  out.append(opening);
  out.append(value);
  out.push_back('"');
}

// The element names, by the enumerations of the tree.
constexpr std::string_view alignNames[] = {"", "left", "right", "center"};  // by Align; None writes none
constexpr std::string_view listTags[] = {"ul", "ol", "dl"};                 // by ListKind
constexpr std::string_view itemTags[] = {"li", "dt", "dd"};                 // by ItemKind

void openTag(std::string& out, std::string_view name) {
  out.push_back('<');
  out.append(name);
  out.push_back('>');
}

void closeTag(std::string& out, std::string_view name) {
  out.append("</");
  out.append(name);
  out.push_back('>');
}

void writeCell(const Block* cell, bool header, Align align, bool first, Writer& w) {
  Conversion& c = w.c;
  if (first) newline(c);
  c.out.append(header ? "<th" : "<td");
  if (align != Align::None) appendAttribute(c.out, " align=\"", alignNames[static_cast<size_t>(align)]);
  c.out.push_back('>');
  if (cell) writeLeaf(cell->text, w);
  c.out.append(header ? "</th>" : "</td>");
  newline(c);
}

constexpr size_t none = static_cast<size_t>(-1);

// A row: its own cells, then empty cells up to the head row's width (the
// block parse leaves a body row's missing cells out, so that a short row of
// a wide table costs no memory). Cells have no children, so a row's cells
// are the blocks right after it, up to its end.
void writeRow(size_t row, size_t headRow, bool header, Writer& w) {
  Conversion& c = w.c;
  const std::vector<Block>& blocks = w.blocks;
  newline(c);
  c.out.append("<tr>");
  size_t own = blocks[row].end - row - 1;
  size_t columns = headRow != none ? std::max(own, blocks[headRow].end - headRow - 1) : own;
  for (size_t i = 0; i < columns; ++i) {
    const Block* cell = i < own ? &blocks[row + 1 + i] : nullptr;
    Align align = cell ? cell->align : blocks[headRow + 1 + i].align;
    writeCell(cell, header, align, i == 0, w);
  }
  c.out.append("</tr>");
  newline(c);
}

void writeTable(size_t table, Writer& w) {
  Conversion& c = w.c;
  const std::vector<Block>& blocks = w.blocks;
  newline(c);
  c.out.append("<table>");
  size_t headRow = none;
  for (size_t part = table + 1; part < blocks[table].end; part = blocks[part].end) {
    if (blocks[part].kind == BlockKind::TableHead) {
      newline(c);
      c.out.append("<thead>");
      for (size_t row = part + 1; row < blocks[part].end; row = blocks[row].end) {
        headRow = row;
        writeRow(row, none, true, w);
      }
      c.out.append("</thead>");
      newline(c);
    } else {
      newline(c);
      c.out.append("<tbody>");
      if (blocks[part].end == part + 1) newline(c);
      for (size_t row = part + 1; row < blocks[part].end; row = blocks[row].end) writeRow(row, headRow, false, w);
      c.out.append("</tbody>");
      newline(c);
    }
  }
  c.out.append("</table>");
  newline(c);
}

// Where a block stands: its container, and for an item's blocks whether the
// item's list is tight.
struct Place {
  const Block& container;
  bool tightItem;
};

void writeBlocks(size_t container, bool tightItem, Writer& w);

void writeQuote(size_t index, Writer& w) {
  Conversion& c = w.c;
  newline(c);
  c.out.append("<blockquote>");
  // A quote with nothing inside still takes two lines.
  if (w.blocks[index].end == index + 1) c.out.push_back('\n');
  writeBlocks(index, false, w);
  c.out.append("</blockquote>");
  newline(c);
}

// `followed`: another block comes after the list in its container.
void writeList(size_t index, const Place& at, bool followed, Writer& w) {
  Conversion& c = w.c;
  const std::vector<Block>& blocks = w.blocks;
  const Block& list = blocks[index];
  const std::string_view tag = listTags[static_cast<size_t>(list.listKind)];
  bool inItem = at.container.kind == BlockKind::ListItem;
  newline(c);
  if (inItem && at.tightItem) newline(c);
  openTag(c.out, tag);
  newline(c);
  bool loose = !list.tight && list.listKind != ListKind::Definition;
  for (size_t i = index + 1; i < list.end; i = blocks[i].end) {
    const std::string_view itemTag = itemTags[static_cast<size_t>(blocks[i].itemKind)];
    if (i > index + 1 && loose) newline(c);
    openTag(c.out, itemTag);
    writeBlocks(i, list.tight, w);
    closeTag(c.out, itemTag);
    newline(c);
  }
  closeTag(c.out, tag);
  if (inItem && followed) newline(c);
  if (at.container.kind == BlockKind::Document || at.container.kind == BlockKind::BlockQuote) newline(c);
}

// A paragraph: its text alone in an item of a tight list or in a term,
// else in <p> and apart from the block before it (but for a table).
void writeParagraph(const Place& at, const Block& b, const Block* previous, bool lastInItem, Writer& w) {
  Conversion& c = w.c;
  if (at.container.kind == BlockKind::ListItem && (at.tightItem || at.container.itemKind == ItemKind::Term)) {
    writeLeaf(b.text, w);
    return;
  }
  if (previous && previous->kind != BlockKind::Table) newline(c);
  if (!previous && at.container.kind == BlockKind::BlockQuote) newline(c);
  c.out.append("<p>");
  writeLeaf(b.text, w);
  c.out.append("</p>");
  if (!lastInItem) newline(c);
}

void writeHeading(size_t index, bool lastInItem, Writer& w) {
  Conversion& c = w.c;
  const Block& b = w.blocks[index];
  const char digit = static_cast<char>('0' + b.level);
  newline(c);
  c.out.append("<h");
  c.out.push_back(digit);
  if (const std::string_view id = infoOf(w.tree, index); !id.empty())
    appendAttribute(c.out, " id=\"", w.ids ? w.ids->at(&b) : uniqueId(std::string(id), w));
  c.out.push_back('>');
  writeLeaf(b.text, w);
  c.out.append("</h");
  c.out.push_back(digit);
  c.out.push_back('>');
  if (!lastInItem) newline(c);
}

// A code block; its language is the info word up to the first blank or tab.
void writeCode(size_t index, bool inItem, Writer& w) {
  const Block& b = w.blocks[index];
  Conversion& c = w.c;
  newline(c);
  c.out.append("<pre><code");
  const std::string_view info = infoOf(w.tree, index);
  const std::string_view language = info.substr(0, info.find_first_of(" \t"));
  if (!language.empty()) appendAttribute(c.out, " class=\"language-", language);
  c.out.push_back('>');
  writeEscaped(b.text, c);
  c.out.append("</code></pre>");
  if (!inItem) newline(c);
}

// A rule or a raw HTML block: its bytes on a line of their own.
void writeLine(std::string_view bytes, Conversion& c) {
  newline(c);
  c.out.append(bytes);
  newline(c);
}

// Block `index` of the tree, a child of at.container; `previous` is the
// sibling before it, or nullptr for the first child.
void writeBlock(const Place& at, size_t index, const Block* previous, Writer& w) {
  const Block& b = w.blocks[index];
  const bool inItem = at.container.kind == BlockKind::ListItem;
  const bool last = b.end == at.container.end;
  switch (b.kind) {
    case BlockKind::BlockQuote: writeQuote(index, w); break;
    case BlockKind::List: writeList(index, at, !last, w); break;
    case BlockKind::Paragraph: writeParagraph(at, b, previous, inItem && last, w); break;
    case BlockKind::Heading: writeHeading(index, inItem && last, w); break;
    case BlockKind::Rule: writeLine("<hr />", w.c); break;
    case BlockKind::RawHtml: writeLine(b.text, w.c); break;
    case BlockKind::Code: writeCode(index, inItem, w); break;
    case BlockKind::Table: writeTable(index, w); break;
    default: break;  // the parts of a table and items are written by their container
  }
}

// The children of block `container`, each starting where the one before ends.
void writeBlocks(size_t container, bool tightItem, Writer& w) {
  // Block nesting is bounded by the block parse's nesting limit (limits.h).
  const Block& box = w.blocks[container];
  Place at{box, tightItem};
  const Block* previous = nullptr;
  for (size_t i = container + 1; i < box.end; previous = &w.blocks[i], i = w.blocks[i].end) writeBlock(at, i, previous, w);
}

}  // namespace

void writeDocument(const BlockTree& tree, Conversion& c) {
  if (tree.blocks.empty()) return;
  Writer w{c, tree, tree.blocks, {}};
  writeBlocks(0, false, w);
}

HeadingIds assignHeadingIds(const std::vector<BlockTree>& trees, Conversion& c) {
  HeadingIds ids;
  if (trees.empty()) return ids;
  Writer w{c, trees[0], trees[0].blocks, {}};
  // Each array is in document order, and the writer writes every heading of it.
  for (const BlockTree& tree : trees)
    for (const BlockInfo& info : tree.infos)
      if (tree.blocks[info.block].kind == BlockKind::Heading)
        ids.emplace(&tree.blocks[info.block], uniqueId(std::string(info.info), w));
  return ids;
}

void writeTopLevelBlocks(const BlockTree& tree, const Block* previous, size_t from, size_t to, const HeadingIds& ids,
                         Conversion& c) {
  Writer w{c, tree, tree.blocks, {}, &ids};
  Place at{tree.blocks[0], false};
  for (size_t i = from; i < to; previous = &tree.blocks[i], i = tree.blocks[i].end) writeBlock(at, i, previous, w);
}
