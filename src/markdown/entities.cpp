// Placeholder character references: nothing is decoded.
#include "markdown/tree.h"

void decodeCharRefs(std::string_view in, std::string& out) { out.append(in); }
std::string_view lookupNamedRef(std::string_view) { return {}; }
void appendNumericRef(uint64_t, std::string& out) { out.append("\xEF\xBF\xBD"); }
