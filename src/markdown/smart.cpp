// Smart punctuation: one escaped text run in (straight double quotes arrive
// as "&quot;", and "<" ">" never occur), typographic entities appended to the
// output: curly quotes and apostrophes, dashes, ellipses, (c) (r) (tm) and
// fractions. A 256-entry table marks the bytes at which a rule may start;
// the bytes up to the next rule that changes anything are appended in one
// call. Each rule looks at the byte before its trigger and the bytes after
// it, within the run only; the two quote states carry from run to run
// through the conversion.
// The writer takes the same pass over the raw run, escaping as it goes
// (smartEscape): each of the four escaped bytes and its escape both count
// as punctuation to the rules, and no rule matches across one, so reading
// the raw bytes decides every rule as reading the escaped ones would.
#include <array>

#include "markdown/bytescan.h"
#include "markdown/tree.h"

namespace {

constexpr ByteTable makeTriggers(bool escaping) {
  ByteTable t{};
  for (unsigned char b : std::string_view("&'(-.`")) t[b] = true;
  for (unsigned char b = '1'; b <= '9'; ++b) t[b] = true;
  if (escaping) t['<'] = t['>'] = t['"'] = true;
  return t;
}
// Indexed by "escaping", then by the byte.
constexpr ByteTable isTrigger[2] = {makeTriggers(false), makeTriggers(true)};

// The context class of the byte on either side of a quote. The edge of the
// run and a NUL byte are both None.
enum class Context : uint8_t { None, Space, Punct, Other };

constexpr Context contextOf(unsigned char b) {
  if (b == 0) return Context::None;
  if (b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '\f' || b == '\v') return Context::Space;
  if ((b >= 0x21 && b <= 0x2F) || (b >= 0x3A && b <= 0x40) || (b >= 0x5B && b <= 0x60) || (b >= 0x7B && b <= 0x7E))
    return Context::Punct;
  return Context::Other;
}

// The byte at i, or NUL (class None) past the end of the run.
unsigned char byteAt(std::string_view s, size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; }
// The byte before i, or NUL (class None) at the start of the run.
unsigned char byteBefore(std::string_view s, size_t i) { return i > 0 ? static_cast<unsigned char>(s[i - 1]) : 0; }

// Whether the bytes right after i are `bytes` (a short literal): a few byte
// tests where a compare would first cut a substring.
bool followedBy(std::string_view s, size_t i, std::string_view bytes) {
  if (s.size() - i - 1 < bytes.size()) return false;
  for (size_t k = 0; k < bytes.size(); ++k)
    if (s[i + 1 + k] != bytes[k]) return false;
  return true;
}

bool isWordBoundary(unsigned char b) { return contextOf(b) != Context::Other; }
bool isDigit(unsigned char b) { return b >= '0' && b <= '9'; }
unsigned char lower(unsigned char b) { return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + 32) : b; }

enum class Cell : uint8_t { Open, Close, Toggle };

// Rows: the byte before the quote; columns: the byte after it.
constexpr Cell quoteCells[4][4] = {
    //            None          Space         Punct         Other
    /* None  */ {Cell::Toggle, Cell::Close, Cell::Close, Cell::Open},
    /* Space */ {Cell::Open, Cell::Toggle, Cell::Open, Cell::Open},
    /* Punct */ {Cell::Close, Cell::Close, Cell::Toggle, Cell::Open},
    /* Other */ {Cell::Close, Cell::Close, Cell::Close, Cell::Close},
};

void writeQuote(unsigned char before, unsigned char after, bool& open, bool isDouble, std::string& out) {
  switch (quoteCells[static_cast<int>(contextOf(before))][static_cast<int>(contextOf(after))]) {
    case Cell::Open: open = true; break;
    case Cell::Close: open = false; break;
    case Cell::Toggle: open = !open; break;
  }
  if (isDouble)
    out.append(open ? "&ldquo;" : "&rdquo;");
  else
    out.append(open ? "&lsquo;" : "&rsquo;");
}

// "'" followed by s, t, m or d, or by re, ll or ve, ending the run or before a
// word boundary: an apostrophe in a contraction or possessive.
bool isContraction(std::string_view s, size_t i) {
  const unsigned char a = lower(byteAt(s, i + 1));
  if ((a == 's' || a == 't' || a == 'm' || a == 'd') && (i + 2 >= s.size() || isWordBoundary(byteAt(s, i + 2))))
    return true;
  if (i + 2 >= s.size()) return false;
  const unsigned char b = lower(byteAt(s, i + 2));
  const bool pair = (a == 'r' && b == 'e') || (a == 'l' && b == 'l') || (a == 'v' && b == 'e');
  return pair && (i + 3 >= s.size() || isWordBoundary(byteAt(s, i + 3)));
}

// The output of one run: the bytes of the run from `pending` on that are not
// written yet. Bytes that no rule changes are written a stretch at a time;
// at(i) writes the stretch up to i, where a rule's replacement goes.
struct Output {
  std::string& out;
  std::string_view run;
  size_t pending = 0;
  std::string& at(size_t i) {
    out.append(run.data() + pending, i - pending);
    pending = i;
    return out;
  }
};

