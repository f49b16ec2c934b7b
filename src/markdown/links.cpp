// The inline constructs that begin at "[", "![", "^[", "<" and at the colon
// of a URL: inline, reference and shortcut links, images, HTML comments,
// angle-bracket links, raw tags and bare URLs. Each is tried at its trigger
// byte of one parse level's text and reports the bytes it consumes and the
// element it yields. The searches they need (the matching "]", the next ")"
// or ">", the nearest "<" before a URL, the bracket balance back to the
// start of a line, the link texts looked up as ids) read the text directly
// within the scan budget and then come from tables built once per text or
// from state that only moves forward, so a failed attempt at one byte never
// makes the next attempt rescan.
#include "markdown/links.h"

#include <algorithm>
#include <cstring>

#include "markdown/ascii.h"

namespace {

// ---- tables ------------------------------------------------------------------

// Bracket matching as a literal scan from any "[" would find it: a bracket
// right after a backslash does not count. One pass with a stack over the
// whole text gives the match of every counted "[", and for every "[" the
// counted one open around it, which settles the scans that start at an
// uncounted "[" or a caret. A scan inside a level's text finds the same "]"
// when that lies inside the level, and nothing otherwise.
Tables& buildBrackets(SharedTables& sh) {
  Tables& tb = tablesOf(sh);
  if (tb.bracketsBuilt) return tb;
  tb.bracketsBuilt = true;
  const std::string_view s = sh.text;
  const Pos n = sh.n;
  fillSet(tb.openBrackets, n, [s](Pos q) { return s[q] == '['; });
  const Pos opens = rankIn(tb.openBrackets, n);
  tb.bracketMatch.assign(opens, n);
  tb.bracketParent.assign(opens, n);
  std::vector<Pos> open;  // ranks of the counted '[' still open
  std::vector<Pos> bare;  // in order
  Pos rank = 0;
  for (Pos p = 0; p < n; ++p) {
    const bool counted = !(p > 0 && s[p - 1] == '\\');
    if (s[p] == '[') {
      tb.bracketParent[rank] = open.empty() ? n : open.back();
      if (counted) open.push_back(rank);
      ++rank;
    } else if (s[p] == ']' && counted) {
      if (open.empty()) {
        bare.push_back(p);
      } else {
        tb.bracketMatch[open.back()] = p;
        open.pop_back();
      }
    }
  }
  size_t next = 0;
  fillSet(tb.bareClose, n, [&](Pos q) {
    if (next == bare.size() || bare[next] != q) return false;
    ++next;
    return true;
  });
  return tb;
}

// The match of the '[' at whole-text position `at` (n: none).
Pos matchOf(const Tables& tb, Pos at) { return tb.bracketMatch[rankIn(tb.openBrackets, at)]; }
// The rank of the counted '[' open around the '[' at `at`, or n.
Pos parentOf(const Tables& tb, Pos at) { return tb.bracketParent[rankIn(tb.openBrackets, at)]; }

// A position of the whole text as a position of the level (t.n: past its end).
Pos inLevel(const LevelText& t, Pos whole) { return whole >= t.offset + t.n ? t.n : whole - t.offset; }

// The literal scan from the byte after `open` that starts at `depth` open
// brackets and ends where none is left, read directly; false when the
// budget has run out.
bool scanBrackets(LevelText& t, Pos open, int depth, Pos& close) {
  SharedTables& sh = *t.shared;
  const std::string_view s = sh.text;
  auto closes = [&](Pos q) {
    if (s[q - 1] == '\\') return false;  // q lies after `open`, so q > 0
    if (s[q] == '[') ++depth;
    else if (s[q] == ']') --depth;
    return depth == 0;
  };
  Pos at;
  if (!scanDirect(sh, t.offset + open + 1, t.offset + t.n, closes, at)) return false;
  close = at - t.offset;
  return true;
}

// The "]" that closes a link text opened by the "[" at `open`: the scan from
// the byte after it, at depth one.
Pos closingBracket(LevelText& t, Pos open) {
  if (Pos close; scanBrackets(t, open, 1, close)) return close;
  SharedTables& sh = *t.shared;
  const Tables& tb = buildBrackets(sh);
  const Pos at = t.offset + open;
  if (!(at > 0 && sh.text[at - 1] == '\\')) return inLevel(t, matchOf(tb, at));
  // This "[" opens the scan although a scan passing over it would not count it.
  const Pos parent = parentOf(tb, at);
  return inLevel(t, parent != sh.n ? tb.bracketMatch[parent] : nextIn(tb.bareClose, at + 1));
}

// A caret before "[" acts as an extra opening bracket: the text closes at
// the "]" that balances the caret once the "[" after it is closed.
Pos caretClosingBracket(LevelText& t, Pos open) {
  if (Pos close; scanBrackets(t, open, 2, close)) return close;
  SharedTables& sh = *t.shared;
  const Tables& tb = buildBrackets(sh);
  const Pos at = t.offset + open;
  const Pos inner = matchOf(tb, at);
  if (inner == sh.n) return t.n;
  const Pos parent = parentOf(tb, at);
  return inLevel(t, parent != sh.n ? tb.bracketMatch[parent] : nextIn(tb.bareClose, inner + 1));
}

// For scans in which a backslash takes the next byte along: where the scan
// from p stops, at the first byte that `stops` holds and that no backslash
// takes along. Read directly, a flag carries the backslash to the next
// byte. From the tables: the bytes from p to the first byte f that is no
// backslash are backslashes, which take f along when they are odd in
// number; past f a scan starts afresh, so the stop is f when it stops and
// is not taken along, else the next stop byte whose whole backslash run
// before it is even in number.
template <typename Stops>
Pos scanStop(LevelText& t, Next which, Stops stops, Pos p) {
  SharedTables& sh = *t.shared;
  const std::string_view s = sh.text;
  bool escaped = false;  // the byte before was a backslash that takes this one along
  auto stopsAt = [&](Pos q) {
    const unsigned char b = s[q];
    if (escaped) {
      escaped = false;
      return false;
    }
    if (stops(b)) return true;
    escaped = b == '\\';
    return false;
  };
  if (Pos at; scanDirect(sh, t.offset + p, t.offset + t.n, stopsAt, at)) return at - t.offset;
  const PosSet& nonBackslash = nextTableOf(sh, Next::NonBackslash, [s](Pos q) { return s[q] != '\\'; });
  PosSet& even = tablesOf(sh).next[static_cast<size_t>(which)];
  if (!even.built) {
    Pos run = 0;  // backslashes right before q
    fillSet(even, sh.n, [&](Pos q) {
      const unsigned char b = s[q];
      const bool member = stops(b) && run % 2 == 0;
      run = b == '\\' ? run + 1 : 0;
      return member;
    });
  }
  const Pos from = t.offset + p;
  const Pos f = nextIn(nonBackslash, from);
  if (f == sh.n) return t.n;
  if (stops(static_cast<unsigned char>(s[f])) && (f - from) % 2 == 0) return inLevel(t, f);
  return inLevel(t, nextIn(even, f + 1));
}

Pos destinationStop(LevelText& t, Pos p) {
  auto stops = [](unsigned char b) { return b == ')' || b == '"' || b == '\''; };
  return scanStop(t, Next::DestinationStop, stops, p);
}

Pos parenStop(LevelText& t, Pos p) {
  auto stops = [](unsigned char b) { return b == ')'; };
  return scanStop(t, Next::ParenStop, stops, p);
}

Pos schemeStop(LevelText& t, Pos p) {
  auto stops = [](unsigned char b) { return b == '>' || b == '"' || b == '\'' || isWhitespace(b); };
  return scanStop(t, Next::SchemeStop, stops, p);
}

// The start of the next "-->" lying wholly inside the level, at or after p.
Pos commentEnd(LevelText& t, Pos p) {
  const std::string_view s = t.shared->text;
  auto starts = [s](Pos q) { return q + 3 <= s.size() && s.compare(q, 3, "-->") == 0; };
  const Pos at = searchForward(t, Next::CommentEnd, starts, p);
  return at != t.n && at + 3 <= t.n ? at : t.n;
}

// The destination of a link with its backslashes removed: each backslash is
// dropped and the byte after it kept, a final backslash dropped. Without a
// backslash that is s itself; otherwise the bytes are built in a new `held`.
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

// ---- links and images -------------------------------------------------------

// Hashes of ids: (e0 + 1) + B (e1 + 1) + B^2 (e2 + 1) ... mod 2^61 - 1 over
// the id's bytes lower-cased, so that the id one byte longer at the front
// hashes to (e + 1) + B * H.
constexpr uint64_t kHashModulus = (uint64_t{1} << 61) - 1;
constexpr uint64_t kHashBase = 0x5DEECE66Dull;

uint64_t extendHash(uint64_t hash, unsigned char front) {
  const unsigned __int128 product = static_cast<unsigned __int128>(hash) * kHashBase;
  uint64_t r = static_cast<uint64_t>(product & kHashModulus) + static_cast<uint64_t>(product >> 61);
  r += lowerAscii(front) + 1u;
  while (r >= kHashModulus) r -= kHashModulus;
  return r;
}

// Whether some definition with a destination could have the id of the link
// text [from, to), by hash (a false "yes" costs only the real lookup). A
// definition whose destination is empty makes no link, so it is left out:
// then a "yes" always ends in a link, which consumes the "]".
bool mayBeLinkableId(LevelText& t, Pos from, Pos to) {
  std::vector<uint64_t>& hashes = t.state->refIdHashes;
  if (hashes.empty()) {
    for (const LinkTable::Entry& entry : linksOf(*t.c).entries) {
      if (entry.ref.dest.empty() || entry.ref.dest == "\\") continue;
      uint64_t hash = 0;
      for (size_t k = entry.id.size(); k-- > 0;) hash = extendHash(hash, entry.id[k]);
      hashes.push_back(hash);
    }
    hashes.push_back(kHashModulus);  // no hash: the table is built even when empty
    std::sort(hashes.begin(), hashes.end());
  }
  // The texts that reach here hold no "]", so they all end at the first "]"
  // after them: the hashes of every id that ends there come from one pass
  // over the longest such text, which the scan meets first.
  SharedTables& sh = *t.shared;
  const Pos wholeFrom = t.offset + from, wholeTo = t.offset + to;
  if (sh.idHashTo != wholeTo || wholeFrom < sh.idHashFrom) {
    sh.idHashFrom = wholeFrom;
    sh.idHashTo = wholeTo;
    tablesOf(sh).idHash.assign(to - from + 1, 0);
    const std::string_view s = sh.text;
    // Each line feed becomes a space, or is dropped after a space; the byte
    // before a link text is never a space.
    for (Pos p = wholeTo; p-- > wholeFrom;) {
      uint64_t& hash = tablesOf(sh).idHash[p - wholeFrom];
      const uint64_t after = tablesOf(sh).idHash[p + 1 - wholeFrom];
      if (s[p] != '\n') hash = extendHash(after, s[p]);
      else hash = s[p - 1] == ' ' ? after : extendHash(after, ' ');
    }
  }
  return std::binary_search(hashes.begin(), hashes.end(), tablesOf(sh).idHash[wholeFrom - sh.idHashFrom]);
}

// The link text used as an id: each line feed becomes a space, or is dropped
// after a space. A reference id never holds "]", so a text that does is not
// looked up at all (nested brackets would otherwise be copied once per "[").
// Texts are copied to be looked up while the scan budget lasts; after that
// (many long texts end at one "]") only those that pass the hash test are.
const LinkRef* lookupLinkText(LevelText& t, Pos from, Pos to) {
  if (linksOf(*t.c).entries.empty() || nextByte(t, Tracked::CloseBracket, from) < to) return nullptr;
  SharedTables& sh = *t.shared;
  if (to - from <= sh.scanBudget) {
    sh.scanBudget -= to - from;
  } else {
    sh.scanBudget = 0;
    if (!mayBeLinkableId(t, from, to)) return nullptr;
  }
  std::string& id = t.state->idScratch;
  id.clear();
  for (Pos p = from; p < to; ++p) {
    if (t.text[p] != '\n') id.push_back(static_cast<char>(lowerAscii(t.text[p])));
    else if (!(p > from && t.text[p - 1] == ' ')) id.push_back(' ');
  }
  return findLinkRef(linksOf(*t.c), id);
}

// The id between the "[" at `open` and the "]" at `close`, looked up once:
// several carets can end their link text at the same "]" and share this id.
const LinkRef* lookupExplicitId(LevelText& t, Pos open, Pos close) {
  std::unordered_map<Pos, const LinkRef*>& refById = memosOf(t).refById;
  auto known = refById.find(open);
  if (known != refById.end()) return known->second;
  std::string& id = t.state->idScratch;
  id.clear();
  for (Pos p = open + 1; p < close; ++p) id.push_back(static_cast<char>(lowerAscii(t.text[p])));
  const LinkRef* ref = findLinkRef(linksOf(*t.c), id);
  refById.emplace(open, ref);
  return ref;
}

// What a link's form after its text gives: the destination (in `held` when
// it had backslashes), the title, and where the link ends.
struct LinkTarget {
  std::string_view dest, title;
  std::unique_ptr<std::string> held;
  bool hasTitle = false;
  Pos end = 0;
};

// The inline form whose "(" is at `open`: a destination, optionally in angle
// brackets, then optionally a quoted title, up to ")". False when the bytes
// from there make none.
bool readInlineForm(LevelText& t, Pos open, LinkTarget& target) {
  const std::string_view s = t.text;
  const Pos n = t.n;
  const Pos destFrom = nextNonWhitespace(t, open + 1);
  const Pos stop = destinationStop(t, destFrom);
  if (stop == n) return false;
  Pos destTo = stop, closeParen = stop, titleFrom = 0, titleTo = 0;
  if (s[stop] != ')') {
    closeParen = parenStop(t, stop + 1);
    if (closeParen == n) return false;
    // The walk back over whitespace stops at the opening quote at the latest.
    const Pos back = prevNonWhitespace(t, closeParen - 1);
    if (back == stop) {
      // Only whitespace after the quote: the title is empty, so absent.
    } else if (s[back] == '"' || s[back] == '\'') {
      titleFrom = stop + 1;
      titleTo = back;
    } else {
      destTo = closeParen;
    }
  }
  Pos from = destFrom;
  if (destTo > from) {
    const Pos last = prevNonWhitespace(t, destTo - 1);
    destTo = (last == n || last < from) ? from : last + 1;
  }
  if (from < destTo && s[from] == '<') ++from;
  if (from < destTo && s[destTo - 1] == '>') --destTo;
  if (from == destTo || (destTo - from == 1 && s[from] == '\\')) return false;
  target.dest = removeBackslashes(s.substr(from, destTo - from), target.held);
  target.title = s.substr(titleFrom, titleTo - titleFrom);
  target.hasTitle = !target.title.empty();
  target.end = closeParen + 1;
  return true;
}

// The reference forms after the link text [textFrom, close): "[id]", "[]"
// (the text is the id) or nothing at `form` (likewise). False when the id
// has no definition with a destination.
bool readReferenceForm(LevelText& t, Pos textFrom, Pos close, Pos form, LinkTarget& target) {
  const std::string_view s = t.text;
  const Pos n = t.n;
  const LinkRef* ref = nullptr;
  if (form < n && s[form] == '[' && !(form + 1 < n && s[form + 1] == '^')) {
    const Pos idEnd = nextByte(t, Tracked::CloseBracket, form + 1);
    if (idEnd == n) return false;
    ref = idEnd == form + 1 ? lookupLinkText(t, textFrom, close) : lookupExplicitId(t, form, idEnd);
    target.end = idEnd + 1;
  } else {
    ref = lookupLinkText(t, textFrom, close);
    target.end = close + 1;
  }
  if (ref == nullptr) return false;
  target.dest = removeBackslashes(ref->dest, target.held);
  if (target.dest.empty()) return false;
  target.title = ref->title;
  target.hasTitle = true;
  return true;
}

}  // namespace

