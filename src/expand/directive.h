// The include directive: a line that holds the include marker, taken apart
// once into a Directive. That one value feeds the read of its file, the
// Markdown conversion it may ask for, and every diagnostic and hint when
// the read fails, so no two of them can read a line differently.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// "{{tessel " : two opening braces, the word, one blank.
inline constexpr std::string_view includeMarker = "{{tessel ";
inline constexpr std::string_view pathSeparator = " @";
inline constexpr std::string_view markdownOption = "--md-to-html";
inline constexpr std::string_view closingBraces = "}}";

bool holdsIncludeMarker(std::string_view text);

// One directive line, taken apart.
struct Directive {
  std::string_view line;    // the whole line as it stands in the page
  size_t lineNumber = 0;    // counted from 1
  bool hasPath = false;     // the line holds " @"
  std::string_view piece;   // after the first " @", up to a second one
  bool cutShort = false;    // a second " @" ended piece
  std::string includefile;  // piece with every "}}" deleted, left to right
  bool markdown = false;    // the line holds "--md-to-html" anywhere
};

// The directive on line, or nothing when the line does not hold the marker.
std::optional<Directive> parseDirective(std::string_view line, size_t lineNumber);

// The first diagnostic line of a directive: "in PAGE line N: LINE", control
// bytes escaped.
std::string directiveLocation(std::string_view candidate, const Directive& d);
