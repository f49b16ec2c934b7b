// The conditional and partial parts of a file's answer, as plain functions
// of header values: the date format of Last-Modified and If-Modified-Since,
// the comparison of an ETag with If-None-Match, and the one byte range of
// Range. What cannot be read is treated as absent, as HTTP allows: the
// answer is then the whole file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since the epoch; English
// names from a table, never the locale's.
std::string httpDate(int64_t seconds);

// The seconds of a date in that form; nothing for any other text.
std::optional<int64_t> parseHttpDate(std::string_view text);

// Whether an If-None-Match value ("*", or a list of tags, weak or strong)
// matches etag, compared the weak way.
bool noneMatchHits(std::string_view ifNoneMatch, std::string_view etag);

// A decimal number without sign that fits 64 bits (at most 19 digits);
// nothing for anything else, an empty text included.
std::optional<uint64_t> readCount(std::string_view text);

struct ByteRange {
  enum Kind { whole, part, unsatisfiable };
  Kind kind = whole;
  uint64_t first = 0;  // for a part: the first and last byte, inclusive
  uint64_t last = 0;
};

// What a Range value asks of a file of size bytes. One range is answered;
// a list of several, or a value that cannot be read, gets the whole file.
ByteRange parseRange(std::string_view range, uint64_t size);
