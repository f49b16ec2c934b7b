// Paths taken apart by "/" and put together again.
#include "site/path.h"

std::string plainPath(std::string_view path) {
  std::string plain;
  // Empty names are dropped in the loop, so a leading "/" is kept here, or "/a" would become "a".
  if (!path.empty() && path.front() == '/') plain = "/";
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view name = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!name.empty() && name != ".") {
      // "/a//./b/" grows as "/", "/a", "/a/b": the root's slash already separates the first name.
      if (!plain.empty() && plain.back() != '/') plain += '/';
      plain += name;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return plain.empty() ? "." : plain;
}

std::string_view folderOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  // For "/a" the slash is at 0, and an empty result would read as no folder.
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string_view SitePath::rel() const {
  std::string_view path = walk;
  size_t slash = path.find('/');
  // The cut is at the first "/", so this holds for a root of one name, such as ".".
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path += folder;
  path += '/';
  path += name;
  return path;
}

std::string SitePath::in(std::string_view folder) const { return joinPath(folder, rel()); }

// The pieces are views into text, which must outlive them. Empty text still gives one empty piece,
// so index 0 exists.
std::vector<std::string_view> splitAt(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}
