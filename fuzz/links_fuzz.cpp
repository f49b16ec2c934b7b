// Arbitrary bytes as a built page into the link reader, and every reference
// it finds into the resolver, from a page two folders down; an abort when
// anything that must hold for every page does not: reading the same bytes
// twice finds the same references and anchors, every reference stands on a
// line of the page, and a reference that stays on the site resolves to a
// plain path below the root (no leading "/", no empty, "." or ".." step),
// the page itself when it names no path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check/links.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

void requirePlainPath(const std::string& path) {
  require(!path.empty() && path.front() != '/' && path.back() != '/');
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view step = std::string_view(path).substr(start, slash == std::string::npos ? slash : slash - start);
    require(!step.empty() && step != "." && step != "..");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
}

void requireResolves(std::string_view reference) {
  LinkTarget target = resolveLink("a/b/page.html", reference);
  if (target.external) return;
  requirePlainPath(target.path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  PageLinks first = readLinks(html);
  PageLinks second = readLinks(html);
  require(first.references.size() == second.references.size() && first.anchors == second.anchors &&
          first.tooDeep == second.tooDeep && first.hasBase == second.hasBase);
  size_t lines = 1;
  for (char c : html) lines += c == '\n';
  for (size_t i = 0; i < first.references.size(); ++i) {
    const LinkReference& r = first.references[i];
    require(r.value == second.references[i].value && r.line == second.references[i].line);
    require(r.line >= 1 && r.line <= lines);
    requireResolves(r.value);
  }
  // The bytes themselves as a reference, too: the resolver takes anything.
  requireResolves(html.substr(0, 256));
  return 0;
}
