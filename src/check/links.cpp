// gumbo builds the page's tree; the tree is walked on an explicit stack, as
// its depth is the page's to choose. Two bounds keep a hostile page cheap:
// the parser records no parse errors (each would copy the stack of open
// elements), and a page whose elements are left open to a depth where the
// parser's scope checks would cost the square of its length is not parsed
// at all, which a cheap count of its tags tells beforehand. The parser's
// many small allocations come from an arena of its own, given back whole
// when the page is read: it never needs a block back sooner.
#include "check/links.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#include <gumbo.h>

namespace {

// Deeper than this, the parser's work grows with depth times length.
constexpr size_t deepestOpenElements = 4096;

bool isAsciiBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isAsciiBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool equalsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowered(a[i]) != lowered(b[i])) return false;
  return true;
}

// Elements that hold nothing, or that the next of their kind closes: they
// never deepen the tree however many of them stand unclosed.
bool neverDeepens(std::string_view name) {
  static constexpr std::array<std::string_view, 40> names = {
      "area", "base",     "br",     "col",   "embed", "hr",    "img",    "input",  "link",     "meta",
      "param", "source",  "track",  "wbr",   "keygen", "frame", "basefont", "bgsound", "p",     "li",
      "dt",   "dd",       "option", "optgroup", "tr", "td",    "th",     "thead",  "tbody",    "tfoot",
      "colgroup", "caption", "rb",  "rt",    "rtc",   "rp",    "html",   "head",   "body",     "!doctype"};
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return equalsFolded(n, name); });
}

// An upper bound of how deep the page's elements nest: opening tags less
// closing ones, skipping comments and the text of scripts and styles.
bool nestsTooDeeply(std::string_view html) {
  size_t depth = 0;
  size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    if (html.compare(at, 4, "<!--") == 0) {
      size_t end = html.find("-->", at + 4);
      if (end == std::string_view::npos) return false;
      at = end + 3;
      continue;
    }
    bool closing = at + 1 < html.size() && html[at + 1] == '/';
    size_t nameStart = at + (closing ? 2 : 1);
    if (nameStart >= html.size() || !isAsciiLetter(html[nameStart])) {
      ++at;
      continue;
    }
    size_t nameEnd = nameStart;
    while (nameEnd < html.size() && !isAsciiBlank(html[nameEnd]) && html[nameEnd] != '>' && html[nameEnd] != '/')
      ++nameEnd;
    std::string_view name = html.substr(nameStart, nameEnd - nameStart);
    size_t close = html.find('>', nameEnd);
    if (close == std::string_view::npos) return false;
    at = close + 1;
    if (closing) {
      if (depth > 0) --depth;
      continue;
    }
    if (equalsFolded(name, "script") || equalsFolded(name, "style")) {
      // Raw text up to the matching end tag: search folded to lower case.
      std::string end = "</" + std::string(name);
      size_t found = at;
      for (;;) {
        found = html.find("</", found);
        if (found == std::string_view::npos) return false;
        if (equalsFolded(html.substr(found, end.size()), end)) break;
        found += 2;
      }
      at = found;
      continue;
    }
    if (neverDeepens(name) || html[close - 1] == '/') continue;
    if (++depth > deepestOpenElements) return true;
  }
  return false;
}

// Blocks handed out front to back; nothing is freed before the arena is.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (void* block : blocks) std::free(block);
  }

  static void* allocate(void* arena, size_t size) { return static_cast<Arena*>(arena)->take(size); }
  static void release(void*, void*) {}

 private:
  static constexpr size_t blockSize = size_t{64} << 10;
  std::vector<void*> blocks;
  char* next = nullptr;
  size_t left = 0;

  void* take(size_t size) {
    size = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    if (size > left) {
      size_t made = std::max(size, blockSize);
      void* block = std::malloc(made);
      if (block == nullptr) throw std::bad_alloc();
      blocks.push_back(block);
      next = static_cast<char*>(block);
      left = made;
    }
    void* given = next;
    next += size;
    left -= size;
    return given;
  }
};

