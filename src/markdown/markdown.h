// The Markdown conversion: the whole text of one included file in, its HTML
// fragment out. Bytes in, bytes out; every input is valid and the call never
// fails. Each call starts from fresh state, so two conversions share nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// How a conversion may run; the fragment is the same bytes for every choice.
struct MarkdownOptions {
  // Threads that write one document, the calling one among them: a large
  // document's top-level blocks are converted in parts on up to this many
  // threads (a small one stays on the calling thread). 1: the calling
  // thread alone.
  unsigned threads = 1;
  // When set, called with each large buffer the conversion reserves (the
  // block array) before anything is written to it, so that the caller can
  // advise the system on its pages (2 MiB pages spare a large document most
  // of its page faults). The converter makes no system call of its own; the
  // call must change no byte.
  void (*adviseLarge)(void* begin, size_t bytes) = nullptr;
};

std::string markdownToHtml(std::string_view text, const MarkdownOptions& options = {});

// The same fragment appended to `out`, which may already hold text. A page's
// expansion converts straight into the page's text this way, so a large
// fragment is written once instead of being copied into the page afterwards.
void appendMarkdownAsHtml(std::string_view text, std::string& out, const MarkdownOptions& options = {});

// The room that appendMarkdownAsHtml makes after the end of `out` for the
// fragment of a text of textSize bytes: twice the input. Most documents need
// about 1.25 times, and pages of the reservation that are never written cost
// no memory, while a regrowth near the end would hold the old and the new
// copy at once.
constexpr size_t htmlReservation(size_t textSize) { return 2 * textSize + 64; }

// Where a streamed fragment goes: called with each full buffer's bytes.
using HtmlSink = std::function<void(std::string_view)>;

// The same fragment, appended to `buffer` (which may already hold text) and
// handed to sink whenever buffer holds flushAt bytes or more at one of the
// writer's flush points, after which buffer is emptied and reused: the
// whole buffer goes each time, what it held before the fragment too. On
// return buffer holds what was not handed on. The converter does no I/O of
// its own; so only about flushAt bytes of output (a little more when one
// element writes more at once) are held however long the fragment is.
// With several threads, the sink is called on the calling thread only.
void streamMarkdownAsHtml(std::string_view text, std::string& buffer, size_t flushAt, const HtmlSink& sink,
                          const MarkdownOptions& options = {});
