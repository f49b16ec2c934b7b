// Which entries of the walk are sources, and what each one is. An entry of
// the default mode is classified by its name alone, and a candidate's copy is
// named from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

enum class EntryClass { directory, candidate, ignored };

// The name split at every ".", empty components kept.
std::vector<std::string_view> splitFileName(std::string_view name);

// No dot: a directory to walk into; second component "txt" or "html": a
// candidate file; anything else is ignored.
EntryClass classifyEntry(std::string_view name);

// Component 0, "OUT.", component 1: index.html gives indexOUT.html. Only
// meaningful for candidate names.
std::string expandedCopyName(std::string_view name);

// Whether a candidate found by the walk is read: not a named pipe, socket or
// device, nor a link to one (opening a pipe would wait for a writer forever).
bool isReadableCandidate(const std::string& path, mode_t mode);
