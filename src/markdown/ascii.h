// The byte classes every phase of the converter reads (all ASCII: bytes from
// 0x80 up are ordinary text to every rule), and the sets of marked bytes by
// which a scan skips ordinary bytes. A set is a 256-entry table, the same
// bytes listed (a few single bytes and one range), and two tables of
// sixteen entries, one for each half of a byte. Where the processor has the
// byte shuffle of SSSE3 (nearly every x86-64 one; the build does not assume
// it, so it is asked for at run time), sixteen bytes are looked up in the
// two small tables per step, whatever the set; where it has only SSE2's
// 16-byte vectors, they are compared with the list; either way the matches
// are gathered into one bit each. Elsewhere, and for texts under sixteen
// bytes, eight lookups in the large table are combined per step. The first
// marked byte of a step is found without going back over it.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TESSEL_BYTE_SHUFFLE 1
#include <tmmintrin.h>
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
// from low to high (none when low > high), as a list for the vector compare,
// as a table, and, for a set of ASCII bytes, as the tables of the byte
// shuffle: byte b is in the set when lowHalf[b & 15] & highHalf[b >> 4] is
// not zero (lowHalf[l] has bit h when the byte h * 16 + l is in the set;
// highHalf[h] is bit h, and none from 8 on).
struct MarkSet {
  static constexpr size_t maxSingles = 12;
  std::array<unsigned char, maxSingles> single{};
  size_t singles = 0;
  unsigned char low = 1, high = 0;
  ByteTable table{};
  bool ascii = true;
  std::array<unsigned char, 16> lowHalf{}, highHalf{};
};

constexpr MarkSet markSet(std::string_view bytes, unsigned char low = 1, unsigned char high = 0) {
  MarkSet set;
  for (char b : bytes) {
    set.single[set.singles++] = static_cast<unsigned char>(b);  // a set of more does not compile
    set.table[static_cast<unsigned char>(b)] = 1;
  }
  set.low = low, set.high = high;
  for (unsigned b = low; b <= high; ++b) set.table[b] = 1;
  for (unsigned b = 0; b < 256; ++b) {
    if (!set.table[b]) continue;
    if (b >= 0x80) set.ascii = false;
    else set.lowHalf[b & 15] = static_cast<unsigned char>(set.lowHalf[b & 15] | 1u << (b >> 4));
  }
  for (unsigned h = 0; h < 8; ++h) set.highHalf[h] = static_cast<unsigned char>(1u << h);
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

// Whether the processor has the byte shuffle.
inline bool haveByteShuffle() {
#if defined(TESSEL_BYTE_SHUFFLE)
  return __builtin_cpu_supports("ssse3");
#else
  return false;
#endif
}

// The marks `seen` of the sixteen bytes from i in p (a text of n bytes)
// less those the noting need not hear of, where it tells that by one step
// over the bytes (noted.mayNote, when it has one and the two bytes after
// the step are in the text); else `seen` as it is.
template <typename Noted>
inline unsigned narrowed(const Noted& noted, const unsigned char* p, size_t i, size_t n, unsigned seen) {
  if constexpr (requires { noted.mayNote(p); }) {
    if (seen != 0 && i + 18 <= n) return seen & noted.mayNote(p + i);
  }
  return seen;
}

// Calls noted(base + k) for each bit k of mask, lowest first.
template <typename Noted>
inline void noteMarks(unsigned mask, size_t base, Noted& noted) {
  for (; mask != 0; mask &= mask - 1) noted(base + static_cast<size_t>(std::countr_zero(mask)));
}

// The first position at or after i whose byte the set holds, or s.size(),
// for a text under sixteen bytes and where there are no vectors.
inline size_t nextMarkedByTable(const MarkSet& set, std::string_view s, size_t i) {
  return nextMarked(set.table, s, i);
}

// The same with noted(q), in order, for each q before the stop whose byte
// the set `also` holds.
template <typename Noted>
inline size_t nextMarkedNotingByTable(const MarkSet& stops, const MarkSet& also, std::string_view s, size_t i,
                                      Noted& noted) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (; i < s.size(); ++i) {
    if (stops.table[p[i]]) return i;
    if (also.table[p[i]]) noted(i);
  }
  return i;
}

