// The entry point, the directory walk and the include expansion. The walk
// lists each directory once as a sorted snapshot, classifies every entry by
// its name alone, and expands each candidate file that holds the include
// marker into an expanded copy beside it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The whole program: arguments, start-up line, walk. Returns the exit status
// of a run that meets no failure.
int tesselMain(int argc, char** argv);

// Walks path and, depth first in byte-wise name order, everything below it.
void scrapDirectory(const std::string& path);

// The text of the expanded copy of file: every line that holds the include
// marker replaced by the content of the file it names. candidate, the path
// of the file being expanded, only feeds the diagnostics of a failure.
std::string tesselFile(std::string_view file, std::string_view candidate = {});

enum class EntryClass { directory, candidate, ignored };

// The name split at every ".", empty components kept.
std::vector<std::string_view> splitFileName(std::string_view name);

// No dot: a directory to walk into; second component "txt" or "html": a
// candidate file; anything else is ignored.
EntryClass classifyEntry(std::string_view name);

// Component 0, "OUT.", component 1: index.html gives indexOUT.html. Only
// meaningful for candidate names.
std::string expandedCopyName(std::string_view name);
