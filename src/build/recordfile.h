// The build record as a file: loaded once when a build starts and saved on
// every way out (the end, a failure, an interruption), so that it always
// describes what DIR holds. It lives at the site root, hidden, where neither
// the build nor a web server serving DIR ever sees it: .tessel-build-public
// for -o public, one file per output folder. In: the record's path; out: a
// RecordFile whose record the build changes file by file as it changes DIR.
// The one idea: the text last read or written is kept, so a record that did
// not change is not written again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "build/record.h"
#include "io/errors.h"

struct RecordFile {
  std::string path;      // at the site root: recordPathFor
  std::string text;      // as last read or written
  BuildRecord record;    // what DIR holds now
  bool usable = false;   // a record was read and could be parsed
  bool changed = false;  // record differs from text
  // When the record was written: a source stamp no older than that may
  // belong to an edit made in the same tick of the file system's clock.
  int64_t mtimeNs = 0;
  // The journal of this build, appended to the record file on disk until
  // the record is written anew: open once the first line is written.
  int journalFd = -1;
};

// The most a record can take: a line of about 60 bytes for each output and
// each of its inputs, so 64 MiB hold a site of a quarter of a million
// outputs with three inputs each, far beyond a hand-maintained site. A file
// larger than that at the record's place was never written by tessel, and
// reading it whole (it may be sparse, of any size) would cost more memory
// than the build.
inline constexpr uint64_t recordSizeLimit = uint64_t{64} << 20;

// Whether an earlier build into dir left its record.
bool hasBuildRecord(const std::string& dir);

// The record at path. One that is missing or cannot be read is no record
// (a full build); one that cannot be parsed is no record either, and is
// written again on the way out. Something that is no regular file, or a
// file larger than recordSizeLimit, is not read at all: a warning says so,
// and the build is a full one.
RecordFile loadRecord(const std::string& path);

// loadRecord in two halves, for a build that reads the record while it
// walks the site: the first looks at file.path (and gives the warning, in
// its place among the console lines) and says whether there is a record to
// read; the second reads and parses it, and prints nothing.
bool lookAtRecord(RecordFile& file);
void readRecord(RecordFile& file);

// The record of the build into DIR: at the site root, ".tessel-build-" and
// DIR's path from the root when that is a plain name ("public"), else
// ".tessel-build." and a hash of that path ("../www", "out/site"), so that
// two output folders never share one and "-o public/" and "-o ./public"
// find the same. rootReal and outReal are the real paths of the site root
// and of DIR.
std::string recordPathFor(const std::string& rootReal, const std::string& outReal);

// The record at path or, when that is no record, the one an earlier build
// left at legacyPath (in DIR), taken over: it is written to path on the way
// out even when nothing changed.
RecordFile loadRecordOrLegacy(const std::string& path, const std::string& legacyPath);

// Writes the record when it changed, through a temporary and a rename; a
// journal appended since is gone with the old file.
std::optional<Error> saveRecord(RecordFile& file);

// Appends one journal line (see record.h) to the record on disk, writing
// the record first where no usable one stands there: called before an
// output is put in place, with the stamp it will have, and once a folder
// is made, so that a build killed at any moment leaves a record that names
// every file tessel wrote. An error means the output must not be put in
// place.
std::optional<Error> journalWrite(RecordFile& file, std::string_view rel, const RecordStamp& stamp);
// The same line appended to a journal already open (journalFd), by a thread
// other than the one that owns the record: for an output put in place ahead
// of its turn. The owner must not close the journal meanwhile.
std::optional<Error> journalWriteTo(int journalFd, const std::string& path, std::string_view rel,
                                    const RecordStamp* stamp);
std::optional<Error> journalFolder(RecordFile& file, std::string_view rel);
