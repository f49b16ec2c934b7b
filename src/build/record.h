// The build record: what a build left in its output folder, kept in
// a hidden file at the site root (see recordfile.h) so that the next build can tell, from file stamps alone,
// which outputs are still what their inputs would give. In: the record's
// text (or nothing); out: a BuildRecord, or the same back as text. The one
// idea: every output is listed with the stamps (size, modification time in
// nanoseconds) of every file it was made from and its own stamp, as ninja's
// log does, so a change to an input, to the output, or to the list of inputs
// is seen without reading a byte of any of them.
//
// The format, version 1: a text file of lines, each ending in "\n"; fields
// are separated by one blank; a path is written with every byte below 0x21,
// "%" and 0x7f as "%" and two upper-case hexadecimal digits.
//
//   tessel build record 1
//   folder blog                              a folder tessel made in DIR
//   page index.html 345 1703389200123456789 644
//    input ./index.html 120 1703389100000000000
//    input parts/header.html 88 1703389000000000000
//   copy style.css 900 1703380000000000000 644
//    input ./style.css 900 1703380000000000000
//   plain ./parts/header.html 88 1703389000000000000
//   end 8
//
// "page" and "copy" name an output (relative to DIR) with its size,
// modification time and permission bits (octal) as tessel left it; the
// "input" lines after it are what it was made from: for a page, the page
// itself (as the walk names it), then each include as its directive names
// it; for a copy, its source. An input that did not exist is written with
// "absent" in place of its stamp. "plain" notes a page read and found to hold
// no directive, so it need not be read again while its stamp stays. "end"
// closes the record with the number of lines before it.
//
// After "end", a build that is running appends its journal: a line
// "wrote PATH SIZE MTIME" before it puts an output in place (the stamp the
// output will have), and "made PATH" once it has made a folder, so that a
// build killed outright leaves a record that still names every file it
// wrote. A finished build writes the record anew, without them; a record
// that holds them describes a build that did not finish. A last line cut
// short is left out: its output was never put in place.
//
// Anything else (a
// missing end, an unknown word, another version, a path holding a NUL, an
// output, folder or walked source whose path is empty, absolute, or has an
// empty, "." or ".." component) makes the whole record unusable,
// which means a full build.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Where builds kept the record before it moved to the site root: DIR/.tessel-build.
inline constexpr std::string_view legacyRecordName = ".tessel-build";
inline constexpr std::string_view recordHeader = "tessel build record 1";

// A file's size and modification time, or that it did not exist.
struct RecordStamp {
  bool present = false;
  uint64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const RecordStamp&) const = default;
};

struct RecordInput {
  std::string path;
  RecordStamp stamp;
  bool operator==(const RecordInput&) const = default;
};

enum class OutputKind { page, copy };

struct RecordOutput {
  OutputKind kind = OutputKind::copy;
  RecordStamp stamp;  // the output itself, as tessel left it
  uint32_t permissions = 0;
  std::vector<RecordInput> inputs;
  bool operator==(const RecordOutput&) const = default;
};

struct BuildRecord {
  std::set<std::string> folders;                             // made by tessel, relative to DIR
  std::map<std::string, RecordOutput, std::less<>> outputs;  // by path relative to DIR
  std::map<std::string, RecordStamp> plainPages;             // by path as the walk names it
  // The journal of a build that did not finish (killed): each output it put
  // in DIR, with the stamp it had, and each folder it made, in order.
  std::vector<std::pair<std::string, RecordStamp>> written;
  std::vector<std::string> made;
};

// The record in text, or nothing when the text is not a usable record.
std::optional<BuildRecord> parseRecord(std::string_view text);

// One line of the journal: "wrote PATH SIZE MTIME" (stamp given) or
// "made PATH".
std::string journalLine(std::string_view word, std::string_view path, const RecordStamp* stamp);

std::string formatRecord(const BuildRecord& record);
