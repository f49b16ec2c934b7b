// Near-miss names: the paths of a site in, once; for a path that names no
// file, the one or two paths the author most likely meant. The index is made
// once per run, so a lookup costs a few hash probes and a few bounded edit
// distances, never a pass over the site: every name is filed under its whole
// path folded to lower case, under its name alone (for the same name in
// another folder), and under each spelling with one byte left out, so that
// the names within one edit of a missing one meet it under a shared key.
// Two edits are looked for among the names of the same folder whose length
// is near, and only when those are few.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct NameIndex {
  std::vector<std::string> paths;  // as given: "parts/footer.html", no "./"
  std::unordered_multimap<std::string, uint32_t> byLowerPath;
  std::unordered_multimap<std::string, uint32_t> byLowerName;  // the last step alone
  // Folder and name with one byte left out (or none), hashed, with the
  // path's index; sorted, so that a key's paths are one range.
  std::vector<std::pair<uint64_t, uint32_t>> byDeletion;
  // The names of each folder (folded to lower case), shortest first.
  std::unordered_map<std::string, std::vector<uint32_t>> byFolder;
};

// Indexes paths relative to one root; a leading "./" is taken off.
NameIndex indexNames(std::vector<std::string> paths);

// The paths of the index closest to missing: none, one, or two that are
// equally close; never more. In order of closeness: the same path in other
// case; the other spelling of .htm/.html or .md/.markdown, the page's own
// name for a default-mode copy (aboutOUT.html for about.html), or one edit
// in the name (a letter missing, extra, wrong, or two swapped); two edits;
// the same name in another folder. missing may start with "./".
std::vector<std::string> nearMisses(const NameIndex& index, std::string_view missing);

// "did you mean a?" or "did you mean a or b?", or nothing.
std::string didYouMean(const std::vector<std::string>& suggestions);

// The edit distance between a and b (insertions, deletions, substitutions
// and swaps of two neighbours), or limit + 1 when it is more than limit;
// the work is bounded by the shorter length times limit.
size_t boundedDistance(std::string_view a, std::string_view b, size_t limit);
