// Converting one large document on several threads (parallel.cpp): the
// whole text in, the same bytes in c.out (and to c's sink) as parseBlocks
// and writeDocument give, with the block parse run in stretches and the
// writing in parts on a fixed set of threads.
#pragma once

#include <string_view>

#include "markdown/conversion.h"

// The text's fragment to c.out, handed to c's sink as writeDocument hands it
// on, with up to `threads` threads, the calling one among them, which alone
// appends to c.out and calls the sink. A small document is converted on
// this thread alone.
void convertInParts(std::string_view text, Conversion& c, unsigned threads);
