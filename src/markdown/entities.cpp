// Character references: bytes with "&name;", "&#123;" or "&#x7B;" in, UTF-8
// out, by two decoders. Link destinations are decoded the way an HTML parser
// decodes text content: named references come from the generated table of
// the HTML standard's names (entities_table.inc, sorted by name); the
// longest name that the input starts with wins, so "&notin" (no ';') is
// "not" followed by "in". The search walks the sorted table one input byte
// at a time, narrowing a range of names that share the bytes seen so far,
// and stops after the longest name (32 bytes): bounded work at each "&",
// however the input repeats. An info word is decoded more strictly: only
// complete references with their ';' count, beside backslash escapes.
#include "markdown/entities.h"

#include <algorithm>
#include <cstring>

#include "markdown/ascii.h"
#include "markdown/limits.h"

namespace {

struct NamedRef {
  std::string_view name;  // without '&'; with ';' when the name has one
  std::string_view utf8;
};

constexpr NamedRef namedRefs[] = {
#include "markdown/entities_table.inc"
};

constexpr bool nameLess(const NamedRef& a, const NamedRef& b) { return a.name < b.name; }
static_assert(std::is_sorted(std::begin(namedRefs), std::end(namedRefs), nameLess),
              "entities_table.inc must be sorted by name");

constexpr size_t longestName() {
  size_t longest = 0;
  for (const NamedRef& r : namedRefs) longest = std::max(longest, r.name.size());
  return longest;
}
constexpr size_t maxNameLength = longestName();

// Code points for the references &#x80; to &#x9F;: the characters that
// Windows-1252 puts at those bytes. The five bytes it leaves unassigned
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) keep their own value.
constexpr uint32_t c1Replacements[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

void appendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether in[i] is "x" or "X", which makes a numeric reference hexadecimal.
bool hexMarkAt(std::string_view in, size_t i) { return i < in.size() && lowerAscii(in[i]) == 'x'; }

// The digits of a numeric reference from in[i] on, at most maxDigits of
// them: where they end, with their value in `value`, clamped at pastUnicode
// (limits.h) so that any number of digits is safe.
size_t readDigits(std::string_view in, size_t i, bool hex, size_t maxDigits, uint64_t& value) {
  const unsigned base = hex ? 16 : 10;
  const size_t from = i;
  value = 0;
  for (; i < in.size() && i - from < maxDigits; ++i) {
    const unsigned char b = static_cast<unsigned char>(in[i]);
    if (!(hex ? isHexDigit(b) : isDigit(b))) break;
    value = value < pastUnicode ? value * base + hexDigitValue(b) : pastUnicode;
  }
  return i;
}

// A numeric reference at in[at] == '&', in[at + 1] == '#'. Digits are taken
// as far as they go and an ending ';' is optional. Returns the bytes
// consumed, or 0 when no digit follows ("&#", "&#x" stay as written).
size_t decodeNumeric(std::string_view in, size_t at, std::string& out) {
  const bool hex = hexMarkAt(in, at + 2);
  const size_t digits = at + (hex ? 3 : 2);
  uint64_t value;
  size_t i = readDigits(in, digits, hex, std::string_view::npos, value);
  if (i == digits) return 0;
  if (i < in.size() && in[i] == ';') ++i;
  appendNumericRef(value, out);
  return i - at;
}

// A named reference at in[at] == '&': the longest table name that the bytes
// after it start with. Returns the bytes consumed, or 0 when none matches.
size_t decodeNamed(std::string_view in, size_t at, std::string& out) {
  // Every name begins with a letter; most "&" that name nothing stop here.
  if (at + 1 >= in.size()) return 0;
  if (!isLetter(in[at + 1])) return 0;
  const NamedRef* lo = std::begin(namedRefs);
  const NamedRef* hi = std::end(namedRefs);
  const NamedRef* best = nullptr;
  // Invariant: [lo, hi) holds exactly the names that begin with the k - 1
  // bytes after '&'; names of length k - 1 sort first among them.
  for (size_t k = 1; k <= maxNameLength && at + k < in.size(); ++k) {
    const unsigned char b = static_cast<unsigned char>(in[at + k]);
    auto byteAt = [k](const NamedRef& r) {
      return r.name.size() < k ? -1 : static_cast<int>(static_cast<unsigned char>(r.name[k - 1]));
    };
    lo = std::partition_point(lo, hi, [&](const NamedRef& r) { return byteAt(r) < b; });
    hi = std::partition_point(lo, hi, [&](const NamedRef& r) { return byteAt(r) == b; });
    if (lo == hi) break;
    if (lo->name.size() == k) best = lo;
    if (b == ';') break;  // a name never goes on after its ';'
  }
  if (best == nullptr) return 0;
  out.append(best->utf8);
  return 1 + best->name.size();
}

// A reference of an info word at in[at] == '&': "&#x" and 1 to 8 hex digits,
// "&#" and 1 to 8 digits, or "&", a letter and 1 to 31 letters or digits
// naming a reference, each followed by ';'. Appends its character and
// returns the bytes consumed, or 0.
size_t decodeInfoRef(std::string_view in, size_t at, std::string& out) {
  const size_t j = at + 1;
  if (j < in.size() && in[j] == '#') {
    const bool hex = hexMarkAt(in, j + 1);
    const size_t digits = j + (hex ? 2 : 1);
    uint64_t value;
    const size_t end = readDigits(in, digits, hex, infoRefMaxDigits, value);
    if (end == digits || end >= in.size() || in[end] != ';') return 0;
    appendNumericRef(value, out);
    return end + 1 - at;
  }
  if (j >= in.size() || !isLetter(in[j])) return 0;
  size_t k = j + 1;
  while (k < in.size() && k - j < infoRefMaxName && isAlnum(in[k])) ++k;
  if (k - j < 2 || k >= in.size() || in[k] != ';') return 0;
  const std::string_view decoded = lookupNamedRef(in.substr(j, k + 1 - j));
  if (decoded.empty()) return 0;
  out.append(decoded);
  return k + 1 - at;
}

}  // namespace

