// Smart punctuation (smart.cpp): one raw text run in, its bytes escaped as
// HTML text and with typographic entities for quotes, dashes, ellipses,
// (c) (r) (tm) and fractions, appended to the output. The two quote states
// carry from run to run through one conversion. A run is either searched
// for its triggers here, or comes with the list of the triggers at which a
// rule may apply, which the inline parse notes while its own scan passes
// the run's bytes, so that the run is not read a second time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "markdown/ascii.h"

// The bytes at which a rule (or an escape) may start.
constexpr MarkSet smartTriggers = markSet("&'(-.`<>\"", '1', '9');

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

// Whether a rule may apply at the trigger s[i] of a run that starts at
// `from` in s and ends after i, at the end of s at the latest: false when
// no rule applies there wherever the run ends. (It tells by the bytes next
// to the trigger; the commonest triggers of prose, a full stop, a hyphen, a
// parenthesis, a digit inside a number, apply none.)
inline bool smartMayApply(std::string_view s, size_t from, size_t i) {
  auto at = [s](size_t k) -> unsigned char { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  const unsigned char next = at(i + 1);
  switch (s[i]) {
    case '.': return next == '.' || (next == ' ' && at(i + 2) == '.');  // ".." or " . ."
    case '-': return next == '-';
    case '`': return next == '`';
    case '(': {
      const unsigned char lower = lowerAscii(next);
      return lower == 'c' || lower == 'r' || lower == 't';
    }
    case '"':
    case '\'':
    case '&':
    case '<':
    case '>': return true;
    default: {
      // '1' to '9': a fraction needs a word boundary other than "/" before
      // its digits (the edge of the run is one) and a slash after them.
      const unsigned char prev = i > from ? static_cast<unsigned char>(s[i - 1]) : 0;
      if ((prev != 0 && !isWhitespace(prev) && !isPunctuation(prev)) || prev == '/') return false;
      size_t numEnd = i + 1;
      while (isDigit(at(numEnd))) ++numEnd;
      const unsigned char after = at(numEnd);
      return after == '/' || after == 0xE2;  // "/" or the first byte of the fraction slash
    }
  }
}

#if defined(__SSE2__)
// For the sixteen bytes at `at` (the two after them readable, inside the
// same s as smartMayApply's), a bit for each byte at which smartMayApply
// may hold: clear only where it holds at no trigger, wherever the run
// starts, by the bytes next to it (a full stop before no "." nor " .", a
// hyphen before no hyphen, a parenthesis before no c, r or t, a digit
// after a letter, a digit or "/"; a digit that is the first byte is kept,
// as the run may start there). One step of vector compares instead of a
// call and a branch on each hyphen and full stop of prose.
inline unsigned smartMayApplyMarks(const unsigned char* at) {
  auto bytes = [](const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  auto is = [](__m128i v, char b) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(b)); };
  // v - low, unsigned, at most high - low: inside the range.
  auto within = [](__m128i v, char low, char high) {
    const __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(low));
    return _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(static_cast<char>(high - low))), shifted);
  };
  const __m128i v = bytes(at), next = bytes(at + 1), second = bytes(at + 2);
  const __m128i before = _mm_slli_si128(v, 1);  // none before the first byte: kept
  const __m128i nextLower = _mm_or_si128(next, _mm_set1_epi8(0x20));
  const __m128i stopKept = _mm_or_si128(is(next, '.'), _mm_and_si128(is(next, ' '), is(second, '.')));
  const __m128i parenKept = _mm_or_si128(_mm_or_si128(is(nextLower, 'c'), is(nextLower, 'r')), is(nextLower, 't'));
  const __m128i beforeLower = _mm_or_si128(before, _mm_set1_epi8(0x20));
  const __m128i digitDropped = _mm_or_si128(_mm_or_si128(within(before, '0', '9'), within(beforeLower, 'a', 'z')),
                                            _mm_or_si128(is(before, '/'), _mm_cmplt_epi8(before, _mm_setzero_si128())));
  __m128i dropped = _mm_andnot_si128(stopKept, is(v, '.'));
  dropped = _mm_or_si128(dropped, _mm_andnot_si128(is(next, '-'), is(v, '-')));
  dropped = _mm_or_si128(dropped, _mm_andnot_si128(parenKept, is(v, '(')));
  dropped = _mm_or_si128(dropped, _mm_and_si128(digitDropped, within(v, '1', '9')));
  return static_cast<unsigned>(_mm_movemask_epi8(dropped)) ^ 0xFFFFu;
}
#endif

// smartEscapePart for a run whose triggers were noted as it was scanned:
// *listed up to listedEnd are offsets into the run, ascending, of every
// trigger of the run at or after `from` at which smartMayApply holds (by
// the text the run was cut from). Writes the same bytes as smartEscapePart
// and returns the same position; *listed moves past the triggers used.
size_t smartEscapeListed(std::string_view run, size_t from, size_t to, const uint32_t*& listed,
                         const uint32_t* listedEnd, SmartState& state, std::string& out);
