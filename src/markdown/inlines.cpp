// The inline parse: the raw text of one paragraph, heading or table cell in,
// its inline elements out (text runs, emphasis, strong emphasis,
// strikethrough, code spans, hard breaks, and the links and raw HTML of
// links.cpp). One pass walks the bytes, skipping to the next trigger byte
// through a table; there a construct is tried, and the bytes between two
// matches become a text run of their own: a view of the text, never a copy.
// (Spaces before a line end and URL schemes are met at the line feed and the
// colon, as spaces and letters are too common to try each one.) Searches
// that a construct would repeat from every start position (the emphasis
// closing search, the code-span closer, bracket matching) read the text
// directly while a budget of a few times its length lasts, then are answered
// from tables built once for the whole text, which nested levels share, and
// from memos per start position, so the work per byte is bounded at each of
// the 16 levels.
#include <algorithm>
#include <array>

#include "markdown/bytescan.h"
#include "markdown/inlines.h"

namespace {


// Bytes at which a construct may start.
constexpr ByteTable triggerBytes = [] {
  ByteTable t{};
  for (unsigned char b : std::string_view("*_~`\n\\&<[!^:")) t[b] = true;
  return t;
}();

constexpr bool isEscapable(unsigned char b) {
  return std::string_view("\\`*_{}[]()#+-.!:|&<>~").find(static_cast<char>(b)) != std::string_view::npos;
}

// Writes the elements complete so far, which nothing later changes.
void writeAndClear(std::vector<Inline>& out, Conversion& c) {
  writeInlines(out, c);
  out.clear();
}

// Hands the children lists of a written element, and of its children, back
// to the spares.
void recycleLists(Inline& el, Conversion& c) {
  if (el.children.capacity() == 0) return;
  for (Inline& child : el.children) recycleLists(child, c);  // as deep as the 16 levels
  el.children.clear();
  c.spareLists.push_back(std::move(el.children));
}

void pushRun(std::string_view bytes, std::vector<Inline>& out) {
  if (bytes.empty()) return;
  out.emplace_back().text = bytes;
}

void scanText(LevelText& t, std::vector<Inline>& out);

// A text run of the level: kept, or written at once at the top level of
// parseAndWriteInlines, where nothing later changes it.
void emitRun(LevelText& t, std::string_view bytes, std::vector<Inline>& out) {
  if (!t.writeAsParsed) pushRun(bytes, out);
  else if (!bytes.empty()) smartEscape(bytes, t.c->smart, t.c->out);  // as writeInlines writes a run
}

// ---- emphasis, strong emphasis, strikethrough ------------------------------

constexpr int markerIndex(char c) { return c == '*' ? 0 : c == '_' ? 1 : 2; }


// The next event of the closing search for marker c at or after p. Searches
// start after an opener, never at the first byte of a level's text, so the
// byte before an event always belongs to the level.
Pos nextEvent(LevelText& t, char c, Pos p) {
  SharedTables& sh = *t.shared;
  const std::string_view s = sh.text;
  auto counts = [&](Pos q) { return (s[q] == c || s[q] == '`' || s[q] == '[') && !(q > 0 && s[q - 1] == '\\'); };
  if (Pos at; scanDirect(sh, t.offset + p, t.offset + t.n, counts, at)) return at - t.offset;
  std::vector<Pos>& table = tablesOf(sh).emphasisEvent[markerIndex(c)];
  if (table.empty()) {
    table.assign(sh.n + 1, sh.n);
    for (Pos q = sh.n; q-- > 0;) table[q] = counts(q) ? q : table[q + 1];
  }
  return forwardIn(t, table, p);
}

Pos nextNonSpaceOrLineFeed(LevelText& t, Pos p) {
  SharedTables& sh = *t.shared;
  auto other = [&](Pos q) { return sh.text[q] != ' ' && sh.text[q] != '\n'; };
  if (Pos at; scanDirect(sh, t.offset + p, t.offset + t.n, other, at)) return at - t.offset;
  std::vector<Pos>& table = tablesOf(sh).nextNonSpaceOrLineFeed;
  if (table.empty()) {
    table.assign(sh.n + 1, sh.n);
    for (Pos q = sh.n; q-- > 0;) table[q] = other(q) ? q : table[q + 1];
  }
  return forwardIn(t, table, p);
}

// One step of the closing search at an event: either a final answer (a
// candidate position, n for none) or the position where scanning resumes.
struct SearchStep {
  bool final;
  Pos at;
};

SearchStep searchStep(LevelText& t, char c, Pos j) {
  const std::string_view s = t.text;
  const Pos n = t.n;
  if (s[j] == c) return {true, j};
  if (s[j] == '`') {
    // The stretch up to the next backtick is passed over; without one, the
    // first marker after this backtick is the candidate.
    Pos k = nextByte(t, '`', j + 1);
    if (k == n) return {true, nextByte(t, c, j + 1)};
    return {false, k + 1};
  }
  // '[': pass over to the next ']', noting the first marker inside.
  Pos k = nextByte(t, ']', j + 1);
  Pos noted = nextByte(t, c, j + 1);
  if (k == n) return {true, noted};
  if (noted > k) noted = n;
  Pos q = nextNonSpaceOrLineFeed(t, k + 1);
  if (q == n) return {true, noted};
  if (s[q] != '(' && s[q] != '[') {
    if (noted != n) return {true, noted};
    return {false, q};
  }
  // Passed over up to the next occurrence of that same byte, not its partner.
  Pos r = nextByte(t, s[q], q + 1);
  if (noted == n) {
    Pos met = nextByte(t, c, q + 1);
    if (met < r) return {true, met};
  }
  if (r == n) return {true, noted};
  return {false, r + 1};
}

// The first candidate of the closing search that starts at `from`, n if none.
Pos closingCandidate(LevelText& t, char c, Pos from) {
  const int k = markerIndex(c);
  const Pos n = t.n;
  const bool record = t.walked[k] > n;
  std::vector<Pos>* memo = record ? &memosOf(t).emphasis[k].candidate : nullptr;
  if (record && memo->empty()) memo->assign(n, kUnknown);
  Pos j = nextEvent(t, c, from);
  std::vector<Pos> path;  // events whose answer is the one found at the end
  Pos answer = n;
  while (j != n) {
    if (record && (*memo)[j] != kUnknown) {
      answer = (*memo)[j];
      break;
    }
    if (record) path.push_back(j);
    else ++t.walked[k];
    SearchStep step = searchStep(t, c, j);
    if (step.final) {
      answer = step.at;
      break;
    }
    j = nextEvent(t, c, step.at);
  }
  for (Pos p : path) (*memo)[p] = answer;
  return answer;
}

// The first candidate from `from` on that is followed by the marker, passing
// over single ones; n if none.
Pos doubledCandidate(LevelText& t, char c, Pos from) {
  const int k = markerIndex(c);
  const Pos n = t.n;
  const bool record = t.walkedDoubled[k] > n;
  std::vector<Pos>* memo = record ? &memosOf(t).emphasis[k].doubled : nullptr;
  if (record && memo->empty()) memo->assign(n, kUnknown);
  std::vector<Pos> path;
  Pos p = closingCandidate(t, c, from);
  Pos answer = n;
  while (p != n) {
    if (record && (*memo)[p] != kUnknown) {
      answer = (*memo)[p];
      break;
    }
    if (record) path.push_back(p);
    else ++t.walkedDoubled[k];
    if (p + 1 < n && t.text[p + 1] == c) {
      answer = p;
      break;
    }
    p = closingCandidate(t, c, p + 1);
  }
  for (Pos q : path) (*memo)[q] = answer;
  return answer;
}

// Length of the run of marker c starting at i; remembered so that a long run
// tried one byte at a time is measured once.
Pos markerRun(LevelText& t, Pos i) {
  const char c = t.text[i];
  if (i > t.markerRunFrom && i < t.markerRunEnd && t.text[t.markerRunFrom] == c) return t.markerRunEnd - i;
  Pos e = i;
  while (e < t.n && t.text[e] == c) ++e;
  t.markerRunFrom = i;
  t.markerRunEnd = e;
  return e - i;
}

Match tryEmphasis(LevelText& t, Pos i, Inline& el) {
  const std::string_view s = t.text;
  const Pos n = t.n;
  const char c = s[i];
  const Pos count = markerRun(t, i);
  if (count > 3 || i + count >= n || isWhitespace(s[i + count])) return {};
  if (c == '~' && count != 2) return {};
  const Pos from = i + count;
  Pos close = n;
  if (count == 1) {
    Pos p = closingCandidate(t, c, from);
    if (p == n || isWhitespace(s[p - 1])) return {};
    if (p + 1 < n && (s[p + 1] == c || !(isWhitespace(s[p + 1]) || isPunctuation(s[p + 1])))) return {};
    close = p;
    el.kind = InlineKind::Emphasis;
  } else if (count == 2) {
    Pos p = doubledCandidate(t, c, from);
    if (p == n || isWhitespace(s[p - 1])) return {};
    close = p;
    el.kind = c == '~' ? InlineKind::Strike : InlineKind::Strong;
  } else {
    Pos p = closingCandidate(t, c, from);
    if (p == n || isWhitespace(s[p - 1]) || p + 2 >= n || s[p + 1] != c || s[p + 2] != c) return {};
    close = p;
    el.kind = InlineKind::StrongEmphasis;
  }
  parseNested(s.substr(from, close - from), t, el.children);
  return {close + count - i, true};
}

// ---- code spans --------------------------------------------------------------

void buildTickRuns(LevelText& t, LevelMemos& m) {
  const std::string_view s = t.text;
  for (Pos p = 0; p < t.n;) {
    const size_t tick = s.find('`', p);
    if (tick == std::string_view::npos) break;
    p = static_cast<Pos>(tick);
    Pos e = p;
    while (e < t.n && s[e] == '`') ++e;
    m.tickStart.push_back(p);
    m.tickEnd.push_back(e);
    p = e;
  }
  m.tickLongestFrom.assign(m.tickStart.size() + 1, 0);
  for (size_t r = m.tickStart.size(); r-- > 0;)
    m.tickLongestFrom[r] = std::max(m.tickLongestFrom[r + 1], m.tickEnd[r] - m.tickStart[r]);
}

Match tryCodeSpan(LevelText& t, Pos i, Inline& el) {
  LevelMemos& memos = memosOf(t);
  if (memos.tickStart.empty()) buildTickRuns(t, memos);
  const std::vector<Pos>& tickStart = memos.tickStart;
  const std::vector<Pos>& tickEnd = memos.tickEnd;
  // The scan only moves forward, so the run holding i is found by a cursor.
  while (tickEnd[t.tickCursor] <= i) ++t.tickCursor;
  const size_t run = t.tickCursor;
  const Pos width = tickEnd[run] - i;
  // A closer is the start of a later run at least `width` long. When no later
  // run is long enough, fail at once: the next byte tries one backtick fewer.
  if (memos.tickLongestFrom[run + 1] < width) return {};
  size_t closer = run + 1;
  while (tickEnd[closer] - tickStart[closer] < width) ++closer;
  Pos from = tickEnd[run], to = tickStart[closer];
  while (from < to && t.text[from] == ' ') ++from;
  while (to > from && t.text[to - 1] == ' ') --to;
  Match m{tickStart[closer] + width - i, false};
  if (from < to) {
    el.kind = InlineKind::Code;
    el.text = t.text.substr(from, to - from);
    m.element = true;
  }
  return m;
}

// ---- line ends, backslashes, character references --------------------------

// The line feed at i with the spaces before it, back to `from`, the start of
// the current run: the scan meets such spaces at the line feed, as spaces
// are too common to try each one.
Match tryLineEnd(LevelText& t, Pos i, Pos from, Inline& el) {
  Pos b = i;
  while (b > from && t.text[b - 1] == ' ') --b;
  if (b == i) return {};
  if (i - b == 1) return {1, false, 1};  // one space before a line end is dropped
  el.kind = InlineKind::HardBreak;
  return {i + 1 - b, true, i - b};
}

Match tryBackslash(LevelText& t, Pos i, Inline& el) {
  if (i + 1 == t.n) return {1, false};  // a final backslash is dropped
  const unsigned char next = t.text[i + 1];
  if (next == '\n') {
    el.kind = InlineKind::HardBreak;
    return {2, true};
  }
  if (!isEscapable(next)) return {};
  el.text = t.text.substr(i + 1, 1);
  return {2, true};
}

Match tryCharRef(LevelText& t, Pos i, Inline& el) {
  Pos e = i + 1;
  if (e < t.n && t.text[e] == '#') ++e;
  while (e < t.n && isAlnum(t.text[e])) ++e;
  if (e == t.n || t.text[e] != ';') return {};
  std::string_view ref = t.text.substr(i, e + 1 - i);
  el.text = ref == "&amp;" ? ref.substr(0, 1) : ref;
  return {e + 1 - i, true};
}

Match tryAt(LevelText& t, Pos i, Pos runStart, Inline& el) {
  const char b = t.text[i];
  const bool bracketNext = i + 1 < t.n && t.text[i + 1] == '[';
  switch (b) {
    case '*':
    case '_':
    case '~': return tryEmphasis(t, i, el);
    case '`': return tryCodeSpan(t, i, el);
    case '\n': return tryLineEnd(t, i, runStart, el);
    case '\\': return tryBackslash(t, i, el);
    case '&': return tryCharRef(t, i, el);
    case '<': return tryAngle(t, i, el);
    case '[': return tryLink(t, i, el);
    case '!':
    case '^': return bracketNext ? tryLink(t, i, el) : Match{};
    default: return tryBareUrl(t, i, runStart, el);  // ':'
  }
}

void scanText(LevelText& t, std::vector<Inline>& out) {
  const std::string_view s = t.text;
  Pos runStart = 0, i = 0;
  Inline el;  // filled in only by a match that yields it
  while ((i = static_cast<Pos>(nextMarked(triggerBytes, s, i))) < t.n) {
    Match m = tryAt(t, i, runStart, el);
    if (m.consumed == 0) {
      ++i;
      continue;
    }
    const Pos start = i - static_cast<Pos>(m.before);
    emitRun(t, s.substr(runStart, start - runStart), out);
    if (m.element) {
      if (t.writeAsParsed) {
        writeInline(el, *t.c);
        recycleLists(el, *t.c);
      } else {
        out.push_back(std::move(el));
      }
      el = Inline();
    }
    i = start + static_cast<Pos>(m.consumed);
    runStart = i;
  }
  std::string_view last = s.substr(runStart);
  if (!last.empty() && last.back() == '\n') last.remove_suffix(1);
  emitRun(t, last, out);
}

}  // namespace