bool isReferenceAttribute(std::string_view name) {
  return name == "href" || name == "src" || name == "action" || name == "formaction" || name == "poster" ||
         name == "data";
}

struct Reader {
  std::string_view html;
  PageLinks links;
  // Where each line of html starts. Lines are counted by line feeds, as the
  // line map of a copy counts them, from the parser's byte offsets: the
  // parser's own line numbers also count a lone carriage return.
  std::vector<size_t> lineStarts;

  size_t lineAt(size_t offset) {
    if (lineStarts.empty()) {
      lineStarts.push_back(0);
      for (size_t at = html.find('\n'); at != std::string_view::npos; at = html.find('\n', at + 1))
        lineStarts.push_back(at + 1);
    }
    return static_cast<size_t>(std::upper_bound(lineStarts.begin(), lineStarts.end(), offset) - lineStarts.begin());
  }

  // line is where the attribute's value starts; the line of a piece of it
  // is that line and the line feeds before the piece.
  void take(const GumboAttribute& attribute, std::string_view name, std::string_view piece, size_t line) {
    std::string_view value = attribute.value;
    size_t lineFeeds = 0;
    if (!value.empty() && piece.data() >= value.data() && piece.data() <= value.data() + value.size())
      lineFeeds = static_cast<size_t>(std::count(value.data(), piece.data(), '\n'));
    // The parser made a line feed of every carriage return in the value:
    // never more lines than the value's own bytes hold.
    if (lineFeeds != 0) {
      std::string_view source(attribute.original_value.data, attribute.original_value.length);
      lineFeeds = std::min(lineFeeds, static_cast<size_t>(std::count(source.begin(), source.end(), '\n')));
    }
    LinkReference reference;
    reference.attribute = std::string(name);
    reference.value = std::string(trimmed(piece));
    reference.line = line + lineFeeds;
    links.references.push_back(std::move(reference));
  }

