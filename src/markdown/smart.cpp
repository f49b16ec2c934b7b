// Placeholder smart-punctuation pass: copies the run unchanged.
#include "markdown/tree.h"

void smartPunctuate(std::string_view escapedRun, SmartState&, std::string& out) { out.append(escapedRun); }
