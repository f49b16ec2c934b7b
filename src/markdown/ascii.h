// The byte classes every phase of the converter reads (all ASCII: bytes from
// 0x80 up are ordinary text to every rule), and the sets of marked bytes by
// which a scan skips ordinary bytes. A set is a 256-entry table and the same
// bytes listed (a few single bytes and one range): where the processor has
// 16-byte vectors, sixteen bytes are compared with the list per step, their
// matches gathered into one bit each; elsewhere, and for the last few bytes
// of a short text, eight table lookups are combined per step. Either way the
// first marked byte of a step is found without going back over it.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool isWhitespace(unsigned char b) {
  return b == ' ' || b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r';
}
constexpr bool isUpper(unsigned char b) { return b >= 'A' && b <= 'Z'; }
constexpr bool isLower(unsigned char b) { return b >= 'a' && b <= 'z'; }
constexpr bool isLetter(unsigned char b) { return isUpper(b) || isLower(b); }
constexpr bool isDigit(unsigned char b) { return b >= '0' && b <= '9'; }
constexpr bool isHexDigit(unsigned char b) { return isDigit(b) || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F'); }
constexpr bool isAlnum(unsigned char b) { return isLetter(b) || isDigit(b); }
// The 32 ASCII punctuation characters: ! to /, : to @, [ to `, { to ~.
constexpr bool isPunctuation(unsigned char b) {
  return (b >= 0x21 && b <= 0x2F) || (b >= 0x3A && b <= 0x40) || (b >= 0x5B && b <= 0x60) || (b >= 0x7B && b <= 0x7E);
}
// The value of a hexadecimal digit (b must be one).
constexpr unsigned hexDigitValue(unsigned char b) { return isDigit(b) ? b - '0' : (b | 0x20) - 'a' + 10; }
// A to Z lowered; every other byte unchanged.
constexpr unsigned char lowerAscii(unsigned char b) { return isUpper(b) ? b - 'A' + 'a' : b; }

// One byte per entry, 0 or 1, so that eight lookups combine into a bit mask.
using ByteTable = std::array<unsigned char, 256>;

// The table that marks exactly the given bytes.
constexpr ByteTable byteTable(std::string_view bytes) {
  ByteTable t{};
  for (char b : bytes) t[static_cast<unsigned char>(b)] = 1;
  return t;
}

constexpr bool isMarked(const ByteTable& marked, char b) { return marked[static_cast<unsigned char>(b)] != 0; }

// Bytes a scan stops at: `single` (up to maxSingles of them) and every byte
// from low to high (none when low > high), as a list for the vector compare
// and as a table.
struct MarkSet {
  static constexpr size_t maxSingles = 12;
  std::array<unsigned char, maxSingles> single{};
  size_t singles = 0;
  unsigned char low = 1, high = 0;
  ByteTable table{};
};

constexpr MarkSet markSet(std::string_view bytes, unsigned char low = 1, unsigned char high = 0) {
  MarkSet set;
  for (char b : bytes) {
    set.single[set.singles++] = static_cast<unsigned char>(b);  // a set of more does not compile
    set.table[static_cast<unsigned char>(b)] = 1;
  }
  set.low = low, set.high = high;
  for (unsigned b = low; b <= high; ++b) set.table[b] = 1;
  return set;
}

constexpr bool isMarked(const MarkSet& set, char b) { return isMarked(set.table, b); }

// The first position at or after i whose byte `marked` holds, or s.size(),
// by table lookups.
inline size_t nextMarked(const ByteTable& marked, std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (; i + 8 <= n; i += 8) {
    const unsigned hits = marked[p[i]] | marked[p[i + 1]] << 1 | marked[p[i + 2]] << 2 | marked[p[i + 3]] << 3 |
                          marked[p[i + 4]] << 4 | marked[p[i + 5]] << 5 | marked[p[i + 6]] << 6 | marked[p[i + 7]] << 7;
    if (hits != 0) return i + static_cast<size_t>(std::countr_zero(hits));
  }
  while (i < n && !marked[p[i]]) ++i;
  return i;
}

#if defined(__SSE2__)
// One bit per byte of the sixteen at p that the set holds.
inline unsigned marksOf(const MarkSet& set, const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hit = _mm_setzero_si128();
  for (size_t k = 0; k < set.singles; ++k)
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(set.single[k]))));
  if (set.low <= set.high) {
    // v - low, unsigned, at most high - low: inside the range.
    const __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(set.low)));
    const __m128i width = _mm_set1_epi8(static_cast<char>(set.high - set.low));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(shifted, width), shifted));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The first position at or after i whose byte the set holds, or s.size().
inline size_t nextMarked(const MarkSet& set, std::string_view s, size_t i) {
#if defined(__SSE2__)
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (; i + 16 <= n; i += 16)
    if (const unsigned hits = marksOf(set, p + i)) return i + static_cast<size_t>(std::countr_zero(hits));
  if (i < n && n >= 16) {
    // The last sixteen bytes, of which those before i are already known.
    const unsigned hits = marksOf(set, p + n - 16) >> (i - (n - 16));
    return hits != 0 ? i + static_cast<size_t>(std::countr_zero(hits)) : n;
  }
#endif
  return nextMarked(set.table, s, i);
}
