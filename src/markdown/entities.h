// Character references (entities.cpp): the HTML standard's named references
// and the numeric ones, and the two decoders built on them: the text-content
// decoding that link destinations go through, and the stricter decoding of a
// fenced code block's info word.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Decodes every character reference in `in` as the HTML standard does in text
// content (named, legacy names without ';', numeric with its replacements),
// writing UTF-8 appended to out; references that name nothing stay as written.
void decodeCharRefs(std::string_view in, std::string& out);

// An info word decoded: a backslash before ASCII punctuation gives that
// character, and "&#x" hex digits ";", "&#" digits ";" and "&" name ";" give
// the character they stand for (a name HTML does not define stays as
// written); everything else is copied.
std::string decodeInfoWord(std::string_view in);

// The UTF-8 bytes of the named reference `name` (without '&', with its ';'
// when it has one), or an empty view when the table has no such name.
std::string_view lookupNamedRef(std::string_view name);

// Appends the character for numeric reference `value` with the standard's
// replacements (0, surrogates and values past U+10FFFF give U+FFFD; 0x80-0x9F
// follow the Windows-1252 table), as UTF-8.
void appendNumericRef(uint64_t value, std::string& out);
