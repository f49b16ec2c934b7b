// A linear search of a short table: a request looks up one extension, and
// the table has fewer entries than a hash would need to pay off.
#include "serve/mime.h"

namespace {

struct TypeRow {
  std::string_view extension;  // lower case, without the dot
  std::string_view type;
};

constexpr TypeRow typeTable[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml"},
    {"pdf", "application/pdf"},
    {"wasm", "application/wasm"},
    {"mp4", "video/mp4"},
};

bool sameLetters(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::string_view extensionOf(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  // A name that is all extension (".htaccess") has none.
  if (dot == std::string_view::npos || dot == 0) return {};
  return last.substr(dot + 1);
}

}  // namespace

std::string_view contentTypeFor(std::string_view name) {
  std::string_view extension = extensionOf(name);
  for (const TypeRow& row : typeTable)
    if (sameLetters(extension, row.extension)) return row.type;
  return "application/octet-stream";
}

bool isHtmlName(std::string_view name) {
  std::string_view extension = extensionOf(name);
  return sameLetters(extension, "html") || sameLetters(extension, "htm");
}