Match tryLink(LevelText& t, Pos i, Inline& el) {
  const std::string_view s = t.text;
  const Pos n = t.n;
  const char trigger = s[i];
  if (t.state->insideLink) {
    // A "[" or "!" right after a "[" starts nothing, nor does a "[" right
    // before a caret; the caret's own attempt after that "[" still counts.
    if (trigger != '^' && i > 0 && s[i - 1] == '[') return {};
    if (trigger == '[' && i + 1 < n && s[i + 1] == '^') return {};
  }
  const bool image = trigger == '!';
  const bool caret = trigger == '^';
  const Pos open = trigger == '[' ? i : i + 1;
  const Pos close = caret ? caretClosingBracket(t, open) : closingBracket(t, open);
  if (close == n) return {};
  // After a caret the link text begins with the "[" that followed it.
  const Pos textFrom = caret ? open : open + 1;
  if (!image && close == textFrom) return {};

  LinkTarget target;
  const Pos form = nextNonWhitespace(t, close + 1);
  if (form < n && s[form] == '(' ? !readInlineForm(t, form, target)
                                 : !readReferenceForm(t, textFrom, close, form, target))
    return {};

  const std::string_view linkText = s.substr(textFrom, close - textFrom);
  if (image) {
    el.kind = InlineKind::Image;
    el.text = linkText;
  } else {
    el.kind = InlineKind::Link;
  }
  el.dest = target.dest;
  el.title = target.title;
  el.bytes = std::move(target.held);
  el.hasTitle = target.hasTitle;
  Match match{target.end - i, true};
  match.hasChildren = !image;
  match.linkText = true;
  match.children = linkText;
  return match;
}

