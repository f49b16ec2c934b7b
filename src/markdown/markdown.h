// The Markdown conversion: the whole text of one included file in, its HTML
// fragment out. Bytes in, bytes out; every input is valid and the call never
// fails. Each call starts from fresh state, so two conversions share nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

std::string markdownToHtml(std::string_view text);

// The same fragment appended to `out`, which may already hold text. A page's
// expansion converts straight into the page's text this way, so a large
// fragment is written once instead of being copied into the page afterwards.
void appendMarkdownAsHtml(std::string_view text, std::string& out);

// The room that appendMarkdownAsHtml makes after the end of `out` for the
// fragment of a text of textSize bytes: twice the input. Most documents need
// about 1.25 times, and pages of the reservation that are never written cost
// no memory, while a regrowth near the end would hold the old and the new
// copy at once.
constexpr size_t htmlReservation(size_t textSize) { return 2 * textSize + 64; }
