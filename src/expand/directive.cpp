// Taking a directive line apart: the marker, the path after " @" (cut at a
// second one), every "}}" deleted from it, and whether Markdown is asked for.
#include "expand/directive.h"

#include "console/console.h"

namespace {

// Deletes every "}}", left to right, pairs not overlapping: "}}}" leaves "}".
std::string deleteClosingBraces(std::string_view piece) {
  std::string path;
  path.reserve(piece.size());
  for (size_t i = 0; i < piece.size(); ++i) {
    if (piece.compare(i, closingBraces.size(), closingBraces) == 0) {
      ++i;
      continue;
    }
    path += piece[i];
  }
  return path;
}

}  // namespace

std::string directiveLocation(std::string_view candidate, const Directive& d) {
  std::string where = "in ";
  if (!candidate.empty()) {
    where += escapeControlBytes(candidate);
    where += ' ';
  }
  where += "line ";
  where += std::to_string(d.lineNumber);
  where += ": ";
  where += escapeControlBytes(d.line);
  where += '\n';
  return where;
}

bool holdsIncludeMarker(std::string_view text) { return text.find(includeMarker) != std::string_view::npos; }

std::optional<Directive> parseDirective(std::string_view line, size_t lineNumber) {
  if (!holdsIncludeMarker(line)) return std::nullopt;
  Directive d;
  d.line = line;
  d.lineNumber = lineNumber;
  d.markdown = line.find(markdownOption) != std::string_view::npos;
  size_t separator = line.find(pathSeparator);
  if (separator == std::string_view::npos) return d;
  d.hasPath = true;
  d.piece = line.substr(separator + pathSeparator.size());
  size_t second = d.piece.find(pathSeparator);
  d.cutShort = second != std::string_view::npos;
  if (d.cutShort) d.piece = d.piece.substr(0, second);
  d.includefile = deleteClosingBraces(d.piece);
  return d;
}
