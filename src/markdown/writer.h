// The HTML writer (writer.cpp), the converter's last phase, and the escaping
// it applies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "markdown/conversion.h"

// The whole tree to c.out, each leaf's text through the inline parse on the
// way. The tree must be complete (every reference definition known) before
// writing starts.
void writeDocument(const BlockTree& tree, Conversion& c);

// Inline elements to c.out, text runs through smart punctuation.
void writeInlines(const std::vector<Inline>& inlines, Conversion& c);
void writeInline(const Inline& element, Conversion& c);
// What an element with children writes before them and after them
// (emphasis, strong, strike and link), for a parse that writes the
// children as it goes.
void writeOpening(const Inline& element, Conversion& c);
void writeClosing(const Inline& element, Conversion& c);
// One text run, escaped and punctuated (in slices when c streams its output).
void writeTextRun(std::string_view text, Conversion& c);

// Text escaping replaces & < > and the double quote; URL escaping first
// decodes character references as HTML text content does.
void escapeText(std::string_view in, std::string& out);
void escapeUrl(std::string_view in, std::string& out);
