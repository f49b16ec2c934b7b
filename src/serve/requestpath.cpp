// One pass over the raw path decodes it into steps; the checks then look at
// whole steps, so "a..b" is a name like any other while "a/../b" is refused.
#include "serve/requestpath.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether relative is prefix itself or lies below it.
bool atOrBelow(std::string_view relative, std::string_view prefix) {
  if (!relative.starts_with(prefix)) return false;
  return relative.size() == prefix.size() || relative[prefix.size()] == '/';
}

}  // namespace

std::optional<RequestTarget> parseRequestPath(std::string_view rawPath) {
  if (rawPath.empty() || rawPath.front() != '/') return std::nullopt;
  std::string decoded;
  decoded.reserve(rawPath.size());
  for (size_t i = 0; i < rawPath.size(); ++i) {
    char c = rawPath[i];
    if (c == '%') {
      int high = i + 2 < rawPath.size() ? hexValue(rawPath[i + 1]) : -1;
      int low = high >= 0 ? hexValue(rawPath[i + 2]) : -1;
      if (low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (c == '\0' || c == '\\') return std::nullopt;
    decoded += c;
  }
  RequestTarget target;
  target.trailingSlash = decoded.back() == '/';
  // Steps one by one; empty ones ("//etc") are no names and are dropped.
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view step = std::string_view(decoded).substr(start, end - start);
    if (step == "." || step == "..") return std::nullopt;
    if (!step.empty()) {
      if (!target.relative.empty()) target.relative += '/';
      target.relative += step;
    }
    start = end + 1;
  }
  return target;
}

bool mayServe(std::string_view relative, const ServeRules& rules) {
  if (atOrBelow(relative, reservedStep)) return false;
  for (const std::string& never : rules.neverServed)
    if (atOrBelow(relative, never)) return false;
  bool hidden = relative.starts_with('.') || relative.find("/.") != std::string_view::npos;
  return !hidden || (rules.hiddenPublished && rules.hiddenPublished(relative));
}