// A fraction starting at the digit s[i]: numerator digits, then "/" or the
// fraction slash, then denominator digits, standing alone between word
// boundaries that are not "/". Returns the bytes consumed, or 0.
size_t writeFraction(std::string_view s, size_t i, Output& o) {
  const unsigned char prev = byteBefore(s, i);
  if (!isWordBoundary(prev) || prev == '/') return 0;
  if (s.size() - i < 3) return 0;
  size_t numEnd = i;
  while (numEnd < s.size() && isDigit(byteAt(s, numEnd))) ++numEnd;
  size_t denStart;
  if (s.compare(numEnd, 3, "\xE2\x81\x84") == 0 && numEnd + 3 < s.size())
    denStart = numEnd + 3;
  else if (byteAt(s, numEnd) == '/' && numEnd + 1 < s.size())
    denStart = numEnd + 1;
  else
    return 0;
  size_t denEnd = denStart;
  while (denEnd < s.size() && isDigit(byteAt(s, denEnd))) ++denEnd;
  if (denEnd == denStart) return 0;
  if (denEnd < s.size() && (!isWordBoundary(byteAt(s, denEnd)) || byteAt(s, denEnd) == '/')) return 0;
  std::string& out = o.at(i);
  out.append("<sup>");
  out.append(s.substr(i, numEnd - i));
  out.append("</sup>&frasl;<sub>");
  out.append(s.substr(denStart, denEnd - denStart));
  out.append("</sub>");
  return denEnd - i;
}

// Applies the rule of the trigger s[i]: returns the bytes it consumed, or 0
// when no rule applies and the byte stays as it is. With `escaping`, s is the
// raw run and the escaped bytes are escaped here.
template <bool escaping>
size_t applyRule(std::string_view s, size_t i, SmartState& state, Output& o) {
  const unsigned char b = byteAt(s, i);
  switch (b) {
    case '"':  // only with escaping
      writeQuote(byteBefore(s, i), byteAt(s, i + 1), state.doubleOpen, true, o.at(i));
      return 1;
    case '<':  // only with escaping
      o.at(i).append("&lt;");
      return 1;
    case '>':  // only with escaping
      o.at(i).append("&gt;");
      return 1;
    case '&':
      if (escaping) {
        o.at(i).append("&amp;");
        return 1;
      }
      if (followedBy(s, i, "quot;")) {
        writeQuote(byteBefore(s, i), byteAt(s, i + 6), state.doubleOpen, true, o.at(i));
        return 6;
      }
      break;
    case '\'':
      if (byteAt(s, i + 1) == '\'') {
        writeQuote(byteBefore(s, i), byteAt(s, i + 2), state.doubleOpen, true, o.at(i));
        return 2;
      }
      if (isContraction(s, i)) {
        o.at(i).append("&rsquo;");
        return 1;
      }
      writeQuote(byteBefore(s, i), byteAt(s, i + 1), state.singleOpen, false, o.at(i));
      return 1;
    case '`':
      if (byteAt(s, i + 1) == '`') {
        writeQuote(byteBefore(s, i), byteAt(s, i + 2), state.doubleOpen, true, o.at(i));
        return 2;
      }
      break;
    case '(': {
      const unsigned char a = lower(byteAt(s, i + 1));
      if ((a == 'c' || a == 'r') && byteAt(s, i + 2) == ')') {
        o.at(i).append(a == 'c' ? "&copy;" : "&reg;");
        return 3;
      }
      if (a == 't' && lower(byteAt(s, i + 2)) == 'm' && byteAt(s, i + 3) == ')') {
        o.at(i).append("&trade;");
        return 4;
      }
      break;
    }
    case '-':
      if (byteAt(s, i + 1) == '-') {
        if (byteAt(s, i + 2) == '-') {
          o.at(i).append("&mdash;");
          return 3;
        }
        o.at(i).append("&ndash;");
        return 2;
      }
      break;
    case '.':
      if (followedBy(s, i, "..")) {
        o.at(i).append("&hellip;");
        return 3;
      }
      if (followedBy(s, i, " . .")) {
        o.at(i).append("&hellip;");
        return 5;
      }
      break;
    default:  // '1' to '9'
      if (size_t used = writeFraction(s, i, o)) return used;
      break;
  }
  return 0;
}

template <bool escaping>
void punctuate(std::string_view run, SmartState& state, std::string& out) {
  const ByteTable& trigger = isTrigger[escaping];
  Output o{out, run};
  for (size_t i = 0; (i = nextMarked(trigger, run, i)) < run.size();) {
    if (const size_t used = applyRule<escaping>(run, i, state, o)) {
      i += used;
      o.pending = i;
    } else {
      ++i;
    }
  }
  o.at(run.size());
}

}  // namespace

void smartPunctuate(std::string_view escapedRun, SmartState& state, std::string& out) {
  punctuate<false>(escapedRun, state, out);
}

void smartEscape(std::string_view run, SmartState& state, std::string& out) { punctuate<true>(run, state, out); }