// ---- tables shared with links.cpp -----------------------------------------

int trackedIndex(char b) {
  switch (b) {
    case '*': return 0;
    case '_': return 1;
    case '~': return 2;
    case '`': return 3;
    case ']': return 4;
    case '(': return 5;
    case '[': return 6;
    default: return 7;  // '>'
  }
}

Pos nextByte(LevelText& t, char b, Pos p) {
  SharedTables& sh = *t.shared;
  if (Pos at; scanDirect(sh, t.offset + p, t.offset + t.n, [&](Pos q) { return sh.text[q] == b; }, at))
    return at - t.offset;
  std::vector<Pos>& table = tablesOf(sh).nextOf[trackedIndex(b)];
  if (table.empty()) {
    table.assign(sh.n + 1, sh.n);
    for (Pos q = sh.n; q-- > 0;) table[q] = sh.text[q] == b ? q : table[q + 1];
  }
  return forwardIn(t, table, p);
}

Pos nextNonWhitespace(LevelText& t, Pos p) {
  SharedTables& sh = *t.shared;
  if (Pos at; scanDirect(sh, t.offset + p, t.offset + t.n, [&](Pos q) { return !isWhitespace(sh.text[q]); }, at))
    return at - t.offset;
  std::vector<Pos>& table = tablesOf(sh).nextNonWhitespace;
  if (table.empty()) {
    table.assign(sh.n + 1, sh.n);
    for (Pos q = sh.n; q-- > 0;) table[q] = isWhitespace(sh.text[q]) ? table[q + 1] : q;
  }
  return forwardIn(t, table, p);
}

