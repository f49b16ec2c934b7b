// Writing one document on several threads (parallel.cpp): the block tree in,
// the same bytes in c.out as writeDocument would write, with the top-level
// blocks written in parts by a fixed set of threads and handed on in
// document order.
#pragma once

#include "markdown/conversion.h"

// The whole tree to c.out (and to c's sink, as writeDocument hands it on)
// with up to `threads` threads, the calling one among them, which alone
// appends to c.out and calls the sink. A small document, or one of a
// single top-level block, is written by writeDocument on this thread.
void writeDocumentInParts(const BlockTree& tree, Conversion& c, unsigned threads);