// ---- "<": comments, angle-bracket links, tags ----------------------------

namespace {

constexpr bool isNameByte(unsigned char b) { return isAlnum(b) || b == '.' || b == '+' || b == '-'; }
constexpr bool isMailByte(unsigned char b) { return isAlnum(b) || b == '-' || b == '.' || b == '_' || b == '@'; }

// `held` owns the bytes of dest and shown when they are not the source's.
void makeAutolink(Inline& el, std::string_view dest, std::string_view shown, std::unique_ptr<std::string> held) {
  el.kind = InlineKind::Link;
  el.text = shown;
  el.dest = dest;
  el.bytes = std::move(held);
}

Match rawTag(LevelText& t, Pos i, Pos searchFrom, Inline& el) {
  const Pos gt = nextByte(t, Tracked::GreaterThan, searchFrom);
  if (gt == t.n) return {};
  el.kind = InlineKind::Html;
  el.text = t.text.substr(i, gt + 1 - i);
  return {gt + 1 - i, true};
}

}  // namespace

Match tryAngle(LevelText& t, Pos i, Inline& el) {
  const std::string_view s = t.text;
  const Pos n = t.n;
  if (s.compare(i, 4, "<!--") == 0) {
    // The comment's ">" lies at least five bytes after its "<".
    const Pos dashes = i + 3 <= n ? commentEnd(t, i + 3) : n;
    if (dashes != n) {
      el.kind = InlineKind::Html;
      el.text = s.substr(i, dashes + 3 - i);
      return {dashes + 3 - i, true};
    }
  }
  Pos p = i + 1;
  if (p < n && s[p] == '/') ++p;
  if (p == n || !isAlnum(s[p])) return {};
  ++p;
  while (p < n && isNameByte(s[p])) ++p;
  if (p < n && s[p] == '@') {
    Pos q = p, ats = 0;
    while (q < n && isMailByte(s[q])) ats += s[q++] == '@';
    if (q < n && s[q] == '>' && ats == 1) {
      std::unique_ptr<std::string> held;
      const std::string_view address = removeBackslashes(s.substr(i + 1, q - i - 1), held);
      auto dest = std::make_unique<std::string>("mailto:");
      dest->append(address);
      const std::string_view all = *dest;
      makeAutolink(el, all, all.substr(7), std::move(dest));
      return {q + 1 - i, true};
    }
  } else if (p < n && s[p] == ':' && p >= i + 3) {
    const Pos stop = schemeStop(t, p + 1);
    if (stop == n) return {};
    if (s[stop] == '>' && stop > p + 1) {
      std::unique_ptr<std::string> held;
      const std::string_view dest = removeBackslashes(s.substr(i + 1, stop - i - 1), held);
      // The visible text drops the mailto prefix only as written in lower case.
      size_t prefix = dest.starts_with("mailto://") ? 9 : dest.starts_with("mailto:") ? 7 : 0;
      makeAutolink(el, dest, dest.substr(prefix), std::move(held));
      return {stop + 1 - i, true};
    }
    return rawTag(t, i, stop, el);
  }
  return rawTag(t, i, i + 1, el);
}

