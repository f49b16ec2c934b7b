// The conversion call: parse the whole text into blocks (one flat array in
// document order), then write the tree, the writer running the inline parse
// on each paragraph, heading and table cell as it reaches it. Parsing all
// blocks first is what lets a reference link use a definition written later;
// parsing inlines only while writing is what keeps the inline elements of one
// leaf, not of the whole text, in memory. With several threads a large
// document is parsed in stretches and written in parts (parallel.h).
#include "markdown/markdown.h"

#include "markdown/parallel.h"

void appendMarkdownAsHtml(std::string_view text, std::string& out, const MarkdownOptions& options) {
  Conversion c;
  c.out = std::move(out);
  c.outStart = c.out.size();
  c.out.reserve(c.outStart + htmlReservation(text.size()));
  c.adviseLarge = options.adviseLarge;
  convertInParts(text, c, options.threads);
  out = std::move(c.out);
}

void streamMarkdownAsHtml(std::string_view text, std::string& buffer, size_t flushAt, const HtmlSink& sink,
                          const MarkdownOptions& options) {
  Conversion c;
  c.out = std::move(buffer);
  c.outStart = c.out.size();
  c.sink = &sink;
  c.flushAt = flushAt;
  c.adviseLarge = options.adviseLarge;
  convertInParts(text, c, options.threads);
  buffer = std::move(c.out);
}

std::string markdownToHtml(std::string_view text, const MarkdownOptions& options) {
  std::string html;
  appendMarkdownAsHtml(text, html, options);
  return html;
}
