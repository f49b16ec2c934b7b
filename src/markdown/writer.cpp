// The HTML writer: the block tree in, the fragment's bytes appended to
// Conversion::out; each leaf's text goes through the inline parse as the
// writer reaches it, and its elements are written at once. Containers write
// their opening on the way in and their closing on the way out; text runs go
// through the smart-punctuation pass in the form that escapes them on the way.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "markdown/bytescan.h"
#include "markdown/tree.h"

namespace {

// Bytes that text escaping replaces: & < > and the double quote.
constexpr ByteTable escapedBytes = [] {
  ByteTable t{};
  for (unsigned char b : std::string_view("&<>\"")) t[b] = true;
  return t;
}();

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

namespace {

void writeTextRun(std::string_view text, Conversion& c) { smartEscape(text, c.smart, c.out); }

}  // namespace

void writeInlines(const std::vector<Inline>& inlines, Conversion& c) {
  for (const Inline& e : inlines) writeInline(e, c);
}

void writeInline(const Inline& e, Conversion& c) {
  // Inline nesting is bounded by the inline parse's level limit of 16.
  std::string& out = c.out;
  switch (e.kind) {
    case InlineKind::Text:
      writeTextRun(e.text, c);
      break;
    case InlineKind::Emphasis:
      out.append("<em>");
      writeInlines(e.children, c);
      out.append("</em>");
      break;
    case InlineKind::Strong:
      out.append("<strong>");
      writeInlines(e.children, c);
      out.append("</strong>");
      break;
    case InlineKind::StrongEmphasis:
      out.append("<strong><em>");
      writeInlines(e.children, c);
      out.append("</em></strong>");
      break;
    case InlineKind::Strike:
      out.append("<del>");
      writeInlines(e.children, c);
      out.append("</del>");
      break;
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
      writeInlines(e.children, c);
      out.append("</a>");
      break;
    case InlineKind::Image:
      out.append("<img src=\"");
      escapeUrl(e.dest, out);
      out.append("\" alt=\"");
      writeTextRun(e.text, c);
      if (e.hasTitle) {
        out.append("\" title=\"");
        escapeText(e.title, out);
      }
      out.append("\" />");
      break;
    case InlineKind::Code:
      out.append("<code>");
      escapeText(e.text, out);
      out.append("</code>");
      break;
    case InlineKind::Html:
      out.append(e.text);
      break;
    case InlineKind::HardBreak:
      out.append("<br />\n");
      break;
  }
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
  // Identifiers whose uniqueness walk only passes on to a longer identifier
  // (X is taken and so is X-(counter+1), which stays so): where that walk
  // got to last time. Without it, headings a, a-1, a-1-1, ... followed by
  // many headings a would walk the whole chain for each.
  std::unordered_map<std::string, std::string> skipTo;
  // The inline elements of the leaf being written; reused from leaf to leaf.
  std::vector<Inline> inlines;
};

// A paragraph's, heading's or cell's text: parsed into inline elements and
// written at once, so that no more than one leaf's elements exist.
void writeLeaf(std::string_view text, Writer& w) {
  w.inlines.clear();
  parseAndWriteInlines(text, w.c, w.inlines);
}

// "\n", unless nothing has been written yet: the fragment never begins with
// a newline.
void newline(Conversion& c) {
  if (c.out.size() > c.outStart) c.out.push_back('\n');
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

const char* alignName(Align a) {
  switch (a) {
    case Align::Left: return "left";
    case Align::Right: return "right";
    case Align::Center: return "center";
    default: return nullptr;
  }
}

void writeCell(const Block* cell, bool header, Align align, bool first, Writer& w) {
  Conversion& c = w.c;
  if (first) newline(c);
  c.out.append(header ? "<th" : "<td");
  if (const char* name = alignName(align)) {
    c.out.append(" align=\"");
    c.out.append(name);
    c.out.push_back('"');
  }
  c.out.push_back('>');
  if (cell) writeLeaf(cell->text, w);
  c.out.append(header ? "</th>" : "</td>");
  newline(c);
}

// A row: its own cells, then empty cells up to the head row's width (the
// block parse leaves a body row's missing cells out, so that a short row of
// a wide table costs no memory).
void writeRow(const Block& row, const Block* headRow, bool header, Writer& w) {
  Conversion& c = w.c;
  newline(c);
  c.out.append("<tr>");
  size_t own = row.children.size();
  size_t columns = headRow ? std::max(own, headRow->children.size()) : own;
  for (size_t i = 0; i < columns; ++i) {
    const Block* cell = i < own ? &row.children[i] : nullptr;
    Align align = cell ? cell->align : headRow->children[i].align;
    writeCell(cell, header, align, i == 0, w);
  }
  c.out.append("</tr>");
  newline(c);
}

void writeTable(const Block& table, Writer& w) {
  Conversion& c = w.c;
  newline(c);
  c.out.append("<table>");
  const Block* headRow = nullptr;
  for (const Block& part : table.children) {
    if (part.kind == BlockKind::TableHead) {
      newline(c);
      c.out.append("<thead>");
      for (const Block& row : part.children) {
        headRow = &row;
        writeRow(row, nullptr, true, w);
      }
      c.out.append("</thead>");
      newline(c);
    } else {
      newline(c);
      c.out.append("<tbody>");
      if (part.children.empty()) newline(c);
      for (const Block& row : part.children) writeRow(row, headRow, false, w);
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

void writeBlocks(const Block& container, bool tightItem, Writer& w);

void writeList(const Block& list, const Place& at, bool followed, Writer& w) {
  Conversion& c = w.c;
  const char* tag = list.listKind == ListKind::Bullet ? "ul" : list.listKind == ListKind::Numbered ? "ol" : "dl";
  bool inItem = at.container.kind == BlockKind::ListItem;
  newline(c);
  if (inItem && at.tightItem) newline(c);
  c.out.push_back('<');
  c.out.append(tag);
  c.out.push_back('>');
  newline(c);
  bool loose = !list.tight && list.listKind != ListKind::Definition;
  for (size_t i = 0; i < list.children.size(); ++i) {
    const Block& item = list.children[i];
    const char* itemTag = item.itemKind == ItemKind::Term ? "dt" : item.itemKind == ItemKind::Definition ? "dd" : "li";
    if (i > 0 && loose) newline(c);
    c.out.push_back('<');
    c.out.append(itemTag);
    c.out.push_back('>');
    writeBlocks(item, list.tight, w);
    c.out.append("</");
    c.out.append(itemTag);
    c.out.push_back('>');
    newline(c);
  }
  c.out.append("</");
  c.out.append(tag);
  c.out.push_back('>');
  if (inItem && followed) newline(c);
  if (at.container.kind == BlockKind::Document || at.container.kind == BlockKind::BlockQuote) newline(c);
}

void writeBlock(const Place& at, size_t index, Writer& w) {
  Conversion& c = w.c;
  const Block& b = at.container.children[index];
  bool inItem = at.container.kind == BlockKind::ListItem;
  bool lastInItem = inItem && index + 1 == at.container.children.size();
  switch (b.kind) {
    case BlockKind::BlockQuote:
      newline(c);
      c.out.append("<blockquote>");
      // A quote with nothing inside still takes two lines.
      if (b.children.empty()) c.out.push_back('\n');
      writeBlocks(b, false, w);
      c.out.append("</blockquote>");
      newline(c);
      break;
    case BlockKind::List:
      writeList(b, at, index + 1 < at.container.children.size(), w);
      break;
    case BlockKind::Paragraph:
      if (inItem && (at.tightItem || at.container.itemKind == ItemKind::Term)) {
        writeLeaf(b.text, w);
        break;
      }
      if (index > 0 && at.container.children[index - 1].kind != BlockKind::Table) newline(c);
      if (index == 0 && at.container.kind == BlockKind::BlockQuote) newline(c);
      c.out.append("<p>");
      writeLeaf(b.text, w);
      c.out.append("</p>");
      if (!lastInItem) newline(c);
      break;
    case BlockKind::Heading: {
      char digit = static_cast<char>('0' + b.level);
      newline(c);
      c.out.append("<h");
      c.out.push_back(digit);
      if (!b.info.empty()) {
        c.out.append(" id=\"");
        c.out.append(uniqueId(std::string(b.info), w));
        c.out.push_back('"');
      }
      c.out.push_back('>');
      writeLeaf(b.text, w);
      c.out.append("</h");
      c.out.push_back(digit);
      c.out.push_back('>');
      if (!lastInItem) newline(c);
      break;
    }
    case BlockKind::Rule:
      newline(c);
      c.out.append("<hr />");
      newline(c);
      break;
    case BlockKind::RawHtml:
      newline(c);
      c.out.append(b.text);
      newline(c);
      break;
    case BlockKind::Code: {
      newline(c);
      c.out.append("<pre><code");
      size_t language = b.info.find_first_of(" \t");
      if (language == std::string_view::npos) language = b.info.size();
      if (language > 0) {
        c.out.append(" class=\"language-");
        c.out.append(b.info.substr(0, language));
        c.out.push_back('"');
      }
      c.out.push_back('>');
      escapeText(b.text, c.out);
      c.out.append("</code></pre>");
      if (!inItem) newline(c);
      break;
    }
    case BlockKind::Table:
      writeTable(b, w);
      break;
    default:
      break;
  }
}

void writeBlocks(const Block& container, bool tightItem, Writer& w) {
  // Block nesting is bounded by the block parse's limit of 16 levels.
  Place at{container, tightItem};
  for (size_t i = 0; i < container.children.size(); ++i) writeBlock(at, i, w);
}

}  // namespace

void writeDocument(const Block& doc, Conversion& c) {
  Writer w{c, {}, {}};
  writeBlocks(doc, false, w);
}