// ---- bare URLs ---------------------------------------------------------------

namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k)
    if (lowerAscii(s[k]) != static_cast<unsigned char>(prefix[k])) return false;
  return true;
}

constexpr bool isAnchorSpace(unsigned char b) {
  return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r';
}

constexpr bool isAnchorLinkByte(unsigned char b) {
  return isAlnum(b) || std::string_view("@-+&#/%?=~_|!:,.;()").find(static_cast<char>(b)) != std::string_view::npos;
}

// A link of a raw anchor, from p: its end, or 0 when there is none.
Pos anchorLinkEnd(std::string_view s, Pos p) {
  std::string_view rest = s.substr(p);
  if (rest.starts_with("http://")) p += 7;
  else if (rest.starts_with("https://")) p += 8;
  else if (rest.starts_with("ftp://")) p += 6;
  else if (rest.starts_with("/")) p += 1;
  else return 0;
  const Pos from = p;
  while (p < s.size() && isAnchorLinkByte(s[p])) ++p;
  return p > from ? p : 0;
}

// The end of a raw anchor element starting at the "<" at a, or 0:
//   <a href="LINK"[ title="..."][ ]>LINK</a>
Pos anchorShapeEnd(std::string_view s, Pos a) {
  auto at = [&](Pos p, std::string_view bytes) { return s.compare(p, bytes.size(), bytes) == 0; };
  const Pos n = static_cast<Pos>(s.size());
  Pos p = a;
  if (!at(p, "<a") || p + 2 >= n || !isAnchorSpace(s[p + 2]) || !at(p + 3, "href=\"")) return 0;
  p = anchorLinkEnd(s, p + 9);
  if (p == 0 || p >= n || s[p] != '"') return 0;
  ++p;
  if (p < n && isAnchorSpace(s[p]) && at(p + 1, "title=\"")) {
    const Pos from = p + 8;
    Pos q = from;
    while (q < n && s[q] != '"' && s[q] != '<' && s[q] != '>') ++q;
    if (q == from || q == n || s[q] != '"') return 0;
    p = q + 1;
  }
  if (p < n && isAnchorSpace(s[p])) ++p;
  if (p >= n || s[p] != '>') return 0;
  p = anchorLinkEnd(s, p + 1);
  if (p == 0 || !at(p, "</a>")) return 0;
  return p + 4;
}

