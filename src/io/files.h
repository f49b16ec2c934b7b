// Whole-file reading, writing and comparing, which file a stamp is, the two
// line helpers of the include expansion, and the reservation of a large
// buffer that is about to be filled, with the advice on its pages. Paths go to the file system byte for byte; texts are bytes,
// unchanged. A write replaces its file whole, through a temporary and a
// rename, wherever a rename keeps what the file is. A failed read or write
// ends the run through check; the ...Outcome forms hand the failure back
// instead, so that a caller can add diagnostics or go on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>

#include "io/errors.h"
#include "io/mapped.h"
#include "io/replace.h"


// Which file it is, whatever name leads to it: its device and inode.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileIdentityHash {
  size_t operator()(const FileIdentity& id) const { return std::hash<uint64_t>()(id.device * 0x9E3779B97F4A7C15u ^ id.inode); }
};

// What a file was when it was read: enough to tell later, without reading
// it again, whether it is still the same file with the same bytes.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtimeNs = 0;  // modification time in nanoseconds since the epoch
  uint32_t mode = 0;    // type and permission bits

  FileIdentity identity() const { return {device, inode}; }
};

FileStamp stampOf(const struct stat& info);

// The identity of the file that information describes, as its stamp has it.
inline FileIdentity identityOf(const struct stat& info) { return stampOf(info).identity(); }

// The real path of path (every link followed, every "." and ".." gone), or
// nothing when it cannot be had.
std::optional<std::string> realPath(const std::string& path);

// Whether the real path path is folder or lies below it.
bool isAtOrBelow(const std::string& path, const std::string& folder);

struct ReadOutcome {
  std::string text;
  std::optional<Error> error;
  FileStamp stamp;  // from the open file, when the read succeeded
  // A file mapped instead of read (mapFileOutcome): its bytes are the
  // mapping's, and text is empty.
  std::shared_ptr<const MappedFile> mapped;

  std::string_view bytes() const { return mapped ? mapped->bytes : std::string_view(text); }
};

// Reads path whole: one open, an fstat for the size, a read loop into one
// buffer. Prints nothing and never ends the run: a buffer that cannot be
// had is the error "read PATH: cannot allocate memory".
// openFlags are added to the open's own (O_NOFOLLOW, for a file that must
// not be a link).
ReadOutcome readFileOutcome(const std::string& path, int openFlags = 0);

// The same read of a file expected to hold at most limit bytes: a larger
// regular file is not read, and the outcome is "read PATH: file too large".
ReadOutcome readFileWithin(const std::string& path, size_t limit);

// The same read, but a regular file of mapThreshold to mapLimit bytes that
// can be held unchanged is mapped rather than copied (see MappedFile): for
// a text that is only read, by a caller that asks cutShortError before it
// keeps anything made of it. While it is mapped, anyone who opens the file
// for writing waits, this process too: notAt is the path the caller is
// about to write, if any, and the file there is read instead (looked at
// only when a file is about to be mapped).
ReadOutcome mapFileOutcome(const std::string& path, const std::string& notAt = {});

// The read error of a file that was mapped and cut short while it was
// (its lost bytes were read as zeros), or nothing.
std::optional<Error> cutShortError(const ReadOutcome& read, const std::string& path);

// The whole content of path; on failure the red path line and the fatal line.
std::string readFile(const std::string& path);

// Looks at the file that a write is about to replace, as opened, and hands
// back why it must not be replaced, or nothing.
using WriteGuard = std::function<std::optional<Error>(const FileStamp& target)>;

