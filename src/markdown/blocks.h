// The block parse (blocks.cpp), the converter's first phase.
#pragma once

#include <string_view>

#include "markdown/conversion.h"

// The whole text in, the document tree out; enters the link reference
// definitions into c.refs and keeps in c.texts the bytes the tree needs
// beyond the input.
BlockTree parseBlocks(std::string_view text, Conversion& c);
