// The block parse: the whole Markdown text in, the document tree out, with
// the link reference definitions entered into Conversion::refs. Each text
// (the document, a block quote's gathered lines, a list item's lines) is read
// line by line by the twelve block rules in their fixed order; containers
// gather their lines into a new text and parse it one level deeper, up to
// nestingLimit levels (limits.h). Every search that could run to the end of
// a text (closing fences, closing tags, "-->") is answered from a table
// built once per text, so each line costs a bounded amount of work at each
// level. The parse runs
// depth-first in document order, so the tree is one array that blocks are
// appended to as they are met: a container is appended when it opens, and
// when it closes it notes where its descendants end. The tree holds
// views, not copies: into the input where a block's bytes stand unchanged
// in it, else into Conversion::texts, which receives only the leaves of the
// gathered texts (each gathered text lives only while it is parsed), so
// nesting does not multiply the memory held.
#include "markdown/blocks.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "markdown/ascii.h"
#include "markdown/entities.h"
#include "markdown/limits.h"

#if defined(__SSE2__) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TESSEL_VECTOR_FENCES 1  // AVX2, where the processor has it, asked at run time
#include <immintrin.h>
#endif

namespace {

using std::string_view;
constexpr size_t npos = string_view::npos;

// The bytes that end a run: a definition's destination and id are scanned a
// byte at a time, one lookup each.
constexpr ByteTable endsDest = byteTable(" \t\n\r");
constexpr ByteTable endsId = byteTable("]\n\r");

// ---- one text and its search tables ----------------------------------------

// The names whose tags may open a raw HTML block ("ins" and "del" never do).
constexpr string_view blockTags[] = {
    "blockquote", "div",    "dl",      "fieldset", "form",       "h1",     "h2",     "h3",
    "h4",         "h5",     "h6",      "iframe",   "math",       "noscript", "ol",   "pre",
    "p",          "script", "style",   "table",    "ul",         "address", "article", "aside",
    "canvas",     "figcaption", "figure", "footer", "header",    "hgroup", "main",   "nav",
    "output",     "progress", "section", "video",
};
constexpr size_t blockTagCount = std::size(blockTags);

int blockTagIndex(string_view name) {
  for (size_t i = 0; i < blockTagCount; ++i)
    if (blockTags[i] == name) return static_cast<int>(i);
  return -1;
}

struct Text {
  string_view s;
  Conversion* c = nullptr;
  // Whether s outlives the tree (the input, or a stretch of it); views into
  // a text that does not must be copied before they enter the tree.
  bool stable = true;
  // The last line end found: s[eolAt] is the first '\n' at or after eolFrom.
  // Headings with identifiers restart the block rules in the middle of a
  // line, so "# a {#x}# b {#y}..." would otherwise search the same line end
  // once per heading.
  size_t eolFrom = npos;
  size_t eolAt = 0;
  // The search tables, built on first use (one list per tag once built; a
  // text without raw HTML never pays for the lists, and nested texts are
  // many), or, for a stretch of a document parsed in parts, the document's,
  // built before and only read.
  TextTables own;
  const TextTables* shared = nullptr;
  // The unescaped bars of one line from barsFrom on. Headings and reference
  // definitions ending at a carriage return restart the block rules in the
  // middle of a line, and every restart tests for a table: "[a]: /x\r"
  // repeated on one line would otherwise count the bars of the rest of the
  // line each time.
  size_t barsFrom = npos;
  size_t barsEol = 0;
  std::vector<size_t> bars;
  // The delimiter row tested last, by where its line starts, for the same
  // restarts: whether it is one, its alignments, and where its line ends.
  size_t delimAt = npos;
  size_t delimEol = 0;
  bool delimValid = false;
  std::vector<Align> delimAligns;
};

size_t lineEnd(Text& t, size_t pos) {
  if (t.eolFrom != npos && pos >= t.eolFrom && pos <= t.eolAt) return t.eolAt;
  size_t at = pos;
  if (pos < t.s.size()) {
    const void* hit = std::memchr(t.s.data() + pos, '\n', t.s.size() - pos);
    at = hit ? static_cast<size_t>(static_cast<const char*>(hit) - t.s.data()) : t.s.size();
  }
  t.eolFrom = pos;
  t.eolAt = at;
  return at;
}

size_t afterLine(const Text& t, size_t eol) { return eol < t.s.size() ? eol + 1 : eol; }

bool isBlankLine(string_view s, size_t pos, size_t eol) {
  for (size_t i = pos; i < eol; ++i)
    if (s[i] != ' ' && s[i] != '\t') return false;
  return true;
}

size_t skipBlanks(string_view s, size_t i, size_t end) {
  while (i < end && s[i] == ' ') ++i;
  return i;
}

size_t skipSpacesTabs(string_view s, size_t i, size_t end) {
  while (i < end && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// Up to three blanks: the indentation most block starts allow.
size_t skipIndent(string_view s, size_t i, size_t end) {
  for (int n = 0; n < 3 && i < end && s[i] == ' '; ++n) ++i;
  return i;
}

uint64_t fenceKey(char ch, size_t count) { return (static_cast<uint64_t>(count) << 1) | (ch == '~' ? 1 : 0); }

// The run of fence bytes that starts at i, entered when it closes a fence:
// it opens its line after up to three blanks, is three bytes or more, and
// only blanks follow it.
void noteFenceRun(TextTables& t, string_view s, size_t i) {
  const char ch = s[i];
  size_t line = i;
  while (line > 0 && i - line < 3 && s[line - 1] == ' ') --line;
  if (line > 0 && s[line - 1] != '\n') return;
  size_t run = i;
  while (run < s.size() && s[run] == ch) ++run;
  if (run - i < 3) return;
  const void* lf = std::memchr(s.data() + run, '\n', s.size() - run);
  size_t eol = lf ? static_cast<size_t>(static_cast<const char*>(lf) - s.data()) : s.size();
  if (skipBlanks(s, run, eol) == eol) t.fences[fenceKey(ch, run - i)].push_back({line, eol < s.size() ? eol + 1 : eol});
}

#if defined(TESSEL_VECTOR_FENCES)
// Where the processor has AVX2 (asked at run time): one pass over the text
// marks, 32 bytes per step, the '`' and '~' that follow a line feed or a
// blank (or start the text), the only ones that can start a run that opens
// its line, and looks at those alone. Most backticks of prose (a code
// span's closing one, after a word) are passed over without a stop, and
// the text is read once for both bytes.
__attribute__((target("avx2"))) void buildFencesByVector(TextTables& t, string_view s) {
  const char* p = s.data();
  if (s[0] == '`' || s[0] == '~') noteFenceRun(t, s, 0);
  const __m256i tick = _mm256_set1_epi8('`'), tilde = _mm256_set1_epi8('~');
  const __m256i lineFeed = _mm256_set1_epi8('\n'), blank = _mm256_set1_epi8(' ');
  size_t i = 1;
  for (; i + 32 <= s.size(); i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i - 1));
    const __m256i fence = _mm256_or_si256(_mm256_cmpeq_epi8(v, tick), _mm256_cmpeq_epi8(v, tilde));
    const __m256i after = _mm256_or_si256(_mm256_cmpeq_epi8(before, lineFeed), _mm256_cmpeq_epi8(before, blank));
    for (unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(fence, after))); m != 0; m &= m - 1)
      noteFenceRun(t, s, i + static_cast<size_t>(std::countr_zero(m)));
  }
  for (; i < s.size(); ++i)
    if ((s[i] == '`' || s[i] == '~') && (s[i - 1] == '\n' || s[i - 1] == ' ')) noteFenceRun(t, s, i);
}
#endif

