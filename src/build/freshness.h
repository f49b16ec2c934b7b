// Whether an output of an earlier build is still what its inputs would
// give: a pure function of the record and of stamps, as ninja decides from
// its log. In: what the record says of an output, the stamps of its inputs
// and of the output as they are now, and when the record was written. Out:
// stale (build it), up to date (leave it), or to be checked by content. The
// one idea: a stamp that is not older than the record may belong to an edit
// made in the same tick of the file system's clock, after the file was
// read, so it is never trusted alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "build/record.h"
#include "io/files.h"

enum class Freshness { stale, upToDate, toCheck };

// The record's form of a stamp: size and modification time.
RecordStamp recordStamp(const FileStamp& stamp);

// The permission bits of a stamp's mode.
uint32_t permissionsOf(const FileStamp& stamp);

// Whether a recorded stamp can be trusted: absent, or older than the record.
bool settled(const RecordStamp& stamp, int64_t recordMtimeNs);

// Whether the output as DIR holds it (nothing: not a regular file) is what
// the record says tessel left there.
bool outputMatches(const FileStamp* outputNow, const RecordOutput& recorded);

// The stamp an include has now, or nothing when it does not exist.
using StampLookup = std::function<std::optional<FileStamp>(const std::string& path)>;

// A page (path as the walk names it, stamp as the walk found it) whose
// output the record describes as recorded (nothing: the record has none):
// up to date when its own stamp, its bits, every include's stamp and its
// output's stamp all match; to be checked when they match but one of them
// is not settled. Once the page itself matches, every include is looked up,
// whatever the outcome, so that the caller learns all of them.
Freshness pageFreshness(const RecordOutput* recorded, std::string_view page, const FileStamp& pageStamp,
                        const FileStamp* outputNow, const StampLookup& includeNow, int64_t recordMtimeNs);

// A file copied as it is: the same rule with its one input.
Freshness copyFreshness(const RecordOutput* recorded, std::string_view source, const FileStamp& sourceStamp,
                        const FileStamp* outputNow, int64_t recordMtimeNs);

// Whether a page that the record notes as holding no directive (recorded,
// or nothing) still need not be read.
bool stillPlain(const RecordStamp* recorded, const FileStamp& pageStamp, int64_t recordMtimeNs);
