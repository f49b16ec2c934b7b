// Nested parts, as the build reads a page: a raw include that itself holds
// directive lines is expanded where it is included, and so on, to
// partNestingLimit levels. In: the page's text and how to read a file; out:
// the Page whose raw includes hold their expansions, every file reached at
// any depth, and the failures as values. The one idea: the chain of files
// on the way down (by identity, as a link or a second name is the same
// file) is all that a cycle check needs, and the recursion stops at the
// limit, so no input can take it deeper; what the parts expand to is
// bounded by what the distinct files hold (16 MiB, or 16 times that), so a
// part included again and again at every level cannot multiply either. Converted Markdown is never
// searched for directives; the default mode never nests at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "expand/page.h"
#include "io/files.h"

inline constexpr size_t partNestingLimit = 16;

// A file that a page takes in, at any depth, as its directive names it.
struct ReachedFile {
  std::string path;
  FileStamp stamp;
};

// Reads the page as readPage does, then expands each raw include that holds
// the marker. A part's expansion is its text with each directive line
// replaced by its file (the lines joined by line feeds, as the part has
// them, so a part without directives goes in byte for byte). reached gets
// every file reached, each once, depth first in line order. candidate is
// the page as the walk names it ("./a.html"), pageStamp its stamp.
// markdown is how a Markdown include inside a part is converted (the
// threads it may take); the output is the same for any.
std::vector<IncludeFailure> readNestedPage(std::string_view file, std::string_view candidate,
                                           const FileStamp& pageStamp, Page& page, bool allFailures,
                                           const IncludeReader& reader, std::vector<ReachedFile>& reached,
                                           const MarkdownOptions& markdown = {});