// The scans of sixteen bytes per step, written once for each way of
// marking them: marksOf (the vector compare) and shuffledMarksOf (the byte
// shuffle). A text's last bytes are one step over its last sixteen, of
// which those already passed are shifted off.
#define TESSEL_MARK_SCANS(MARKS, BY, ATTRIBUTES)                                                                  \
  ATTRIBUTES inline size_t nextMarked##BY(const MarkSet& set, std::string_view s, size_t i) {                     \
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());                                             \
    const size_t n = s.size();                                                                                    \
    if (n < 16) return nextMarkedByTable(set, s, i);                                                              \
    for (; i + 16 <= n; i += 16)                                                                                  \
      if (const unsigned hits = MARKS(set, p + i)) return i + static_cast<size_t>(std::countr_zero(hits));        \
    if (i >= n) return i;                                                                                         \
    const unsigned hits = MARKS(set, p + n - 16) >> (i - (n - 16));                                               \
    return hits != 0 ? i + static_cast<size_t>(std::countr_zero(hits)) : n;                                       \
  }                                                                                                               \
  template <typename Noted>                                                                                       \
  ATTRIBUTES inline size_t nextMarkedNoting##BY(const MarkSet& stops, const MarkSet& also, std::string_view s,    \
                                                size_t i, Noted& noted) {                                         \
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());                                             \
    const size_t n = s.size();                                                                                    \
    if (n < 16) return nextMarkedNotingByTable(stops, also, s, i, noted);                                         \
    for (; i + 16 <= n; i += 16) {                                                                                \
      const unsigned hits = MARKS(stops, p + i), seen = MARKS(also, p + i);                                       \
      if (hits != 0) {                                                                                            \
        const unsigned at = static_cast<unsigned>(std::countr_zero(hits));                                        \
        noteMarks(narrowed(noted, p, i, n, seen & ((1u << at) - 1)), i, noted);                                   \
        return i + at;                                                                                            \
      }                                                                                                           \
      noteMarks(narrowed(noted, p, i, n, seen), i, noted);                                                        \
    }                                                                                                             \
    if (i >= n) return i;                                                                                         \
    const size_t shift = i - (n - 16);                                                                            \
    const unsigned hits = MARKS(stops, p + n - 16) >> shift, seen = MARKS(also, p + n - 16) >> shift;             \
    const unsigned at = hits != 0 ? static_cast<unsigned>(std::countr_zero(hits)) : static_cast<unsigned>(n - i); \
    noteMarks(seen & ((1u << at) - 1), i, noted);                                                                 \
    return i + at;                                                                                                \
  }

#if defined(__SSE2__)
// One bit per byte of the sixteen at p that the set holds, by comparing.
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
TESSEL_MARK_SCANS(marksOf, Compared, )
#endif

#if defined(TESSEL_BYTE_SHUFFLE)
// The same by the byte shuffle: each half of each byte looked up in its table.
__attribute__((target("ssse3"))) inline unsigned shuffledMarksOf(const MarkSet& set, const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i half = _mm_set1_epi8(0x0F);
  const __m128i lowTable = _mm_loadu_si128(reinterpret_cast<const __m128i*>(set.lowHalf.data()));
  const __m128i highTable = _mm_loadu_si128(reinterpret_cast<const __m128i*>(set.highHalf.data()));
  const __m128i lows = _mm_shuffle_epi8(lowTable, _mm_and_si128(v, half));
  const __m128i highs = _mm_shuffle_epi8(highTable, _mm_and_si128(_mm_srli_epi16(v, 4), half));
  const __m128i none = _mm_cmpeq_epi8(_mm_and_si128(lows, highs), _mm_setzero_si128());
  return static_cast<unsigned>(_mm_movemask_epi8(none)) ^ 0xFFFFu;
}
// noipa: GCC 12's interprocedural constant propagation, given the sets of
// one caller, read the tables of the second set of nextMarkedNotingShuffled
// as zeros at -O3 (no byte noted); loading them in the function is as fast.
#if defined(__clang__)
TESSEL_MARK_SCANS(shuffledMarksOf, Shuffled, __attribute__((target("ssse3"))))
#else
TESSEL_MARK_SCANS(shuffledMarksOf, Shuffled, __attribute__((target("ssse3"), noipa)))
#endif
#endif
#undef TESSEL_MARK_SCANS

// The first position at or after i whose byte the set holds, or s.size()
// (or i, when i is past the end: a caller may go on from beyond the text it
// names). `shuffle` is haveByteShuffle(), asked once by a caller that scans often
// (false: the vector compare); a set with bytes from 0x80 up is compared.
inline size_t nextMarked(const MarkSet& set, std::string_view s, size_t i, [[maybe_unused]] bool shuffle) {
#if defined(TESSEL_BYTE_SHUFFLE)
  if (shuffle && set.ascii) return nextMarkedShuffled(set, s, i);
#endif
#if defined(__SSE2__)
  return nextMarkedCompared(set, s, i);
#else
  return nextMarkedByTable(set, s, i);
#endif
}

inline size_t nextMarked(const MarkSet& set, std::string_view s, size_t i) {
  return nextMarked(set, s, i, haveByteShuffle());
}

// nextMarked for the set `stops`, noting on the way, in order, each
// position before the stop whose byte `also` holds (noted(q)): one pass over
// the bytes for two sets, the second of which does not end the scan.
template <typename Noted>
inline size_t nextMarkedNoting(const MarkSet& stops, const MarkSet& also, std::string_view s, size_t i,
                               [[maybe_unused]] bool shuffle, Noted&& noted) {
#if defined(TESSEL_BYTE_SHUFFLE)
  if (shuffle && stops.ascii && also.ascii) return nextMarkedNotingShuffled(stops, also, s, i, noted);
#endif
#if defined(__SSE2__)
  return nextMarkedNotingCompared(stops, also, s, i, noted);
#else
  return nextMarkedNotingByTable(stops, also, s, i, noted);
#endif
}