// Fence bytes are far rarer than lines, so the scan jumps from one '`' or
// '~' to the next and keeps those that open their line (after up to three
// blanks); only there is the line end looked for. With AVX2, one pass that
// stops only at the fence bytes after a line feed or a blank instead.
void buildFences(TextTables& t, string_view s) {
  t.fencesBuilt = true;
#if defined(TESSEL_VECTOR_FENCES)
  if (s.size() >= 64 && __builtin_cpu_supports("avx2")) return buildFencesByVector(t, s);
#endif
  for (char ch : {'`', '~'}) {
    size_t at = 0;
    while (const void* hit = at < s.size() ? std::memchr(s.data() + at, ch, s.size() - at) : nullptr) {
      const size_t i = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
      size_t run = i;
      while (run < s.size() && s[run] == ch) ++run;
      at = run;
      noteFenceRun(t, s, i);
    }
  }
}

// The first line at or after `from` that closes a fence of `count` times `ch`.
const Closer* findFenceCloser(Text& text, char ch, size_t count, size_t from) {
  if (!text.shared && !text.own.fencesBuilt) buildFences(text.own, text.s);
  const TextTables& t = text.shared ? *text.shared : text.own;
  auto it = t.fences.find(fenceKey(ch, count));
  if (it == t.fences.end()) return nullptr;
  const std::vector<Closer>& v = it->second;
  auto c = std::lower_bound(v.begin(), v.end(), from, [](const Closer& a, size_t p) { return a.at < p; });
  return c == v.end() ? nullptr : &*c;
}

// Every "</name>" of a block tag that can end a raw HTML block: only blanks
// and tabs after it up to a newline whose next line is blank (or the end of
// the text), or at least one blank or tab and then the end of the text.
void buildTags(TextTables& t, string_view s) {
  t.tagsBuilt = true;
  t.tags.resize(blockTagCount);
  size_t at = 0;
  while ((at = s.find("</", at)) != npos) {
    size_t name = at + 2;
    size_t nameEnd = name;
    while (nameEnd < s.size() && isAlnum(static_cast<unsigned char>(s[nameEnd]))) ++nameEnd;
    int tag = nameEnd < s.size() && s[nameEnd] == '>' ? blockTagIndex(s.substr(name, nameEnd - name)) : -1;
    if (tag >= 0) {
      size_t i = skipSpacesTabs(s, nameEnd + 1, s.size());
      size_t end = npos;
      if (i == s.size()) {
        if (i > nameEnd + 1) end = i;
      } else if (s[i] == '\n') {
        size_t j = skipSpacesTabs(s, i + 1, s.size());
        if (j == s.size()) end = j;
        else if (s[j] == '\n') end = j + 1;
      }
      if (end != npos) t.tags[tag].push_back({at, end});
    }
    at += 2;
  }
}

const Closer* findTagCloser(Text& text, int tag, size_t from) {
  if (!text.shared && !text.own.tagsBuilt) buildTags(text.own, text.s);
  const std::vector<Closer>& v = (text.shared ? *text.shared : text.own).tags[tag];
  auto c = std::lower_bound(v.begin(), v.end(), from, [](const Closer& a, size_t p) { return a.at < p; });
  return c == v.end() ? nullptr : &*c;
}

void buildComments(TextTables& t, string_view s) {
  t.commentsBuilt = true;
  for (size_t at = 0; (at = s.find("-->", at)) != npos; ++at) t.commentEnds.push_back(at);
}

size_t findCommentEnd(Text& text, size_t from) {
  if (!text.shared && !text.own.commentsBuilt) buildComments(text.own, text.s);
  const TextTables& t = text.shared ? *text.shared : text.own;
  auto c = std::lower_bound(t.commentEnds.begin(), t.commentEnds.end(), from);
  return c == t.commentEnds.end() ? npos : *c;
}

// ---- line shapes -------------------------------------------------------------

// 1 to 6 '#' at pos followed by a blank: the level, else 0.
int prefixHeadingLevel(string_view s, size_t pos, size_t eol) {
  size_t i = pos;
  while (i < eol && s[i] == '#') ++i;
  size_t n = i - pos;
  if (n == 0 || n > 6 || i >= eol || s[i] != ' ') return 0;
  return static_cast<int>(n);
}