Pos prevNonWhitespace(LevelText& t, Pos p) {
  SharedTables& sh = *t.shared;
  if (Pos at; scanDirectBack(sh, t.offset + p, t.offset, t.offset + t.n, [&](Pos q) { return !isWhitespace(sh.text[q]); }, at))
    return at - t.offset;
  std::vector<Pos>& table = tablesOf(sh).prevNonWhitespace;
  if (table.empty()) {
    table.assign(sh.n, sh.n);
    Pos last = sh.n;
    for (Pos q = 0; q < sh.n; ++q) {
      if (!isWhitespace(sh.text[q])) last = q;
      table[q] = last;
    }
  }
  return backwardIn(t, table, p);
}

std::string_view removeBackslashes(std::string_view s, std::unique_ptr<std::string>& held) {
  size_t i = s.find('\\');
  if (i == std::string_view::npos) return s;
  held = std::make_unique<std::string>();
  std::string& out = *held;
  out.reserve(s.size());
  out.append(s.substr(0, i));
  for (; i < s.size(); ++i) {
    if (s[i] == '\\') {
      if (++i == s.size()) break;
    }
    out.push_back(s[i]);
  }
  return out;
}

namespace {

void parseLevel(std::string_view text, Conversion& c, SharedTables& shared, std::vector<Inline>& out,
                bool writeAsParsed = false) {
  if (text.empty() || c.inlineLevel >= inlineLevelLimit) return;
  ++c.inlineLevel;
  LevelText t;
  t.writeAsParsed = writeAsParsed;
  t.text = text;
  t.n = static_cast<Pos>(text.size());
  t.offset = static_cast<Pos>(text.data() - shared.text.data());
  t.shared = &shared;
  t.c = &c;
  t.depth = c.inlineLevel;
  scanText(t, out);
  --c.inlineLevel;
}

}  // namespace

