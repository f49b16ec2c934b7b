// Smart punctuation: one raw text run in, its bytes appended to the output
// escaped as HTML text (& < > and the double quote) and with typographic
// entities: curly quotes and apostrophes, dashes, ellipses, (c) (r) (tm) and
// fractions. A 256-entry table marks the bytes at which a rule (or an
// escape) may start; the bytes up to the next one that changes anything are
// appended in one call. A run that comes with the list of its triggers (the
// inline scan notes them) is written visiting those alone. Each rule looks at the byte before its trigger and
// the bytes after it, within the run only; the two quote states carry from
// run to run through the conversion. Escaping as the pass goes is the same
// as punctuating the escaped run: each of the four escaped bytes and its
// escape both count as punctuation to the rules, and no rule matches across
// one.
#include "markdown/smart.h"

#include "markdown/ascii.h"

namespace {

// The context class of the byte on either side of a quote. The edge of the
// run and a NUL byte are both None.
enum class Context : uint8_t { None, Space, Punct, Other };

constexpr Context contextOf(unsigned char b) {
  if (b == 0) return Context::None;
  if (isWhitespace(b)) return Context::Space;
  if (isPunctuation(b)) return Context::Punct;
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

enum class Cell : uint8_t { Open, Close, Toggle };

// Rows: the byte before the quote; columns: the byte after it.
constexpr Cell quoteCells[4][4] = {
    //            None          Space         Punct         Other
    /* None  */ {Cell::Toggle, Cell::Close, Cell::Close, Cell::Open},
    /* Space */ {Cell::Open, Cell::Toggle, Cell::Open, Cell::Open},
    /* Punct */ {Cell::Close, Cell::Close, Cell::Toggle, Cell::Open},
    /* Other */ {Cell::Close, Cell::Close, Cell::Close, Cell::Close},
};

void writeQuote(unsigned char before, unsigned char after, SmartState& state, bool isDouble, std::string& out) {
  bool& open = isDouble ? state.doubleOpen : state.singleOpen;
  bool& settled = isDouble ? state.doubleSettled : state.singleSettled;
  switch (quoteCells[static_cast<int>(contextOf(before))][static_cast<int>(contextOf(after))]) {
    case Cell::Open: open = settled = true; break;
    case Cell::Close: open = false, settled = true; break;
    case Cell::Toggle:
      open = !open;
      if (!settled) state.unsettledQuotes.push_back(out.size() * 2 + isDouble);
      break;
  }
  if (isDouble)
    out.append(open ? "&ldquo;" : "&rdquo;");
  else
    out.append(open ? "&lsquo;" : "&rsquo;");
}

// "'" followed by s, t, m or d, or by re, ll or ve, ending the run or before a
// word boundary: an apostrophe in a contraction or possessive.
bool isContraction(std::string_view s, size_t i) {
  const unsigned char a = lowerAscii(byteAt(s, i + 1));
  if ((a == 's' || a == 't' || a == 'm' || a == 'd') && (i + 2 >= s.size() || isWordBoundary(byteAt(s, i + 2))))
    return true;
  if (i + 2 >= s.size()) return false;
  const unsigned char b = lowerAscii(byteAt(s, i + 2));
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
// when no rule applies and the byte stays as it is.
size_t applyRule(std::string_view s, size_t i, SmartState& state, Output& o) {
  const unsigned char b = byteAt(s, i);
  switch (b) {
    case '"': writeQuote(byteBefore(s, i), byteAt(s, i + 1), state, true, o.at(i)); return 1;
    case '<': o.at(i).append("&lt;"); return 1;
    case '>': o.at(i).append("&gt;"); return 1;
    case '&': o.at(i).append("&amp;"); return 1;
    case '\'':
      if (byteAt(s, i + 1) == '\'') {
        writeQuote(byteBefore(s, i), byteAt(s, i + 2), state, true, o.at(i));
        return 2;
      }
      if (isContraction(s, i)) {
        o.at(i).append("&rsquo;");
        return 1;
      }
      writeQuote(byteBefore(s, i), byteAt(s, i + 1), state, false, o.at(i));
      return 1;
    case '`':
      if (byteAt(s, i + 1) == '`') {
        writeQuote(byteBefore(s, i), byteAt(s, i + 2), state, true, o.at(i));
        return 2;
      }
      break;
    case '(': {
      const unsigned char a = lowerAscii(byteAt(s, i + 1));
      if ((a == 'c' || a == 'r') && byteAt(s, i + 2) == ')') {
        o.at(i).append(a == 'c' ? "&copy;" : "&reg;");
        return 3;
      }
      if (a == 't' && lowerAscii(byteAt(s, i + 2)) == 'm' && byteAt(s, i + 3) == ')') {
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

// Whether no rule can apply at the trigger s[i], by the byte next to it:
// the commonest triggers of prose (a full stop, a hyphen, a parenthesis, a
// digit inside a number) are passed over without a call.
bool changesNothing(std::string_view s, size_t i) {
  const unsigned char b = byteAt(s, i);
  switch (b) {
    case '.': {
      const unsigned char next = byteAt(s, i + 1);
      return next != '.' && next != ' ';
    }
    case '-': return byteAt(s, i + 1) != '-';
    case '(': {
      const unsigned char next = lowerAscii(byteAt(s, i + 1));
      return next != 'c' && next != 'r' && next != 't';
    }
    default:
      if (isDigit(b)) {  // a fraction starts after a word boundary other than "/"
        const unsigned char prev = byteBefore(s, i);
        return !isWordBoundary(prev) || prev == '/';
      }
      return false;
  }
}

// The trigger at i: its rule applied, or passed over. Where the run goes
// on after it.
size_t passTrigger(std::string_view run, size_t i, SmartState& state, Output& o) {
  if (changesNothing(run, i)) return i + 1;
  const size_t used = applyRule(run, i, state, o);
  if (used == 0) return i + 1;
  o.pending = i + used;
  return i + used;
}

}  // namespace

size_t smartEscapeListed(std::string_view run, size_t from, size_t to, const uint32_t*& listed,
                         const uint32_t* listedEnd, SmartState& state, std::string& out) {
  Output o{out, run, from};
  size_t i = from;
  // The triggers not listed change nothing, so visiting only the listed
  // ones writes what the search for every trigger writes.
  for (; listed != listedEnd && *listed < to; ++listed) {
    if (*listed < i) continue;  // inside a rule's replacement
    i = passTrigger(run, *listed, state, o);
  }
  if (i < to) i = to;
  o.at(i);
  return i;
}

size_t smartEscapePart(std::string_view run, size_t from, size_t to, SmartState& state, std::string& out) {
  Output o{out, run, from};
  const std::string_view triggersBefore = run.substr(0, to);  // rules still read the whole run
  size_t i = from;
  while ((i = nextMarked(smartTriggers, triggersBefore, i)) < to) i = passTrigger(run, i, state, o);
  o.at(i);
  return i;
}

void settleSmartPart(const SmartState& before, SmartState& after, std::string& out) {
  const bool flipDouble = before.doubleOpen, flipSingle = before.singleOpen;  // the part assumed both closed
  // "&ldquo;" and "&rdquo;" (and the single ones) differ in their second byte.
  for (uint64_t noted : after.unsettledQuotes)
    if (noted & 1 ? flipDouble : flipSingle) {
      char& side = out[noted / 2 + 1];
      side = side == 'l' ? 'r' : 'l';
    }
  if (!after.doubleSettled) after.doubleOpen ^= flipDouble;
  if (!after.singleSettled) after.singleOpen ^= flipSingle;
  after.doubleSettled = after.singleSettled = true;
  after.unsettledQuotes.clear();
}

void smartEscape(std::string_view run, SmartState& state, std::string& out) {
  smartEscapePart(run, 0, run.size(), state, out);
}