bool isRule(string_view s, size_t pos, size_t eol) {
  size_t i = skipIndent(s, pos, eol);
  if (i >= eol || (s[i] != '*' && s[i] != '-' && s[i] != '_')) return false;
  char ch = s[i];
  int count = 0;
  for (; i < eol; ++i) {
    if (s[i] == ch) ++count;
    else if (s[i] != ' ') return false;
  }
  return count >= 3;
}

// Lengths of the item markers at pos, including the blank or tab after the
// marker, or 0 when there is none.
size_t bulletMarker(string_view s, size_t pos, size_t eol) {
  size_t i = skipIndent(s, pos, eol);
  if (i + 1 >= eol || (s[i] != '*' && s[i] != '+' && s[i] != '-')) return 0;
  if (s[i + 1] != ' ' && s[i + 1] != '\t') return 0;
  return i + 2 - pos;
}

size_t numberMarker(string_view s, size_t pos, size_t eol) {
  size_t i = skipIndent(s, pos, eol);
  size_t digits = i;
  while (i < eol && isDigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i == digits || i + 1 >= eol || s[i] != '.') return 0;
  if (s[i + 1] != ' ' && s[i + 1] != '\t') return 0;
  return i + 2 - pos;
}

size_t definitionMarker(string_view s, size_t pos, size_t eol) {
  if (pos + 1 >= eol || s[pos] != ':' || (s[pos + 1] != ' ' && s[pos + 1] != '\t')) return 0;
  return 2;
}

size_t quoteMarker(string_view s, size_t pos, size_t eol) {
  size_t i = skipIndent(s, pos, eol);
  if (i >= eol || s[i] != '>') return 0;
  ++i;
  if (i < eol && s[i] == ' ') ++i;
  return i - pos;
}

// An underline: '=' or '-' repeated from pos, then only blanks, then a newline.
int underlineLevel(const Text& t, size_t pos, size_t eol) {
  string_view s = t.s;
  if (eol >= s.size() || pos >= eol || (s[pos] != '=' && s[pos] != '-')) return 0;
  char ch = s[pos];
  size_t i = pos;
  while (i < eol && s[i] == ch) ++i;
  if (skipBlanks(s, i, eol) != eol) return 0;
  return ch == '=' ? 1 : 2;
}

// What a fence line needs to know about the rest of its line, computed once
// per line so that every fence run on it is judged in constant time.
struct LineShape {
  size_t trail;      // start of the trailing blanks
  size_t lastSpace;  // last whitespace byte before trail, or npos
  size_t lastBrace;  // last '}' before trail - 1, or npos
};

LineShape shapeOf(string_view s, size_t pos, size_t eol) {
  LineShape ls{eol, npos, npos};
  while (ls.trail > pos && s[ls.trail - 1] == ' ') --ls.trail;
  for (size_t i = ls.trail; i > pos; --i) {
    if (isWhitespace(static_cast<unsigned char>(s[i - 1]))) {
      ls.lastSpace = i - 1;
      break;
    }
  }
  for (size_t i = ls.trail > pos ? ls.trail - 1 : pos; i > pos; --i) {
    if (s[i - 1] == '}') {
      ls.lastBrace = i - 1;
      break;
    }
  }
  return ls;
}

// The rest of a fence line after its fence run (from q): blanks, then an info
// word (a run without whitespace, or "{...}" up to the first '}'), then only
// blanks. Sets the info word's bounds when the line qualifies.
bool fenceTail(string_view s, const LineShape& ls, size_t q, size_t& infoBegin, size_t& infoEnd) {
  size_t r = q;
  while (r < ls.trail && s[r] == ' ') ++r;
  if (r >= ls.trail) {
    infoBegin = infoEnd = r;
    return true;
  }
  if (s[r] == '{') {
    if (s[ls.trail - 1] != '}' || (ls.lastBrace != npos && ls.lastBrace > r)) return false;
    infoBegin = r + 1;
    infoEnd = ls.trail - 1;
    while (infoBegin < infoEnd && isWhitespace(static_cast<unsigned char>(s[infoBegin]))) ++infoBegin;
    while (infoEnd > infoBegin && isWhitespace(static_cast<unsigned char>(s[infoEnd - 1]))) --infoEnd;
    return true;
  }
  if (ls.lastSpace != npos && ls.lastSpace >= r) return false;
  infoBegin = r;
  infoEnd = ls.trail;
  return true;
}

struct Fence {
  size_t infoBegin = 0, infoEnd = 0;
  size_t textBegin = 0;  // the line after the opening fence
  const Closer* closer = nullptr;
};

// A complete fenced code block whose opening line starts at pos.
bool completeFence(Text& t, size_t pos, size_t eol, Fence& f) {
  string_view s = t.s;
  if (eol >= s.size()) return false;  // an opening fence on the last line opens nothing
  size_t i = skipIndent(s, pos, eol);
  if (i >= eol || (s[i] != '`' && s[i] != '~')) return false;
  char ch = s[i];
  size_t run = i;
  while (run < eol && s[run] == ch) ++run;
  if (run - i < 3) return false;
  LineShape ls = shapeOf(s, pos, eol);
  if (!fenceTail(s, ls, run, f.infoBegin, f.infoEnd)) return false;
  f.textBegin = eol + 1;
  f.closer = findFenceCloser(t, ch, run - i, eol + 1);
  return f.closer != nullptr;
}

// Where a complete fenced code block that begins anywhere on the line
// [pos, eol) ends, or npos. A fence may begin inside a longer run, so a run
// of n fence bytes stands for fences of n, n-1, ... 3 bytes, left to right.
size_t fenceInLine(Text& t, size_t pos, size_t eol) {
  string_view s = t.s;
  if (eol >= s.size()) return npos;
  const void* tick = std::memchr(s.data() + pos, '`', eol - pos);
  const void* tilde = std::memchr(s.data() + pos, '~', eol - pos);
  if (!tick && !tilde) return npos;
  LineShape ls = shapeOf(s, pos, eol);
  size_t i = pos;
  while (i < eol) {
    char ch = s[i];
    if (ch != '`' && ch != '~') {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < eol && s[i] == ch) ++i;
    size_t b, e;
    if (i - start < 3 || !fenceTail(s, ls, i, b, e)) continue;
    for (size_t count = i - start; count >= 3; --count)
      if (const Closer* c = findFenceCloser(t, ch, count, eol + 1)) return c->end;
  }
  return npos;
}

