// One page taken apart and put together again: its text in, the copy's
// bytes out. Reading is split from joining: all of a page's includes are
// read first, so a page whose include fails writes nothing, and callers
// that go on after a failure (or only check) get every failure as a value
// instead of the end of the run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expand/directive.h"
#include "io/errors.h"
#include "io/files.h"
#include "markdown/markdown.h"

// A directive whose file could not be had.
struct IncludeFailure {
  Error error;              // the fatal line's text and its diagnostics
  bool readFailed = false;  // the read failed: a red line for path comes first
  std::string path;         // the include path, as the directive names it
  size_t lineNumber = 0;
  std::string hint;         // the likely slip, or empty; error.details shows it as "hint: ..."
  // When the failing directive stands in a part (nested parts, build mode):
  // that part as its directive names it and the line there; lineNumber is
  // then the page's directive that leads to it.
  std::string inPart;
  size_t inPartLine = 0;
};

// The failure of a directive that names no file, and of one whose file
// could not be read; candidate, the file that holds the directive, only
// feeds the diagnostics.
IncludeFailure directiveWithoutPath(std::string_view candidate, const Directive& d);
IncludeFailure unreadableInclude(std::string_view candidate, const Directive& d, Error e);

// A page taken apart: its lines, its directives in line order, and the text
// that each directive's file holds, read whole.
// Where a stretch of an expanded part's lines came from: lineCount lines of
// file from its line firstLine on, or, converted from Markdown (whose lines
// are not the Markdown file's), lineCount lines made by the directive on
// line firstLine of file.
struct PartSpan {
  size_t lineCount = 0;
  std::string file;
  size_t firstLine = 0;
  bool converted = false;
};

struct Page {
  std::vector<std::string_view> lines;  // views into the page's text
  std::vector<Directive> directives;
  std::vector<ReadOutcome> includes;  // one for each directive, in order
  // For a raw include that nested parts expanded (build mode), where the
  // lines of its expansion came from; empty for any other, whose text is
  // its file's. One for each directive, or none at all.
  std::vector<std::vector<PartSpan>> partSpans;
};

// How an include's file is read (markdown: for a Markdown directive):
// readFileOutcome, unless a caller that reads the same parts for many pages
// keeps them, or only wants to learn which files a page takes in.
using IncludeReader = std::function<ReadOutcome(const std::string& path, bool markdown)>;

// The reader of a page whose copy is written at once, to the path copy:
// a large Markdown include is mapped rather than copied (mapFileOutcome),
// as the converter only reads it, unless it is the file at copy. While the
// page is held, anyone who opens such an include for writing waits; so a
// caller writes nothing else while it holds one. writeCopy stops with the
// read error where such a file was cut short all the same.
IncludeReader mappingMarkdown(const std::string& copy);

// The failure of the first include of page that was mapped and cut short
// (its read error, as a failed read of it shows it), or nothing.
std::optional<IncludeFailure> cutShortInclude(std::string_view candidate, const Page& page);

// Splits file into lines and reads the file of every directive, in order.
// Prints nothing and never ends the run: the failures come back, the first
// one only unless allFailures. candidate, the path of the page, only feeds
// the diagnostics.
std::vector<IncludeFailure> readPage(std::string_view file, std::string_view candidate, Page& page,
                                     bool allFailures = false, const IncludeReader& reader = nullptr);

// The copy's text of a page read without failure: every line, and in place
// of each directive its file's text (converted when it asks for Markdown),
// each followed by one "\n". Running out of memory in a conversion ends the
// run with "convert PATH: cannot allocate memory".
std::string assembleCopy(const Page& page);

// Where the bytes of a copy go, in order.
using ByteSink = std::function<void(std::string_view)>;

// The same bytes, handed to sink as they are made instead of held: the
// lines, the plain includes and the Markdown conversions all pass through
// one buffer of copyBufferSize bytes, reused, so that a copy of any size
// costs that much memory beside the page and its includes. Running out of
// memory in a conversion stops the copy and hands back "convert PATH:
// cannot allocate memory" (the bytes given to sink so far are a part).
// A large Markdown include is converted on up to markdown.threads threads;
// the bytes are the same for every count. One that was mapped and cut short
// while it was converted stops the copy with its read error (see
// cutShortInclude).
// 64 KiB: a buffer of 1 MiB cost a page fault for each of its 256 pages
// on every large copy, a tenth of the time of a 1 MB Markdown include.
inline constexpr size_t copyBufferSize = size_t{1} << 16;
std::optional<Error> writeCopy(const Page& page, const ByteSink& sink, const MarkdownOptions& markdown = {});

// Where a stretch of a copy's lines came from: lines firstLine to firstLine +
// lineCount - 1 of the copy (counted from 1) are the page's own lines from
// sourceLine on, when directive is ownLines; else the text of
// page.directives[directive]'s file from its first line on, or, when that
// directive converts Markdown, the HTML made of it, whose lines are not the
// file's.
struct CopySpan {
  size_t firstLine = 0;
  size_t lineCount = 0;
  size_t directive = 0;
  size_t sourceLine = 0;
  const PartSpan* part = nullptr;  // within an expanded part: where its lines came from
};
inline constexpr size_t ownLines = static_cast<size_t>(-1);

// The copy's bytes, the same as assembleCopy's, held whole, with the span of
// every stretch of its lines, in order. Running out of memory throws.
std::string assembleCopyWithOrigins(const Page& page, std::vector<CopySpan>& spans);

// The red path line that comes before a failure's fatal line when the
// include's read failed; nothing for a directive that named no file.
void printUnreadLine(const IncludeFailure& failure);

// Every file a page names, each once, in line order: the includes read,
// then those that could not be.
std::vector<std::string> includePaths(const Page& page, const std::vector<IncludeFailure>& failures);
