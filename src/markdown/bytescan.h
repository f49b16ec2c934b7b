// Skipping the ordinary bytes of a text: a 256-entry table marks the bytes
// at which something may happen, and the scan jumps to the next marked one.
// Marked bytes are rare in prose, so eight bytes are tested per step.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// One byte per entry, 0 or 1, so that eight lookups combine with a plain or.
using ByteTable = std::array<unsigned char, 256>;

// The first position at or after i whose byte `marked` holds, or s.size().
inline size_t nextMarked(const ByteTable& marked, std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  while (i + 8 <= n && !(marked[p[i]] | marked[p[i + 1]] | marked[p[i + 2]] | marked[p[i + 3]] | marked[p[i + 4]] |
                         marked[p[i + 5]] | marked[p[i + 6]] | marked[p[i + 7]]))
    i += 8;
  while (i < n && !marked[p[i]]) ++i;
  return i;
}