// ---- the parse -----------------------------------------------------------------

void parseText(Conversion& c, string_view text, bool stable, int level, BlockTree& tree);

// Appends a container as the next child of the one open now; the blocks
// appended until closeBlock are its descendants. Returns its index, as a
// reference into the array would not survive the next append.
size_t openBlock(BlockTree& tree, BlockKind kind) {
  Block& b = tree.blocks.emplace_back();
  b.kind = kind;
  return tree.blocks.size() - 1;
}

void closeBlock(BlockTree& tree, size_t index) { tree.blocks[index].end = tree.blocks.size(); }

// Appends a block without children. The reference is good until the next
// append.
Block& addLeaf(BlockTree& tree, BlockKind kind) {
  Block& b = tree.blocks.emplace_back();
  b.kind = kind;
  b.end = tree.blocks.size();
  return b;
}

// A text gathered from stretches of a parent text: a view as long as each
// stretch follows the one before in the parent (a one-line item, a quote of
// one line), an owned copy from the first gap on (a removed marker or
// indentation, an added newline).
struct Gathered {
  string_view view;
  std::string owned;
  bool isOwned = false;
};

void gather(Gathered& g, string_view piece) {
  if (!g.isOwned) {
    if (g.view.empty()) {
      g.view = piece;
      return;
    }
    if (piece.data() == g.view.data() + g.view.size()) {
      g.view = string_view(g.view.data(), g.view.size() + piece.size());
      return;
    }
    g.owned.assign(g.view);
    g.isOwned = true;
  }
  g.owned.append(piece);
}

size_t gatheredSize(const Gathered& g) { return g.isOwned ? g.owned.size() : g.view.size(); }

// A copy of bytes that lives as long as the conversion.
string_view keepBytes(Conversion& c, string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > keptTextChunk / 4) return c.texts.emplace_back(bytes);
  if (c.textLeft < bytes.size()) {
    c.textFree = c.textChunks.emplace_back(std::make_unique_for_overwrite<char[]>(keptTextChunk)).get();
    c.textLeft = keptTextChunk;
  }
  std::memcpy(c.textFree, bytes.data(), bytes.size());
  string_view kept(c.textFree, bytes.size());
  c.textFree += bytes.size();
  c.textLeft -= bytes.size();
  return kept;
}

// A view into t made fit for the tree.
string_view hold(const Text& t, string_view v) { return t.stable ? v : keepBytes(*t.c, v); }