// The raw anchor that the nearest "<" before i starts, if any: its end or 0.
// URLs come in increasing order, so the nearest "<" is kept up to date by
// reading each byte of the level once, and one remembered answer serves
// every URL up to the next "<".
Pos rawAnchorEnd(LevelText& t, Pos i) {
  if (i < t.lessThanReadTo) {  // a step back starts afresh
    t.lessThanReadTo = 0;
    t.lastLessThan = kUnknown;
  }
  if (i > t.lessThanReadTo) {
    const char* from = t.text.data() + t.lessThanReadTo;
    if (const void* lt = memrchr(from, '<', i - t.lessThanReadTo))
      t.lastLessThan = static_cast<Pos>(static_cast<const char*>(lt) - t.text.data());
  }
  t.lessThanReadTo = i;
  const Pos lt = t.lastLessThan;
  if (lt == kUnknown) return 0;
  if (t.anchorFrom != lt) {
    t.anchorFrom = lt;
    t.anchorEnd = anchorShapeEnd(t.text, lt);
  }
  return t.anchorEnd;
}

// Whether the closer at `closer` has a partner earlier on its line: the walk
// back from the byte before it counts 1 for it, +1 per equal closer and -1 per
// opener, and succeeds when the count reaches 0. With prefix balances bal[],
// the count after walking back to y is 1 + bal[x + 1] - bal[y], so the walk
// succeeds exactly when the highest balance from the line start to x is
// above bal[x + 1]. While the scan budget lasts the walk itself is taken;
// after that the balances are kept up to date as the closers move forward
// (URLs come in increasing order), in constant memory.
bool closerHasPartner(LevelText& t, Pos closer) {
  const char closing = t.text[closer];
  const int kind = closing == ')' ? 0 : closing == ']' ? 1 : 2;
  const char opening = kind == 0 ? '(' : kind == 1 ? '[' : '{';
  const Pos x = closer - 1;
  if (t.text[x] == '\n') return false;
  int count = 1;
  bool partner = false;
  auto walkEnds = [&](Pos q) {
    const char b = t.shared->text[q];
    if (b == '\n') return true;
    count += b == closing ? 1 : b == opening ? -1 : 0;
    return partner = count == 0;
  };
  if (Pos at; scanDirectBack(*t.shared, t.offset + x, t.offset, kUnknown, walkEnds, at)) return partner;
  LevelMemos::Balance& run = memosOf(t).balance[kind];
  if (x < run.readTo) run = LevelMemos::Balance();  // a step back starts afresh
  for (; run.readTo <= x; ++run.readTo) {
    const Pos p = run.readTo;
    run.lineMax = (p == 0 || t.text[p - 1] == '\n') ? run.balance : std::max(run.lineMax, run.balance);
    const char b = t.text[p];
    run.balance += b == closing ? 1 : b == opening ? -1 : 0;
  }
  return run.lineMax >= run.balance + 1;
}

