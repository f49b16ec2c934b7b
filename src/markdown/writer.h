// The HTML writer (writer.cpp), the converter's last phase, and the escaping
// it applies.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "markdown/conversion.h"
#include "markdown/limits.h"

// The whole tree to c.out, each leaf's text through the inline parse on the
// way. The tree must be complete (every reference definition known) before
// writing starts.
void writeDocument(const BlockTree& tree, Conversion& c);

// For writing a document in parts (parallel.h), its blocks in one tree or
// in several trees that follow one another. The identifiers of the
// document's headings by block, made unique in document order as
// writeDocument makes them (the registry is the only state that the
// writing of one block hands to the next, beside the quote states and
// whether output has started, which the parts carry themselves).
using HeadingIds = std::unordered_map<const Block*, std::string>;
HeadingIds assignHeadingIds(const std::vector<BlockTree>& trees, Conversion& c);
// A tree's top-level blocks from index `from` (a child of its document) to
// `to` (one past the last one's descendants), `previous` being the
// document's top-level block before `from` (nullptr for none), written to
// c.out as writeDocument writes them.
void writeTopLevelBlocks(const BlockTree& tree, const Block* previous, size_t from, size_t to, const HeadingIds& ids,
                         Conversion& c);

// What the inline parse hands the writer, in document order: an element
// when it starts (an element without children is written whole there: code
// span, image, raw HTML, hard break, an autolink's opening and address),
// the same element after its children, and each text run between elements,
// escaped and punctuated (in slices when c streams its output).
void enterInline(const Inline& element, Conversion& c);
void leaveInline(const Inline& element, Conversion& c);
void inlineText(std::string_view text, Conversion& c);
// The same for a text run whose triggers of smart punctuation the inline
// parse noted as it scanned the run (smartEscapeListed): listed holds
// `count` offsets into the run.
void inlineTextListed(std::string_view text, const uint32_t* listed, size_t count, Conversion& c);
// The commonest run, one without a listed trigger, is its bytes.
inline void inlineTextNoted(std::string_view text, const uint32_t* listed, size_t count, Conversion& c) {
  if (count != 0 || text.size() > outputSliceBytes) {
    inlineTextListed(text, listed, count, c);
    return;
  }
  c.out.append(text);
  flushFull(c);
}

// Text escaping replaces & < > and the double quote; URL escaping first
// decodes character references as HTML text content does.
void escapeText(std::string_view in, std::string& out);
void escapeUrl(std::string_view in, std::string& out);
