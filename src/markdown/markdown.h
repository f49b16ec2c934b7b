// The Markdown conversion: the whole text of one included file in, its HTML
// fragment out. Bytes in, bytes out; every input is valid and the call never
// fails. Each call starts from fresh state, so two conversions share nothing.
#pragma once

#include <string>
#include <string_view>

std::string markdownToHtml(std::string_view text);
