// The converter's limits in one place: each bounds how much work or memory
// one input can demand, and says which input it stops. Values that the
// dialect itself fixes (six heading levels, three blanks of indentation)
// are grammar and stay with their rule; these are the bounds a hostile text
// would otherwise push.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- nesting ------------------------------------------------------------------

// How deep blocks and inlines nest: the block parse reads quotes, items read
// as blocks and nested parts one level deeper each, and text that would sit
// at level 17 is dropped; the inline parse reads emphasis contents and link
// texts one level deeper each, and leaves deeper text unparsed. Both parses
// and the writer recurse once per level, so this bounds the stack that
// 100,000 nested ">" or "[" would otherwise take, and the inline memos kept
// per level (one set per depth).
constexpr int nestingLimit = 16;

// ---- the inline parse ---------------------------------------------------------

// The longest leaf text the inline parse reads: its positions, and the
// entries of every table built over it, are 32-bit, so that the tables of a
// long leaf take four bytes per byte of text, not eight. The bound stays a
// little under 4 GiB, so that a table's n + 2 entries and the position
// kUnknown still fit. A longer leaf (one paragraph of 4 GiB) is written as
// one text run.
constexpr size_t largestInlineText = 0xFFFFFF00u;

// The bytes that the direct reads of one leaf's searches may walk, all
// together: scanBudgetPerByte times the leaf's length plus scanBudgetSlack.
// Searches read the text itself while the budget lasts, which is cheaper
// than any table for the few constructs of ordinary prose; the first search
// that would overdraw it switches the leaf to tables built in one pass each,
// so 100,000 unclosed "*", "[" or "<" cost linear time, not a rescan of the
// rest of the text from each of them. The slack lets the searches of a
// very short leaf finish without building tables.
constexpr uint32_t scanBudgetPerByte = 2;
constexpr uint32_t scanBudgetSlack = 64;

// The budget of a leaf of n bytes; a leaf too long for the doubled budget to
// fit 32 bits gets n.
constexpr uint32_t scanBudgetFor(uint32_t n) {
  return n <= (UINT32_MAX - scanBudgetSlack) / scanBudgetPerByte ? scanBudgetPerByte * n + scanBudgetSlack : n;
}

// The memoised walks of the emphasis search (search.h) record their answers
// once the walks of a level have taken more than its length divided by
// walkRecordDivisor, plus walkRecordSlack, steps. A step of a walk costs
// several table look-ups, so waiting for as many steps as the level has
// bytes made a long line of many openers three times slower; the slack
// keeps the walks of a short paragraph, which end after a step or two,
// from building the tables that recording needs.
constexpr uint32_t walkRecordDivisor = 16;
constexpr uint32_t walkRecordSlack = 64;

// ---- character references -------------------------------------------------

// A numeric reference's value stops growing once past Unicode (every such
// value gives U+FFFD anyway), so "&#" and any number of digits, as in a
// destination of a million nines, cannot overflow.
constexpr uint64_t pastUnicode = 0x110000;

// In an info word, a numeric reference has 1 to infoRefMaxDigits digits and
// a named one a letter and at most infoRefMaxName - 1 letters or digits in
// all (the dialect's bounds); so the scan from each "&" reads a bounded
// stretch, however long the run of digits or letters after it.
constexpr size_t infoRefMaxDigits = 8;
constexpr size_t infoRefMaxName = 32;

// ---- memory of the block parse and of the definitions ----------------------

// The block array is reserved at once for one block per blockReserveBytes
// bytes of text (documents make about one per 80) and blockReserveSlack
// more, so that it rarely regrows, which would copy it and touch new pages;
// reserved pages never written cost nothing. Past maxReservedBlocks (half a GiB of text) it grows
// as it needs instead, so a huge text of few blocks does not reserve
// gigabytes.
constexpr size_t blockReserveBytes = 32;
constexpr size_t blockReserveSlack = 16;
constexpr size_t maxReservedBlocks = size_t{1} << 24;
// A reservation this large or larger is offered to the caller's advice
// (MarkdownOptions::adviseLarge): one 2 MiB page, which a smaller buffer
// cannot hold whole.
constexpr size_t adviseMinBytes = size_t{2} << 20;

// The bytes that the tree keeps beyond the input (leaves of quotes and
// items, decoded info words, lower-cased ids) share chunks of this size, so
// 100,000 one-word items in quotes cost a few allocations, not 100,000; a
// piece over a quarter of a chunk gets its own string, so a chunk is never
// mostly wasted.
constexpr size_t keptTextChunk = 64 * 1024;

// The definitions table keeps an entry's index + 1 in 32 bits of its slot,
// so it keeps at most this many ids (a later one is dropped); its slots
// start at refSlotsAtFirst and double when half are in use, so a lookup
// probes a few slots on average however many ids are defined.
constexpr size_t maxLinkRefs = 0xFFFFFFFEu;
constexpr size_t refSlotsAtFirst = 16;

// ---- streamed output ------------------------------------------------------

// A conversion that hands its fragment on as it goes (streamMarkdownAsHtml)
// writes a long text run, code block or code span in slices of this many
// input bytes and offers the output between slices, so that the output held
// at once stays near the flush size even for one huge element.
constexpr size_t outputSliceBytes = 64 * 1024;

// ---- writing one document on several threads -------------------------------

// A conversion given more than one thread (MarkdownOptions) parses the
// document's blocks in stretches and writes its top-level blocks in parts
// of contiguous blocks, each on whichever thread takes it. A document of
// fewer than parallelMinBytes bytes is converted on the calling thread alone:
// starting threads would cost more than they save. Parts hold a
// sixteenth of a thread's share of the text, and at least partMinBytes, so
// that a thread slowed by one heavy part does not hold up the rest; at most
// partsAheadPerThread parts per thread are written ahead of the one being
// handed on, which bounds the output held in parts (a 16 MB document on 8
// threads holds about 4 MiB of it).
constexpr size_t parallelMinBytes = 256 * 1024;
// A document uses at most one thread per threadMinBytes bytes (four on
// 1 MB, none but the calling one below 512 KiB): a thread started for less
// costs more than it saves.
constexpr size_t threadMinBytes = 256 * 1024;
// The block parse runs in stretchesPerThread stretches per thread, at most
// maxStretches. A stretch that starts inside a block of the whole text's
// parse (a code block holding blank lines and words) is parsed in vain, and
// its last block may run past its end: at worst each stretch's parse reads
// to the end of the text, so the bound on their number keeps the work
// within a constant times the sequential parse's.
constexpr size_t stretchesPerThread = 4;
constexpr size_t maxStretches = 64;
constexpr size_t partMinBytes = 32 * 1024;
constexpr size_t partsPerThread = 16;
constexpr size_t partsAheadPerThread = 2;
// A part of more than directPartsFactor times that share of text (one long
// list, say) is written straight to the output by the calling thread, so
// that its output is never held whole.
constexpr size_t directPartsFactor = 4;
