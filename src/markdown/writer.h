// The HTML writer (writer.cpp), the converter's last phase, and the escaping
// it applies.
#pragma once

#include <string>
#include <string_view>

#include "markdown/conversion.h"

// The whole tree to c.out, each leaf's text through the inline parse on the
// way. The tree must be complete (every reference definition known) before
// writing starts.
void writeDocument(const BlockTree& tree, Conversion& c);

// What the inline parse hands the writer, in document order: an element
// when it starts (an element without children is written whole there: code
// span, image, raw HTML, hard break, an autolink's opening and address),
// the same element after its children, and each text run between elements,
// escaped and punctuated (in slices when c streams its output).
void enterInline(const Inline& element, Conversion& c);
void leaveInline(const Inline& element, Conversion& c);
void inlineText(std::string_view text, Conversion& c);

// Text escaping replaces & < > and the double quote; URL escaping first
// decodes character references as HTML text content does.
void escapeText(std::string_view in, std::string& out);
void escapeUrl(std::string_view in, std::string& out);
