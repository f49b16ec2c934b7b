// The expansion as the plain default run has it: a page's text in, its
// copy's text out, or the end of the run by the fatal-error rule at the
// first failure.
#pragma once

#include <string>
#include <string_view>

// The text of the expanded copy of file: every line that holds the include
// marker replaced by the content of the file it names. A failure ends the
// run by the fatal-error rule, and so does running out of memory ("convert
// PATH" for a Markdown include, "expand CANDIDATE" otherwise, both ending
// in "cannot allocate memory"). candidate, the path of the file being
// expanded, only feeds the diagnostics of a failure.
std::string tesselFile(std::string_view file, std::string_view candidate = {});