std::string decodeInfoWord(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] == '\\' && i + 1 < in.size() && isPunctuation(in[i + 1])) {
      out.push_back(in[i + 1]);
      i += 2;
    } else if (size_t used = in[i] == '&' ? decodeInfoRef(in, i, out) : 0) {
      i += used;
    } else {
      out.push_back(in[i++]);
    }
  }
  return out;
}

std::string_view lookupNamedRef(std::string_view name) {
  const NamedRef* it = std::lower_bound(std::begin(namedRefs), std::end(namedRefs), name,
                                        [](const NamedRef& r, std::string_view n) { return r.name < n; });
  if (it == std::end(namedRefs) || it->name != name) return {};
  return it->utf8;
}

void appendNumericRef(uint64_t value, std::string& out) {
  uint32_t cp;
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    cp = 0xFFFD;
  else if (value >= 0x80 && value <= 0x9F)
    cp = c1Replacements[value - 0x80];
  else
    cp = static_cast<uint32_t>(value);
  appendUtf8(cp, out);
}

void decodeCharRefs(std::string_view in, std::string& out) {
  out.reserve(out.size() + in.size());
  size_t copied = 0;  // in[copied, pos) is still to be copied unchanged
  size_t pos = 0;
  while (pos < in.size()) {
    const void* amp = std::memchr(in.data() + pos, '&', in.size() - pos);
    if (amp == nullptr) break;
    pos = static_cast<size_t>(static_cast<const char*>(amp) - in.data());
    out.append(in.data() + copied, pos - copied);
    size_t used = pos + 1 < in.size() && in[pos + 1] == '#' ? decodeNumeric(in, pos, out) : decodeNamed(in, pos, out);
    if (used == 0) {
      // Names nothing: the "&" stays, and the bytes after it are read as
      // ordinary text (a later "&" among them may still start a reference).
      out.push_back('&');
      used = 1;
    }
    pos += used;
    copied = pos;
  }
  out.append(in.data() + copied, in.size() - copied);
}