bool endsWithShortReference(std::string_view url) {
  // "&", two to five lower-case letters, ";"
  size_t k = url.size() - 1, letters = 0;
  while (k > 0 && letters < 6 && isLower(url[k - 1])) --k, ++letters;
  return letters >= 2 && letters <= 5 && k > 0 && url[k - 1] == '&';
}

// A bare URL starting at i, as the literal test at each letter would find it.
Match bareUrlAt(LevelText& t, Pos i, Inline& el) {
  const std::string_view s = t.text;
  const std::string_view rest = s.substr(i);
  if (!startsWithNoCase(rest, "http://") && !startsWithNoCase(rest, "https://") &&
      !startsWithNoCase(rest, "ftp://") && !startsWithNoCase(rest, "file://") &&
      !startsWithNoCase(rest, "mailto:"))
    return {};
  if (Pos anchorEnd = rawAnchorEnd(t, i); anchorEnd != 0) {
    el.kind = InlineKind::Html;
    el.text = s.substr(i, anchorEnd - i);
    return {anchorEnd - i, true};
  }
  if (i > 0 && isLetter(s[i - 1])) return {};
  size_t scheme = startsWithNoCase(rest, "http://")    ? 7
                  : startsWithNoCase(rest, "https://")  ? 8
                  : startsWithNoCase(rest, "ftp://")    ? 6
                  : startsWithNoCase(rest, "mailto://") ? 9
                                                        : 0;
  if (scheme == 0 || scheme >= rest.size() || !isAlnum(rest[scheme])) return {};
  Pos end = i;
  while (end < t.n && !isWhitespace(s[end]) && s[end] != '<') ++end;
  // Trailing bytes, each test on what the previous one left.
  auto last = [&] { return s[end - 1]; };
  auto escapedLast = [&] { return s[end - 2] == '\\'; };
  if ((last() == '.' || last() == ',') && !escapedLast()) --end;
  if (last() == ';' && !escapedLast() && !endsWithShortReference(s.substr(i, end - i))) --end;
  if ((last() == ')' || last() == ']' || last() == '}') && closerHasPartner(t, end - 1)) --end;
  std::unique_ptr<std::string> held;
  const std::string_view url = removeBackslashes(s.substr(i, end - i), held);
  makeAutolink(el, url, url, std::move(held));
  return {end - i, true};
}

}  // namespace

Match tryBareUrl(LevelText& t, Pos colon, Pos from, Inline& el) {
  if (t.state->insideLink) return {};
  const std::string_view s = t.text;
  // Every scheme name ends in one of these letters; most colons of prose
  // follow another byte.
  if (colon == from) return {};
  const unsigned char last = lowerAscii(s[colon - 1]);
  if (last != 'p' && last != 's' && last != 'e' && last != 'o') return {};
  // No scheme name is the end of another, so at most one ends at the colon.
  Pos i = colon;
  for (std::string_view name : {"http", "https", "ftp", "file", "mailto"}) {
    if (colon - from >= name.size() && startsWithNoCase(s.substr(colon - name.size()), name)) {
      i = colon - static_cast<Pos>(name.size());
      break;
    }
  }
  if (i == colon) return {};
  Match m = bareUrlAt(t, i, el);
  m.before = colon - i;
  return m;
}
