// Whole-file reading and writing, the two line helpers of the include
// expansion, and the reservation of a large buffer that is about to be
// filled. Paths go to the file system byte for byte; texts are bytes,
// unchanged. A failed read or write ends the run through check; only
// readFileOutcome hands a failure back, so that a caller can add diagnostics
// before it ends the run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "errors.h"

// A failed file operation: the operation word ("open", "read", "write" or
// "close"), a blank, the path, ": " and the system's description.
Error fileError(std::string_view operation, std::string_view path, int errnum);

// What a file was when it was read: enough to tell later, without reading
// it again, whether it is still the same file with the same bytes.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtimeNs = 0;  // modification time in nanoseconds since the epoch
  uint32_t mode = 0;    // type and permission bits
};

FileStamp stampOf(const struct stat& info);

struct ReadOutcome {
  std::string text;
  std::optional<Error> error;
  FileStamp stamp;  // from the open file, when the read succeeded
};

// Reads path whole: one open, an fstat for the size, a read loop into one
// buffer. Prints nothing and never ends the run.
ReadOutcome readFileOutcome(const std::string& path);

// The whole content of path; on failure the red path line and the fatal line.
std::string readFile(const std::string& path);

// Creates or truncates path (mode 0644 less the umask for a new file) and
// writes newContent whole, then prints the green path line. On failure the
// fatal line and nothing else.
void writeFile(const std::string& path, std::string_view newContent);

// The same write, its failure handed back instead of ending the run; prints
// nothing.
std::optional<Error> writeFileOutcome(const std::string& path, std::string_view newContent);

// The same write, the content produced while the file is open: fill hands
// each piece, in order, to the function it is given, which writes it at
// once. After a failed write later pieces are dropped; the first failure
// comes back, as from writeFileOutcome.
std::optional<Error> writeFileWith(const std::string& path,
                                   const std::function<void(const std::function<void(std::string_view)>&)>& fill);

// Room for at least `size` bytes in text, of which the next `filling`
// bytes after its end are about to be written. Fresh pages cost a fault
// each when first written, and on a big document those faults are a good
// part of the run; so a large buffer is mapped in 2 MiB pages where the
// system allows it, and the pages to be filled are made present in one
// call, about twice as fast as faulting them in one by one.
void reserveForFilling(std::string& text, size_t size, size_t filling);

// The pieces of text between "\n" characters: n newlines give n + 1 lines.
// The views point into text.
std::vector<std::string_view> getLines(std::string_view text);

// Every element followed by one "\n", in order.
std::string concatStringsWithJumps(const std::vector<std::string_view>& lines);
