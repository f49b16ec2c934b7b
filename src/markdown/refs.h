// The link reference definitions of one conversion: the block parse enters
// each definition by its id (lower-cased), the inline parse looks ids up.
// A later definition of an id replaces the earlier one. The idea: one array
// of entries in definition order, and open addressing over their indices in
// an array of eight-byte slots, so the slots of thousands of definitions
// stay small and a lookup compares ids only where the hashes agree.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// Views into the input or into Conversion::texts, which outlive the table.
struct LinkRef {
  std::string_view dest;
  std::string_view title;  // empty when the definition has none
};

// The definitions by id, lower-cased byte-wise (ASCII letters only): one
// entry per id, and open addressing over the entries' indices in an array
// of slots, a power of two in number and at most half in use. A slot is
// eight bytes (32 bits of the id's hash, the entry's index + 1, 0 when
// free). (A node table follows two more pointers per lookup, and the
// definitions of a big document do not fit the cache.)
struct LinkTable {
  struct Entry {
    std::string_view id;
    LinkRef ref;
  };
  std::vector<Entry> entries;  // in the order in which the ids are first defined
  std::vector<uint64_t> slots;
};

// Enters the definition of id; a later definition of an id replaces the
// earlier one. Ids past maxLinkRefs (limits.h) are not kept.
void enterLinkRef(LinkTable& table, std::string_view id, const LinkRef& ref);
// The definition of id (lower-cased), or nullptr.
const LinkRef* findLinkRef(const LinkTable& table, std::string_view id);