  void element(const GumboElement& e) {
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      const GumboAttribute& attribute = *static_cast<const GumboAttribute*>(e.attributes.data[i]);
      std::string_view name = attribute.name;
      std::string_view value = attribute.value;
      // The parser sets where a value starts only for an attribute that has
      // one; the name's place stands in for an empty value.
      size_t line = lineAt(value.empty() ? attribute.name_start.offset : attribute.value_start.offset);
      if (name == "id") {
        links.anchors.emplace_back(value);
      } else if (name == "name" && e.tag == GUMBO_TAG_A) {
        links.anchors.emplace_back(value);
      } else if (e.tag == GUMBO_TAG_BASE && name == "href") {
        links.hasBase = true;
      } else if (name == "srcset") {
        for (std::string_view url : srcsetUrls(value)) take(attribute, name, url, line);
      } else if (name == "style") {
        for (std::string_view url : styleUrls(value)) take(attribute, name, url, line);
      } else if (isReferenceAttribute(name) && (name != "data" || e.tag == GUMBO_TAG_OBJECT)) {
        take(attribute, name, value, line);
      }
    }
  }

  void walk(const GumboNode* root) {
    std::vector<const GumboNode*> stack = {root};
    while (!stack.empty()) {
      const GumboNode* node = stack.back();
      stack.pop_back();
      const GumboVector* children = nullptr;
      if (node->type == GUMBO_NODE_DOCUMENT) {
        children = &node->v.document.children;
      } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
        element(node->v.element);
        children = &node->v.element.children;
      }
      if (children == nullptr) continue;
      // Pushed last to first, so they come off the stack in page order.
      for (unsigned i = children->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
    }
  }
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "http:", "mailto:", "data:": a letter, then letters, digits, "+", "-" or
// "." up to a ":".
bool hasScheme(std::string_view reference) {
  if (reference.empty() || !isAsciiLetter(reference.front())) return false;
  for (char c : reference.substr(1)) {
    if (c == ':') return true;
    if (!isAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

}  // namespace

std::vector<std::string_view> srcsetUrls(std::string_view srcset) {
  std::vector<std::string_view> urls;
  size_t at = 0;
  while (at < srcset.size()) {
    while (at < srcset.size() && (isAsciiBlank(srcset[at]) || srcset[at] == ',')) ++at;
    if (at == srcset.size()) break;
    size_t end = at;
    while (end < srcset.size() && !isAsciiBlank(srcset[end])) ++end;
    std::string_view url = srcset.substr(at, end - at);
    at = end;
    // A URL that ends in commas has no descriptors; the commas separate it.
    if (url.back() == ',') {
      while (!url.empty() && url.back() == ',') url.remove_suffix(1);
    } else {
      // The descriptors run to the next comma outside parentheses.
      int parentheses = 0;
      while (at < srcset.size() && (srcset[at] != ',' || parentheses > 0)) {
        if (srcset[at] == '(') ++parentheses;
        else if (srcset[at] == ')' && parentheses > 0) --parentheses;
        ++at;
      }
    }
    if (!url.empty()) urls.push_back(url);
  }
  return urls;
}

std::vector<std::string_view> styleUrls(std::string_view style) {
  std::vector<std::string_view> urls;
  for (size_t at = 0; at + 4 <= style.size(); ++at) {
    if (!equalsFolded(style.substr(at, 4), "url(")) continue;
    // "url(" inside a longer name ("myurl(") is some other function.
    if (at > 0 && (isAsciiLetter(style[at - 1]) || style[at - 1] == '-' || style[at - 1] == '_')) continue;
    size_t start = at + 4;
    while (start < style.size() && isAsciiBlank(style[start])) ++start;
    size_t end;
    if (start < style.size() && (style[start] == '"' || style[start] == '\'')) {
      char quote = style[start++];
      end = style.find(quote, start);
      if (end == std::string_view::npos) break;
      at = end;
    } else {
      end = style.find(')', start);
      if (end == std::string_view::npos) break;
      at = end;
    }
    std::string_view url = trimmed(style.substr(start, end - start));
    if (!url.empty()) urls.push_back(url);
  }
  return urls;
}

PageLinks readLinks(std::string_view html) {
  Reader reader{html, {}, {}};
  if (nestsTooDeeply(html)) {
    reader.links.tooDeep = true;
    return reader.links;
  }
  Arena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  options.allocator = &Arena::allocate;
  options.deallocator = &Arena::release;
  options.userdata = &arena;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  reader.walk(output->document);
  // The arena takes the tree with it.
  return reader.links;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    int high = text[i] == '%' && i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
    int low = high >= 0 ? hexDigit(text[i + 2]) : -1;
    if (low < 0) {
      out += text[i];
      continue;
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

LinkTarget resolveLink(std::string_view pagePath, std::string_view reference) {
  LinkTarget target;
  reference = trimmed(reference);
  if (hasScheme(reference) || reference.substr(0, 2) == "//") {
    target.external = true;
    return target;
  }
  size_t hash = reference.find('#');
  if (hash != std::string_view::npos) {
    target.hasFragment = true;
    target.fragment = std::string(reference.substr(hash + 1));
    reference = reference.substr(0, hash);
  }
  reference = reference.substr(0, reference.find('?'));
  if (reference.empty()) {
    target.path = std::string(pagePath);
    return target;
  }
  std::string path = percentDecoded(reference);
  std::string joined;
  if (path.front() == '/') {
    joined = path;
  } else {
    size_t slash = pagePath.rfind('/');
    joined = slash == std::string_view::npos ? std::string() : std::string(pagePath.substr(0, slash + 1));
    joined += path;
  }
  std::vector<std::string_view> steps;
  std::string_view rest = joined;
  bool endsInFolder = false;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view step = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (step == "..") {
      if (!steps.empty()) steps.pop_back();
    } else if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
    if (last) {
      endsInFolder = step.empty() || step == "." || step == "..";
      break;
    }
    rest = rest.substr(slash + 1);
  }
  for (std::string_view step : steps) {
    if (!target.path.empty()) target.path += '/';
    target.path += step;
  }
  if (endsInFolder) {
    target.folder = true;
    target.path += target.path.empty() ? "index.html" : "/index.html";
  }
  return target;
}
