// The HTML writer: the block tree and its inline elements in, the fragment's
// bytes appended to Conversion::out. Containers write their opening on the way
// in and their closing on the way out; text runs are escaped and then handed
// to the smart-punctuation pass, which appends the result.
#include <cstring>

#include "markdown/tree.h"

namespace {

// Bytes that text escaping replaces: & < > and the double quote.
constexpr bool isEscaped(unsigned char b) { return b == '&' || b == '<' || b == '>' || b == '"'; }

}  // namespace

void escapeText(std::string_view in, std::string& out) {
  size_t start = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    if (!isEscaped(b)) continue;
    out.append(in.data() + start, i - start);
    switch (b) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      default: out.append("&quot;"); break;
    }
    start = i + 1;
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

void writeTextRun(std::string_view text, Conversion& c) {
  std::string escaped;
  escapeText(text, escaped);
  smartPunctuate(escaped, c.smart, c.out);
}

}  // namespace

void writeInlines(const std::vector<Inline>& inlines, Conversion& c) {
  // Inline nesting is bounded by the inline parse's level limit of 16.
  std::string& out = c.out;
  for (const Inline& e : inlines) {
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
}

// Placeholder block writer: paragraphs only. Replaced by the full writer.
void writeDocument(const Block& doc, Conversion& c) {
  for (const Block& b : doc.children) {
    if (b.kind != BlockKind::Paragraph) continue;
    if (!c.out.empty()) c.out.push_back('\n');
    c.out.append("<p>");
    writeInlines(b.inlines, c);
    c.out.append("</p>\n");
  }
}
