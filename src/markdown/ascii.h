// The byte classes every phase of the converter reads (all ASCII: bytes from
// 0x80 up are ordinary text to every rule), and the 256-entry table of
// marked bytes by which a scan skips ordinary bytes: eight bytes are tested
// per step, their marks gathered into one bit each, so the first marked byte
// of a step is found without going back over it.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <string_view>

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

// The first position at or after i whose byte `marked` holds, or s.size().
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