// Writes newContent whole as the file path, then prints the green path line;
// on failure the fatal line and nothing else. A symbolic link at path is
// followed and stays. The file is opened for writing first, created (mode
// 0644 less the umask) when missing but never truncated: every failure to
// open is reported as "open PATH: ..." with the error that opening gives,
// and guard, when given, sees the opened file before anything is written;
// its refusal is the write's failure. A regular file with one name is then
// replaced whole: newContent goes to a temporary beside it (the file's
// owner, group and permission bits), which is renamed over it, so a reader
// sees the old bytes or the new ones and a failed write leaves the old file
// whole. Where that cannot be done (more than one hard link, not a regular
// file, no temporary can be made or given the old owner, the rename is
// refused) the opened file is truncated and rewritten in place, as a plain
// write would.
void writeFile(const std::string& path, std::string_view newContent, const WriteGuard& guard = {});

// The same write, its failure handed back instead of ending the run; prints
// nothing.
std::optional<Error> writeFileOutcome(const std::string& path, std::string_view newContent,
                                      const WriteGuard& guard = {});

// The same write, the content made by fill while it is written (see
// ContentFill): through the temporary it is never held whole, and an error
// from fill leaves the old file whole as a failed write does. Where the file
// is rewritten in place, fill's pieces are gathered first, so that a content
// that cannot be made never truncates the file.
std::optional<Error> writeFileWith(const std::string& path, const ContentFill& fill, const WriteGuard& guard = {});

// The file at path (not followed when it is a link), opened for its times,
// when it is a regular file that holds exactly bytes and guard lets it be
// written; -1 otherwise. standing is the identity of what stands at path,
// when anything does. Reads only: for a write that is decided on one thread
// and done on another.
int openIfHolding(const std::string& path, std::string_view bytes, const WriteGuard& guard,
                  std::optional<FileIdentity>& standing);

// Sets the modification time of the file open as fd to now, as a rewrite
// would leave it; 0 or the error number.
int touchFile(int fd);

// Whether the file at path (not followed when it is a link) holds exactly
// bytes. Compared in blocks, so that a large file costs no more memory than
// a block.
bool fileHolds(const std::string& path, std::string_view bytes);

// The same, or nothing when the file cannot be opened (no descriptor to
// spare, say): a comparison that was not made, not a difference.
std::optional<bool> fileHoldsOutcome(const std::string& path, std::string_view bytes);

// Whether the file at a (a link followed) and the file at b (not followed)
// hold the same bytes; the same comparison, block by block.
bool sameContent(const std::string& a, const std::string& b);

// Room for at least `size` bytes in text, of which the next `filling`
// bytes after its end are about to be written. Fresh pages cost a fault
// each when first written, and on a big document those faults are a good
// part of the run; so a large buffer is mapped in 2 MiB pages where the
// system allows it, and the pages to be filled are made present in one
// call, about twice as fast as faulting them in one by one.
void reserveForFilling(std::string& text, size_t size, size_t filling);

// Advises the system to map the whole 2 MiB stretches of the buffer at
// begin in 2 MiB pages (changes no byte; a system without them ignores it):
// the converter's MarkdownOptions::adviseLarge. Inline, so that a command
// that converts without reading through this unit need not link it.
inline void adviseHugePages(void* begin, size_t bytes) {
#ifdef MADV_HUGEPAGE
  // Only the whole 2 MiB stretches inside the buffer.
  constexpr uintptr_t huge = uintptr_t{2} << 20;
  const uintptr_t start = reinterpret_cast<uintptr_t>(begin);
  const uintptr_t hugeBegin = (start + huge - 1) & ~(huge - 1);
  const uintptr_t hugeEnd = (start + bytes) & ~(huge - 1);
  if (hugeEnd > hugeBegin) madvise(reinterpret_cast<void*>(hugeBegin), hugeEnd - hugeBegin, MADV_HUGEPAGE);
#else
  (void)begin, (void)bytes;
#endif
}


// The pieces of text between "\n" characters: n newlines give n + 1 lines.
// The views point into text.
std::vector<std::string_view> getLines(std::string_view text);

// Every element followed by one "\n", in order.
std::string concatStringsWithJumps(const std::vector<std::string_view>& lines);
