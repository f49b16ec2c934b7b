// The definitions table (refs.h): ids in, definitions out. Open addressing
// with linear probing over slots that hold a 32-bit hash and an entry index,
// doubled when half full, so entering and finding an id take a few probes.
#include "markdown/refs.h"

#include <algorithm>
#include <functional>

#include "markdown/limits.h"

namespace {

uint32_t idHash(std::string_view id) { return static_cast<uint32_t>(std::hash<std::string_view>()(id)); }

size_t entryOf(uint64_t slot) { return (slot & 0xFFFFFFFFu) - 1; }

// The slot holding id, or the free slot where it would go.
size_t slotOf(const LinkTable& table, std::string_view id, uint32_t hash) {
  const size_t mask = table.slots.size() - 1;
  for (size_t k = hash & mask;; k = (k + 1) & mask) {
    const uint64_t slot = table.slots[k];
    if (slot == 0) return k;
    if (slot >> 32 == hash && table.entries[entryOf(slot)].id == id) return k;
  }
}

// Doubles the slots, placing every entry again by its hash.
void growSlots(LinkTable& table) {
  std::vector<uint64_t> old(std::max(refSlotsAtFirst, 2 * table.slots.size()));
  old.swap(table.slots);
  const size_t mask = table.slots.size() - 1;
  for (uint64_t slot : old) {
    if (slot == 0) continue;
    size_t k = (slot >> 32) & mask;
    while (table.slots[k] != 0) k = (k + 1) & mask;
    table.slots[k] = slot;
  }
}

}  // namespace

void enterLinkRef(LinkTable& table, std::string_view id, const LinkRef& ref) {
  if (table.entries.size() >= maxLinkRefs) return;
  if (2 * (table.entries.size() + 1) > table.slots.size()) growSlots(table);
  const uint32_t hash = idHash(id);
  uint64_t& slot = table.slots[slotOf(table, id, hash)];
  if (slot != 0) {
    table.entries[entryOf(slot)].ref = ref;
    return;
  }
  table.entries.push_back({id, ref});
  slot = uint64_t{hash} << 32 | table.entries.size();
}

const LinkRef* findLinkRef(const LinkTable& table, std::string_view id) {
  if (table.entries.empty()) return nullptr;
  const uint64_t slot = table.slots[slotOf(table, id, idHash(id))];
  return slot == 0 ? nullptr : &table.entries[entryOf(slot)].ref;
}
