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

// The same for the bytes of run from `from` on, up to the first rule
// boundary at or after `to`, which it returns: calls that go on from where
// the one before stopped write the bytes of one call over the whole run, as
// every rule still reads the run on both sides. A long run is written in
// parts this way, so that the output can be handed on between them.
size_t smartEscapePart(std::string_view run, size_t from, size_t to, SmartState& state, std::string& out);