// Prefix heading at pos; returns where the next block starts. A heading
// whose text comes out empty leaves nothing in the tree.
size_t parsePrefixHeading(Text& t, size_t pos, size_t eol, int level, BlockTree& tree) {
  string_view s = t.s;
  size_t begin = skipBlanks(s, pos + level, eol);
  size_t end = eol;
  size_t next = afterLine(t, eol);
  string_view id;
  string_view line = s.substr(begin, eol - begin);
  size_t open = line.find("{#");
  if (open != npos) {
    size_t close = line.find('}', open + 2);
    if (close != npos) {
      id = hold(t, line.substr(open + 2, close - open - 2));
      end = begin + open;
      while (end > begin && s[end - 1] == ' ') --end;
      next = begin + close + 1;
    }
  }
  // Closing hashes go first and trailing blanks after them, so "a #  "
  // keeps its hash.
  while (end > begin && s[end - 1] == '#') {
    size_t slashes = 0;
    while (end - 1 - slashes > begin && s[end - 2 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 1) break;
    --end;
  }
  while (end > begin && s[end - 1] == ' ') --end;
  if (end > begin) {
    Block& h = addLeaf(tree, BlockKind::Heading);
    h.level = static_cast<uint8_t>(level);
    h.text = hold(t, s.substr(begin, end - begin));
    if (!id.empty()) tree.infos.push_back({tree.blocks.size() - 1, id});
  }
  return next;
}

// Raw HTML block at pos (s[pos] == '<'); returns its end, or npos.
size_t parseRawHtml(Text& t, size_t pos, BlockTree& tree) {
  string_view s = t.s;
  size_t end = npos;
  if (s.compare(pos, 4, "<!--") == 0) {
    size_t close = findCommentEnd(t, pos + 3);
    if (close != npos) {
      size_t i = skipSpacesTabs(s, close + 3, s.size());
      if (i < s.size() && s[i] == '\n') end = i + 1;
      else if (i == s.size() && i > close + 3) end = i;
    }
  } else if (pos + 3 < s.size() && lowerAscii(s[pos + 1]) == 'h' && lowerAscii(s[pos + 2]) == 'r' &&
             (s[pos + 3] == ' ' || s[pos + 3] == '/' || s[pos + 3] == '>')) {
    size_t eol = lineEnd(t, pos);
    const void* gt = std::memchr(s.data() + pos + 3, '>', eol - pos - 3);
    if (gt) {
      size_t after = static_cast<size_t>(static_cast<const char*>(gt) - s.data()) + 1;
      size_t i = skipSpacesTabs(s, after, eol);
      if (i == eol && (eol < s.size() || i > after)) end = afterLine(t, eol);
    }
  } else {
    size_t nameEnd = pos + 1;
    while (nameEnd < s.size() && isAlnum(static_cast<unsigned char>(s[nameEnd]))) ++nameEnd;
    int tag = blockTagIndex(s.substr(pos + 1, nameEnd - pos - 1));
    if (tag >= 0) {
      if (const Closer* c = findTagCloser(t, tag, nameEnd)) end = c->end;
    }
  }
  if (end == npos) return npos;
  size_t textEnd = end;
  while (textEnd > pos && s[textEnd - 1] == '\n') --textEnd;
  addLeaf(tree, BlockKind::RawHtml).text = hold(t, s.substr(pos, textEnd - pos));
  return end;
}

size_t parseIndentedCode(Conversion& c, Text& t, size_t pos, BlockTree& tree) {
  string_view s = t.s;
  Gathered code;
  size_t pendingBlank = 0;
  size_t line = pos;
  while (line < s.size()) {
    size_t eol = lineEnd(t, line);
    if (isBlankLine(s, line, eol)) {
      ++pendingBlank;
    } else {
      size_t from;
      if (s[line] == '\t') from = line + 1;
      else if (eol - line >= 4 && s.compare(line, 4, "    ") == 0) from = line + 4;
      else break;
      for (; pendingBlank > 0; --pendingBlank) gather(code, "\n");
      gather(code, s.substr(from, afterLine(t, eol) - from));
      if (eol == s.size()) gather(code, "\n");
    }
    line = afterLine(t, eol);
  }
  addLeaf(tree, BlockKind::Code).text = code.isOwned ? keepBytes(c, code.owned) : hold(t, code.view);
  return line;
}

size_t parseFencedCode(Conversion& c, Text& t, const Fence& f, BlockTree& tree) {
  string_view info = t.s.substr(f.infoBegin, f.infoEnd - f.infoBegin);
  info = info.find_first_of("\\&") == npos ? hold(t, info) : keepBytes(c, decodeInfoWord(info));
  addLeaf(tree, BlockKind::Code).text = hold(t, t.s.substr(f.textBegin, f.closer->at - f.textBegin));
  if (!info.empty()) tree.infos.push_back({tree.blocks.size() - 1, info});
  return f.closer->end;
}

size_t parseQuote(Conversion& c, Text& t, size_t pos, int level, BlockTree& tree) {
  string_view s = t.s;
  Gathered gathered;
  size_t line = pos;
  while (line < s.size()) {
    size_t eol = lineEnd(t, line);
    size_t end = afterLine(t, eol);
    size_t fenceEnd = fenceInLine(t, line, eol);
    if (fenceEnd != npos) end = fenceEnd;
    size_t from = line;
    if (size_t m = quoteMarker(s, line, eol)) {
      from = line + m;
    } else if (fenceEnd == npos && isBlankLine(s, line, eol)) {
      if (end >= s.size()) {
        line = end;
        break;
      }
      size_t nextEol = lineEnd(t, end);
      if (!quoteMarker(s, end, nextEol) && !isBlankLine(s, end, nextEol)) {
        line = end;
        break;
      }
    }
    gather(gathered, s.substr(from, end - from));
    line = end;
  }
  size_t quote = openBlock(tree, BlockKind::BlockQuote);
  if (gathered.isOwned) parseText(c, gathered.owned, false, level + 1, tree);
  else parseText(c, gathered.view, t.stable, level + 1, tree);
  closeBlock(tree, quote);
  return line;
}

bool isEscapedAt(string_view s, size_t i, size_t lineStart) {
  size_t slashes = 0;
  while (i > lineStart + slashes && s[i - 1 - slashes] == '\\') ++slashes;
  return slashes % 2 == 1;
}

// The unescaped bars of the line [pos, eol), as positions. A restart later
// on the same line reuses the list, unless a backslash stands right before
// it (which could change what counts as escaped).
const std::vector<size_t>& headerBars(Text& t, size_t pos, size_t eol, size_t& first) {
  string_view s = t.s;
  bool reuse = t.barsFrom != npos && t.barsEol == eol && pos >= t.barsFrom &&
               (pos == t.barsFrom || s[pos - 1] != '\\');
  if (!reuse) {
    t.barsFrom = pos;
    t.barsEol = eol;
    t.bars.clear();
    const char* stop = s.data() + eol;
    const char* bar = s.data() + pos;
    while ((bar = static_cast<const char*>(std::memchr(bar, '|', static_cast<size_t>(stop - bar))))) {
      size_t i = static_cast<size_t>(bar - s.data());
      if (!isEscapedAt(s, i, pos)) t.bars.push_back(i);
      ++bar;
    }
  }
  first = static_cast<size_t>(std::lower_bound(t.bars.begin(), t.bars.end(), pos) - t.bars.begin());
  return t.bars;
}

// A delimiter row on its own: an optional '|' and blanks, then columns of an
// optional ':', dashes, an optional ':' and blanks, each ended by '|' (then
// blanks) or, for the last one, by the newline. Its column count is the
// number of alignments; the table needs it to equal the header's.
bool parseDelimiterRow(string_view s, size_t pos, size_t eol, std::vector<Align>& aligns) {
  size_t i = pos;
  if (i < eol && s[i] == '|') ++i;
  i = skipBlanks(s, i, eol);
  for (;;) {
    bool left = i < eol && s[i] == ':';
    if (left) ++i;
    size_t dashes = i;
    while (i < eol && s[i] == '-') ++i;
    size_t count = i - dashes;
    bool right = i < eol && s[i] == ':';
    if (right) ++i;
    if (count + left + right < 3) return false;
    i = skipBlanks(s, i, eol);
    aligns.push_back(left && right ? Align::Center : left ? Align::Left : right ? Align::Right : Align::None);
    if (i < eol && s[i] == '|') {
      i = skipBlanks(s, i + 1, eol);
      if (i == eol) return true;
    } else {
      // The last column may end at the newline, but not at the end of the text.
      return i == eol && eol < s.size();
    }
  }
}

// The cells of one row: a leading '|' skipped, then cells up to each
// unescaped '|' while the line has bytes left; extra cells are dropped. The
// head row is filled up to the column count; body rows leave missing cells
// to the writer, which adds them empty with the head row's alignments.
void parseRow(const Text& t, size_t pos, size_t eol, const std::vector<Align>& aligns, bool header,
              BlockTree& tree) {
  string_view s = t.s;
  size_t row = openBlock(tree, BlockKind::TableRow);
  size_t cells = 0;
  size_t i = pos;
  if (i < eol && s[i] == '|') ++i;
  while (i < eol && cells < aligns.size()) {
    i = skipBlanks(s, i, eol);
    size_t start = i;
    // The next unescaped bar, or eol.
    for (;;) {
      const void* bar = std::memchr(s.data() + i, '|', eol - i);
      i = bar ? static_cast<size_t>(static_cast<const char*>(bar) - s.data()) : eol;
      if (i == eol || !isEscapedAt(s, i, pos)) break;
      ++i;
    }
    size_t end = i;
    while (end > start && s[end - 1] == ' ') --end;
    string_view text = hold(t, s.substr(start, end - start));
    Block& cell = addLeaf(tree, BlockKind::TableCell);
    cell.align = aligns[cells++];
    cell.text = text;
    if (i < eol) ++i;
  }
  if (header) {
    while (cells < aligns.size()) addLeaf(tree, BlockKind::TableCell).align = aligns[cells++];
  }
  closeBlock(tree, row);
}

// Table at pos; returns its end, or npos when the lines are no table.
size_t parseTable(Text& t, size_t pos, size_t eol, BlockTree& tree) {
  string_view s = t.s;
  if (eol >= s.size() || !std::memchr(s.data() + pos, '|', eol - pos)) return npos;
  size_t first;
  const std::vector<size_t>& bars = headerBars(t, pos, eol, first);
  size_t pipes = bars.size() - first;
  if (pipes == 0 || eol >= s.size()) return npos;
  size_t columns = pipes + 1;
  if (s[pos] == '|') --columns;
  if (eol - pos > 2 && bars.back() == eol - 1) --columns;
  size_t delim = eol + 1;
  if (t.delimAt != delim) {
    t.delimAt = delim;
    t.delimEol = lineEnd(t, delim);
    t.delimAligns.clear();
    t.delimValid = parseDelimiterRow(s, delim, t.delimEol, t.delimAligns);
  }
  if (!t.delimValid || t.delimAligns.size() != columns) return npos;
  std::vector<Align> aligns = t.delimAligns;
  size_t delimEol = t.delimEol;

  // From here on the lines are a table: its head with the one head row,
  // then its body with a row for each following line that has a bar.
  size_t table = openBlock(tree, BlockKind::Table);
  size_t head = openBlock(tree, BlockKind::TableHead);
  parseRow(t, pos, eol, aligns, true, tree);
  closeBlock(tree, head);
  size_t body = openBlock(tree, BlockKind::TableBody);
  size_t line = afterLine(t, delimEol);
  while (line < s.size()) {
    size_t rowEol = lineEnd(t, line);
    if (!std::memchr(s.data() + line, '|', rowEol - line)) break;
    parseRow(t, line, rowEol, aligns, false, tree);
    line = afterLine(t, rowEol);
  }
  closeBlock(tree, body);
  closeBlock(tree, table);
  return line;
}

// ---- lists -----------------------------------------------------------------------

struct ItemRead {
  ItemKind kind = ItemKind::Plain;
  Gathered text;
  size_t nestedAt = npos;  // where the nested part begins in text
  size_t end = 0;          // the line at which the item ended
  bool endsList = false;
};

// Indentation as the item rules measure it: a leading tab counts four,
// otherwise up to four blanks count one each; both are removed.
size_t measureIndent(string_view s, size_t pos, size_t eol, size_t& rest) {
  if (pos < eol && s[pos] == '\t') {
    rest = pos + 1;
    return 4;
  }
  size_t i = pos;
  while (i < eol && i - pos < 4 && s[i] == ' ') ++i;
  rest = i;
  return i - pos;
}

bool beginsItem(string_view s, size_t i, size_t eol) {
  return (bulletMarker(s, i, eol) && !isRule(s, i, eol)) || numberMarker(s, i, eol) || definitionMarker(s, i, eol);
}

// Whether the first non-empty line after the one ending at eol begins with ':'.
bool definitionFollows(Text& t, size_t eol) {
  string_view s = t.s;
  size_t i = afterLine(t, eol);
  while (i < s.size() && s[i] == '\n') ++i;
  return i < s.size() && s[i] == ':';
}

// Reads one item from its first line at pos. The blanks, the marker lines
// and the headings met on the way decide where it ends and whether it holds
// blocks (containsBlocks, shared by the whole list).
ItemRead readItem(Text& t, size_t pos, ListKind listKind, ItemKind previous, bool forceTerm, bool& containsBlocks) {
  string_view s = t.s;
  ItemRead r;
  size_t eol = lineEnd(t, pos);
  size_t rest;
  size_t own = measureIndent(s, pos, eol, rest);
  size_t marker = 0;
  ItemKind kind = ItemKind::Term;
  if (!forceTerm) {
    // A rule-shaped line such as "* * *" still has its bullet marker here:
    // only the test for where an item ends passes over rules, and a
    // definition list goes on to such a line when a definition follows it.
    if ((marker = bulletMarker(s, rest, eol))) kind = previous;
    else if ((marker = numberMarker(s, rest, eol))) kind = previous;
    else if ((marker = definitionMarker(s, rest, eol))) kind = ItemKind::Definition;
    else marker = 0;
  }
  size_t from = marker ? skipBlanks(s, rest + marker, eol) : skipBlanks(s, pos, eol);
  r.kind = listKind == ListKind::Definition ? kind : ItemKind::Plain;
  size_t line = afterLine(t, eol);
  gather(r.text, s.substr(from, line - from));

  bool blankBefore = false;
  while (line < s.size()) {
    eol = lineEnd(t, line);
    size_t next = afterLine(t, eol);
    if (isBlankLine(s, line, eol)) {
      blankBefore = true;
      line = next;
      continue;
    }
    size_t indent = measureIndent(s, line, eol, rest);
    if (beginsItem(s, rest, eol)) {
      if (blankBefore) containsBlocks = true;
      if (indent <= own) break;
      if (r.nestedAt == npos) r.nestedAt = gatheredSize(r.text);
    } else if (prefixHeadingLevel(s, rest, eol)) {
      if (blankBefore && indent < 4) {
        r.endsList = true;
        break;
      }
      containsBlocks = true;
    } else if (blankBefore && indent < 4) {
      if (listKind != ListKind::Definition || !definitionFollows(t, eol)) r.endsList = true;
      break;
    } else if (blankBefore) {
      containsBlocks = true;
      gather(r.text, "\n");
    }
    if (blankBefore) {
      gather(r.text, "\n");
      blankBefore = false;
    }
    gather(r.text, s.substr(rest, next - rest));
    line = next;
  }
  r.end = line;
  return r;
}

// A list whose first item starts at pos; returns where the list ends.
size_t parseList(Conversion& c, Text& t, size_t pos, ListKind kind, bool firstIsTerm, int level, BlockTree& tree) {
  size_t list = openBlock(tree, BlockKind::List);
  tree.blocks[list].listKind = kind;
  bool containsBlocks = false;
  ItemKind previous = ItemKind::Plain;
  bool first = true;
  while (pos < t.s.size()) {
    ItemRead r = readItem(t, pos, kind, previous, first && firstIsTerm, containsBlocks);
    first = false;
    previous = r.kind;
    size_t item = openBlock(tree, BlockKind::ListItem);
    tree.blocks[item].itemKind = r.kind;
    // The item's gathered lines live only while they are parsed.
    bool stable = t.stable && !r.text.isOwned;
    string_view text = r.text.isOwned ? string_view(r.text.owned) : r.text.view;
    string_view own = r.nestedAt == npos ? text : text.substr(0, r.nestedAt);
    if (containsBlocks && r.kind != ItemKind::Term) {
      parseText(c, own, stable, level + 1, tree);
    } else {
      string_view para = stable ? own : keepBytes(c, own);
      addLeaf(tree, BlockKind::Paragraph).text = para;
    }
    if (r.nestedAt != npos) parseText(c, text.substr(r.nestedAt), stable, level + 1, tree);
    closeBlock(tree, item);
    pos = r.end;
    if (r.endsList) break;
  }
  // Known only now: a blank line in any item makes the whole list loose.
  tree.blocks[list].tight = !containsBlocks;
  closeBlock(tree, list);
  return pos;
}

// ---- paragraphs and reference definitions -----------------------------------

size_t skipLineEnd(string_view s, size_t i) {
  if (i < s.size() && s[i] == '\r') ++i;
  else if (i < s.size() && s[i] == '\n') return i + 1;
  if (i < s.size() && s[i] == '\n') ++i;
  return i;
}

bool atLineEnd(string_view s, size_t i) { return i >= s.size() || s[i] == '\n' || s[i] == '\r'; }

// A title from its opener at i to the end of its line; sets the title and
// where the line ends (before its line end), or returns false.
bool readTitle(string_view s, size_t i, string_view& title, size_t& lineEndAt) {
  if (i + 1 >= s.size()) return false;
  size_t e = i + 1;
  while (e < s.size() && s[e] != '\n' && s[e] != '\r') ++e;
  size_t last = e;
  while (last > i + 1 && (s[last - 1] == ' ' || s[last - 1] == '\t')) --last;
  if (last <= i + 1) return false;
  char closing = s[last - 1];
  if (closing != '"' && closing != '\'' && closing != ')') return false;
  title = s.substr(i + 1, last - 1 - (i + 1));
  lineEndAt = e;
  return true;
}

// A link reference definition at pos; enters it and returns where the next
// block starts, or npos when the line is no definition.
size_t parseReference(Conversion& c, const Text& t, size_t pos) {
  string_view s = t.s;
  size_t i = skipIndent(s, pos, s.size());
  if (i >= s.size() || s[i] != '[') return npos;
  size_t idBegin = i + 1;
  size_t j = idBegin;
  while (j < s.size() && !isMarked(endsId, s[j])) ++j;
  if (j == idBegin || j + 1 >= s.size() || s[j] != ']' || s[j + 1] != ':') return npos;
  size_t k = skipSpacesTabs(s, j + 2, s.size());
  if (k < s.size() && (s[k] == '\n' || s[k] == '\r')) k = skipSpacesTabs(s, skipLineEnd(s, k), s.size());
  size_t destBegin = k;
  while (k < s.size() && !isMarked(endsDest, s[k])) ++k;
  if (k == destBegin) return npos;
  string_view dest = s.substr(destBegin, k - destBegin);
  if (dest[0] == '<') {
    dest.remove_prefix(1);
    if (!dest.empty() && dest.back() == '>') dest.remove_suffix(1);
  }
  size_t m = skipSpacesTabs(s, k, s.size());
  string_view title;
  size_t end;
  if (atLineEnd(s, m)) {
    end = skipLineEnd(s, m);
    size_t n = skipSpacesTabs(s, end, s.size());
    size_t titleEnd;
    if (end > m && n < s.size() && (s[n] == '"' || s[n] == '\'' || s[n] == '(') &&
        readTitle(s, n, title, titleEnd))
      end = skipLineEnd(s, titleEnd);
  } else if (s[m] == '"' || s[m] == '\'' || s[m] == '(') {
    size_t titleEnd;
    if (!readTitle(s, m, title, titleEnd)) return npos;
    end = skipLineEnd(s, titleEnd);
  } else {
    return npos;
  }
  string_view key = s.substr(idBegin, j - idBegin);
  if (std::any_of(key.begin(), key.end(), [](char ch) { return isUpper(ch); })) {
    std::string lowered(key);
    for (char& ch : lowered) ch = static_cast<char>(lowerAscii(ch));
    key = keepBytes(c, lowered);
  } else {
    key = hold(t, key);
  }
  enterLinkRef(c.refs, key, LinkRef{hold(t, dest), hold(t, title)});
  return end;
}

// The paragraph text of the lines [begin, end): leading blanks of the first
// line, the final newline and the trailing blanks of the last line dropped.
void addParagraph(const Text& t, size_t begin, size_t end, BlockTree& tree) {
  string_view s = t.s;
  begin = skipBlanks(s, begin, end);
  if (end > begin && s[end - 1] == '\n') --end;
  while (end > begin && s[end - 1] == ' ') --end;
  string_view text = hold(t, s.substr(begin, end - begin));
  addLeaf(tree, BlockKind::Paragraph).text = text;
}

size_t parseParagraph(Conversion& c, Text& t, size_t pos, int level, BlockTree& tree) {
  string_view s = t.s;
  size_t line = pos;
  size_t prevLine = npos;  // start of the paragraph's last line so far
  while (line < s.size()) {
    size_t eol = lineEnd(t, line);
    size_t next = afterLine(t, eol);
    if (size_t end = parseReference(c, t, line); end != npos) {
      if (prevLine != npos) addParagraph(t, pos, line, tree);
      return end;
    }
    if (prevLine != npos) {
      if (isBlankLine(s, line, eol)) {
        if (eol == line && next < s.size() && s[next] == ':') break;  // a term, then a definition
        addParagraph(t, pos, line, tree);
        return next;
      }
      if (int lvl = underlineLevel(t, line, eol)) {
        if (prevLine > pos) addParagraph(t, pos, prevLine, tree);
        size_t b = skipBlanks(s, prevLine, line - 1);
        size_t e = line - 1;
        while (e > b && s[e - 1] == ' ') --e;
        string_view text = hold(t, s.substr(b, e - b));
        Block& h = addLeaf(tree, BlockKind::Heading);
        h.level = static_cast<uint8_t>(lvl);
        h.text = text;
        return next;
      }
      Fence f;
      if (prefixHeadingLevel(s, line, eol) || isRule(s, line, eol) || completeFence(t, line, eol, f)) {
        addParagraph(t, pos, line, tree);
        return line;
      }
      if (definitionMarker(s, line, eol)) break;
    }
    prevLine = line;
    line = next;
  }
  if (line >= s.size()) {
    addParagraph(t, pos, s.size(), tree);
    return s.size();
  }
  // The paragraph's last line is the first term of a definition list.
  if (prevLine > pos) addParagraph(t, pos, prevLine, tree);
  return parseList(c, t, prevLine, ListKind::Definition, true, level, tree);
}

// ---- the block rules -----------------------------------------------------------

size_t parseBlock(Conversion& c, Text& t, size_t pos, int level, BlockTree& tree) {
  string_view s = t.s;
  size_t eol = lineEnd(t, pos);
  if (int h = prefixHeadingLevel(s, pos, eol)) return parsePrefixHeading(t, pos, eol, h, tree);
  if (s[pos] == '<') {
    if (size_t end = parseRawHtml(t, pos, tree); end != npos) return end;
  }
  if (isBlankLine(s, pos, eol)) return afterLine(t, eol);
  if (s[pos] == '\t' || (eol - pos >= 4 && s.compare(pos, 4, "    ") == 0)) return parseIndentedCode(c, t, pos, tree);
  if (Fence f; completeFence(t, pos, eol, f)) return parseFencedCode(c, t, f, tree);
  if (isRule(s, pos, eol)) {
    addLeaf(tree, BlockKind::Rule);
    return afterLine(t, eol);
  }
  if (quoteMarker(s, pos, eol)) return parseQuote(c, t, pos, level, tree);
  if (size_t end = parseTable(t, pos, eol, tree); end != npos) return end;
  if (bulletMarker(s, pos, eol)) return parseList(c, t, pos, ListKind::Bullet, false, level, tree);
  if (numberMarker(s, pos, eol)) return parseList(c, t, pos, ListKind::Numbered, false, level, tree);
  if (definitionMarker(s, pos, eol)) return parseList(c, t, pos, ListKind::Definition, false, level, tree);
  return parseParagraph(c, t, pos, level, tree);
}

// Parses text as blocks at `level`, appending them to the tree as children of
// the container open now. Text that would sit deeper than the nesting limit
// is dropped.
void parseText(Conversion& c, string_view text, bool stable, int level, BlockTree& tree) {
  if (level > nestingLimit) return;
  Text t;
  t.s = text;
  t.c = &c;
  t.stable = stable;
  size_t pos = 0;
  while (pos < text.size()) pos = parseBlock(c, t, pos, level, tree);
}

// Reserved at once, so that the array rarely regrows (limits.h); a large
// array is offered to the caller's advice before its pages are written.
void reserveBlocks(BlockTree& tree, size_t bytes, const Conversion& owner) {
  tree.blocks.reserve(std::min(bytes / blockReserveBytes + blockReserveSlack, maxReservedBlocks));
  const size_t reserved = tree.blocks.capacity() * sizeof(Block);
  if (owner.adviseLarge != nullptr && reserved >= adviseMinBytes) owner.adviseLarge(tree.blocks.data(), reserved);
}

}  // namespace

void buildDocumentTables(std::string_view text, TextTables& tables, int which) {
  if (which == 0) buildFences(tables, text);
  else if (which == 1) buildTags(tables, text);
  else buildComments(tables, text);
}

void startDocument(BlockTree& tree, size_t bytes, const Conversion& owner) {
  reserveBlocks(tree, bytes, owner);
  openBlock(tree, BlockKind::Document);
}

size_t parseDocumentStretch(std::string_view text, const TextTables& tables, size_t from, size_t limit,
                            Conversion& c, BlockTree& tree) {
  Text t;
  t.s = text;
  t.c = &c;
  t.shared = &tables;
  size_t pos = from;
  while (pos < text.size() && pos < limit) pos = parseBlock(c, t, pos, 1, tree);
  return pos;
}

void finishDocument(BlockTree& tree) { closeBlock(tree, 0); }

BlockTree parseBlocks(std::string_view text, Conversion& c) {
  BlockTree tree;
  reserveBlocks(tree, text.size(), c);
  size_t doc = openBlock(tree, BlockKind::Document);
  parseText(c, text, true, 1, tree);
  closeBlock(tree, doc);
  return tree;
}