void takeSpareList(Conversion& c, std::vector<Inline>& list) {
  if (list.capacity() != 0 || c.spareLists.empty()) return;
  list = std::move(c.spareLists.back());
  c.spareLists.pop_back();
}

void parseNested(std::string_view text, LevelText& parent, std::vector<Inline>& out) {
  takeSpareList(*parent.c, out);
  parseLevel(text, *parent.c, *parent.shared, out);
}

namespace {

void parseTop(std::string_view text, Conversion& c, std::vector<Inline>& out, bool writeAsParsed) {
  if (text.size() > kLargestText) {  // offsets would not fit the tables
    if (c.inlineLevel < inlineLevelLimit) pushRun(text, out);
    if (writeAsParsed) writeAndClear(out, c);
    return;
  }
  SharedTables shared;
  shared.text = text;
  shared.n = static_cast<Pos>(text.size());
  shared.scanBudget = shared.n < 0x7FFFFF00u ? 2 * shared.n + 64 : shared.n;
  parseLevel(text, c, shared, out, writeAsParsed);
}

}  // namespace

void parseInlines(std::string_view text, Conversion& c, std::vector<Inline>& out) { parseTop(text, c, out, false); }

void parseAndWriteInlines(std::string_view text, Conversion& c, std::vector<Inline>& scratch) {
  parseTop(text, c, scratch, true);
}
