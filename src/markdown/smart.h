// Smart punctuation (smart.cpp): one raw text run in, its bytes escaped as
// HTML text and with typographic entities for quotes, dashes, ellipses,
// (c) (r) (tm) and fractions, appended to the output. The two quote states
// carry from run to run through one conversion.
#pragma once

#include <string>
#include <string_view>

struct SmartState {
  bool doubleOpen = false;
  bool singleOpen = false;
};

// The bytes of the run, escaped (& < > and the double quote) and punctuated,
// appended to out.
void smartEscape(std::string_view run, SmartState& state, std::string& out);
