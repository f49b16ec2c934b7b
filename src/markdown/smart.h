// Smart punctuation (smart.cpp): one raw text run in, its bytes escaped as
// HTML text and with typographic entities for quotes, dashes, ellipses,
// (c) (r) (tm) and fractions, appended to the output. The two quote states
// carry from run to run through one conversion.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct SmartState {
  bool doubleOpen = false;
  bool singleOpen = false;
  // A part of a document written before the states at its start are known
  // starts from closed ones, unsettled: until a quote of a kind opens or
  // closes by its neighbours alone, a quote of that kind that toggles
  // depends on the state at the start, and its place in the output is
  // noted (offset * 2, plus 1 for a double quote), so that the part can be
  // corrected once that state is known (settleSmartPart).
  bool doubleSettled = true, singleSettled = true;
  std::vector<uint64_t> unsettledQuotes;
};

// Corrects a part written from an unsettled state (see SmartState) that
// went to `out` from its start, now that the states at its start are known
// to be `before`; `after` comes in as the part's end state and goes out as
// the real one.
void settleSmartPart(const SmartState& before, SmartState& after, std::string& out);

// The bytes of the run, escaped (& < > and the double quote) and punctuated,
// appended to out.
void smartEscape(std::string_view run, SmartState& state, std::string& out);

// The same for the bytes of run from `from` on, up to the first rule
// boundary at or after `to`, which it returns: calls that go on from where
// the one before stopped write the bytes of one call over the whole run, as
// every rule still reads the run on both sides. A long run is written in
// parts this way, so that the output can be handed on between them.
size_t smartEscapePart(std::string_view run, size_t from, size_t to, SmartState& state, std::string& out);
