// The build record as a file in DIR: loaded once when a build starts and
// saved on every way out (the end, a failure, an interruption), so that it
// always describes what DIR holds. In: DIR/.tessel-build; out: a RecordFile
// whose record the build changes file by file as it changes DIR. The one
// idea: the text last read or written is kept, so a record that did not
// change is not written again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "build/record.h"
#include "io/errors.h"

struct RecordFile {
  std::string path;      // DIR/.tessel-build
  std::string text;      // as last read or written
  BuildRecord record;    // what DIR holds now
  bool usable = false;   // a record was read and could be parsed
  bool changed = false;  // record differs from text
  // When the record was written: a source stamp no older than that may
  // belong to an edit made in the same tick of the file system's clock.
  int64_t mtimeNs = 0;
};

// The record at path. One that is missing or cannot be read is no record
// (a full build); one that cannot be parsed is no record either, and is
// written again on the way out.
RecordFile loadRecord(const std::string& path);

// Writes the record when it changed, through a temporary and a rename.
std::optional<Error> saveRecord(RecordFile& file);
