// Skipping the ordinary bytes of a text: a 256-entry table marks the bytes
// at which something may happen, and the scan jumps to the next marked one.
// Eight bytes are tested per step, their marks gathered into one bit each,
// so the first marked byte of a step is found without going back over it.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <string_view>

// One byte per entry, 0 or 1, so that eight lookups combine into a bit mask.
using ByteTable = std::array<unsigned char, 256>;

// The first position at or after i whose byte `marked` holds, or s.size().
inline size_t nextMarked(const ByteTable& marked, std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (; i + 8 <= n; i += 8) {
    const unsigned hits = marked[p[i]] | marked[p[i + 1]] << 1 | marked[p[i + 2]] << 2 | marked[p[i + 3]] << 3 |
                          marked[p[i + 4]] << 4 | marked[p[i + 5]] << 5 | marked[p[i + 6]] << 6 |
                          marked[p[i + 7]] << 7;
    if (hits != 0) return i + static_cast<size_t>(std::countr_zero(hits));
  }
  while (i < n && !marked[p[i]]) ++i;
  return i;
}
