// The closeness of two names is a rank: 0 for other case only, 1 for one
// edit or a known other spelling, 2 for two edits, 3 for the same name in
// another folder (then how far the folders are apart breaks ties). Edits are
// counted on names folded to lower case, and only between names in one
// folder, which is what the deletion keys find: two names within one edit
// of each other share a spelling with one byte left out (or are that
// spelling), so the lookup probes one key per byte of the missing name. Two
// edits are looked for only when nothing closer is found, by reading the
// folder's names of about the same length, and only when those are few.
#include "check/names.h"

#include <algorithm>
#include <utility>

namespace {

// Names longer than this are found by case, other spelling or folder, not
// by edits: their deletion keys would cost their length squared.
constexpr size_t longestEditedName = 64;

// Two edits are a likely slip only in a name long enough to keep its shape.
constexpr size_t shortestTwiceEditedName = 8;

// A folder with more names than this of about one length is not searched
// for two edits: the answer would most likely be a guess among many anyway.
constexpr size_t mostNamesSearchedTwice = 4096;

constexpr int caseRank = 0;
constexpr int oneEditRank = 1;
constexpr int twoEditRank = 2;
constexpr int otherFolderRank = 3;
constexpr size_t farFolders = 3;

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view withoutDotSlash(std::string_view path) {
  while (path.substr(0, 2) == "./") {
    path.remove_prefix(2);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  }
  return path;
}

std::string_view folderOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view nameOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// FNV-1a over the folder, a separator no name holds, and the name without
// the byte at skip (none when skip is npos).
uint64_t deletionKey(std::string_view folder, std::string_view name, size_t skip) {
  uint64_t hash = 14695981039346656037ull;
  auto add = [&](unsigned char c) {
    hash ^= c;
    hash *= 1099511628211ull;
  };
  for (char c : folder) add(static_cast<unsigned char>(c));
  add(0);
  for (size_t i = 0; i < name.size(); ++i)
    if (i != skip) add(static_cast<unsigned char>(name[i]));
  return hash;
}

// Other spellings of one path that authors slip between: .htm and .html,
// .md and .markdown, and the default mode's copy name for its page's.
std::vector<std::string> otherSpellings(std::string_view lowerPath) {
  std::vector<std::string> spellings;
  auto swapEnding = [&](std::string_view from, std::string_view to) {
    if (lowerPath.size() > from.size() && lowerPath.ends_with(from))
      spellings.push_back(std::string(lowerPath.substr(0, lowerPath.size() - from.size())) + std::string(to));
  };
  swapEnding(".htm", ".html");
  swapEnding(".html", ".htm");
  swapEnding(".md", ".markdown");
  swapEnding(".markdown", ".md");
  std::string_view name = nameOf(lowerPath);
  size_t dot = name.find('.');
  if (dot != std::string_view::npos && dot >= 3 && name.substr(dot - 3, 3) == "out") {
    size_t at = lowerPath.size() - name.size() + dot - 3;
    spellings.push_back(std::string(lowerPath.substr(0, at)) + std::string(lowerPath.substr(at + 3)));
  }
  return spellings;
}

struct Candidate {
  int rank;
  size_t tie;
  uint32_t index;
};

}  // namespace

size_t boundedDistance(std::string_view a, std::string_view b, size_t limit) {
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() > limit) return limit + 1;
  const size_t over = limit + 1;
  // Three rows of the table, for the swap of two neighbours; cells outside
  // the band of width limit around the diagonal stay "over".
  std::vector<size_t> before(b.size() + 1, over), previous(b.size() + 1, over), current(b.size() + 1, over);
  for (size_t j = 0; j <= std::min(b.size(), limit); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    std::fill(current.begin(), current.end(), over);
    size_t from = i > limit ? i - limit : 0;
    size_t to = std::min(b.size(), i + limit);
    if (from == 0) current[0] = i;
    size_t rowBest = current[0];
    for (size_t j = std::max<size_t>(from, 1); j <= to; ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      size_t best = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) best = std::min(best, before[j - 2] + 1);
      current[j] = std::min(best, over);
      rowBest = std::min(rowBest, current[j]);
    }
    if (rowBest > limit) return over;
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return std::min(previous[b.size()], over);
}

NameIndex indexNames(std::vector<std::string> paths) {
  NameIndex index;
  for (std::string& path : paths) path = std::string(withoutDotSlash(path));
  index.paths = std::move(paths);
  index.byLowerPath.reserve(index.paths.size());
  index.byLowerName.reserve(index.paths.size());
  for (uint32_t i = 0; i < index.paths.size(); ++i) {
    std::string lower = lowered(index.paths[i]);
    std::string_view folder = folderOf(lower);
    std::string_view name = nameOf(lower);
    if (name.size() <= longestEditedName) {
      index.byDeletion.emplace_back(deletionKey(folder, name, std::string_view::npos), i);
      for (size_t skip = 0; skip < name.size(); ++skip) index.byDeletion.emplace_back(deletionKey(folder, name, skip), i);
    }
    index.byLowerName.emplace(std::string(name), i);
    index.byFolder[std::string(folder)].push_back(i);
    index.byLowerPath.emplace(std::move(lower), i);
  }
  std::sort(index.byDeletion.begin(), index.byDeletion.end());
  for (auto& [folder, names] : index.byFolder)
    std::stable_sort(names.begin(), names.end(), [&](uint32_t a, uint32_t b) {
      return nameOf(index.paths[a]).size() < nameOf(index.paths[b]).size();
    });
  return index;
}

std::vector<std::string> nearMisses(const NameIndex& index, std::string_view missingPath) {
  std::string_view missing = withoutDotSlash(missingPath);
  std::string lower = lowered(missing);
  std::string_view folder = folderOf(lower);
  std::string_view name = nameOf(lower);
  std::vector<Candidate> found;
  auto consider = [&](uint32_t i, int rank, size_t tie) {
    if (index.paths[i] != missing) found.push_back({rank, tie, i});
  };
  auto [sameFrom, sameTo] = index.byLowerPath.equal_range(lower);
  for (auto it = sameFrom; it != sameTo; ++it) consider(it->second, caseRank, 0);
  for (const std::string& spelling : otherSpellings(lower)) {
    auto [from, to] = index.byLowerPath.equal_range(spelling);
    for (auto it = from; it != to; ++it) consider(it->second, oneEditRank, 0);
  }
  if (name.size() <= longestEditedName + 1) {
    std::vector<uint32_t> near;
    auto probe = [&](size_t skip) {
      uint64_t key = deletionKey(folder, name, skip);
      auto from = std::lower_bound(index.byDeletion.begin(), index.byDeletion.end(), std::pair<uint64_t, uint32_t>(key, 0));
      for (auto it = from; it != index.byDeletion.end() && it->first == key; ++it) near.push_back(it->second);
    };
    probe(std::string_view::npos);
    for (size_t skip = 0; skip < name.size(); ++skip) probe(skip);
    std::sort(near.begin(), near.end());
    near.erase(std::unique(near.begin(), near.end()), near.end());
    for (uint32_t i : near) {
      std::string other = lowered(index.paths[i]);
      // A shared key may be a collision of hashes: the folder must match.
      if (folderOf(other) != folder) continue;
      size_t distance = boundedDistance(name, nameOf(other), 1);
      if (distance <= 1) consider(i, distance == 0 ? caseRank : oneEditRank, 0);
    }
  }
  bool closeFound = std::any_of(found.begin(), found.end(), [](const Candidate& c) { return c.rank <= oneEditRank; });
  auto folderNames = index.byFolder.find(std::string(folder));
  if (!closeFound && name.size() >= shortestTwiceEditedName && folderNames != index.byFolder.end()) {
    const std::vector<uint32_t>& names = folderNames->second;
    auto shorterThan = [&](size_t length) {
      return std::partition_point(names.begin(), names.end(),
                                  [&](uint32_t i) { return nameOf(index.paths[i]).size() < length; });
    };
    auto from = shorterThan(name.size() - 2);
    auto to = shorterThan(name.size() + 3);
    if (static_cast<size_t>(to - from) <= mostNamesSearchedTwice)
      for (auto it = from; it != to; ++it)
        if (boundedDistance(name, lowered(nameOf(index.paths[*it])), 2) == 2) consider(*it, twoEditRank, 0);
  }
  auto [nameFrom, nameTo] = index.byLowerName.equal_range(std::string(name));
  for (auto it = nameFrom; it != nameTo; ++it) {
    std::string_view otherFolder = folderOf(index.paths[it->second]);
    if (lowered(otherFolder) == folder) continue;
    consider(it->second, otherFolderRank, boundedDistance(folder, lowered(otherFolder), farFolders));
  }
  if (found.empty()) return {};
  // One path found by two routes counts once, at its closest.
  std::sort(found.begin(), found.end(), [](const Candidate& x, const Candidate& y) {
    return x.index != y.index ? x.index < y.index : std::pair(x.rank, x.tie) < std::pair(y.rank, y.tie);
  });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const Candidate& x, const Candidate& y) { return x.index == y.index; }),
              found.end());
  auto closer = [](const Candidate& x, const Candidate& y) { return std::pair(x.rank, x.tie) < std::pair(y.rank, y.tie); };
  const Candidate best = *std::min_element(found.begin(), found.end(), closer);
  std::vector<std::string> suggestions;
  for (const Candidate& c : found)
    if (c.rank == best.rank && c.tie == best.tie) suggestions.push_back(index.paths[c.index]);
  // Three or more as close as each other: any one of them would be a guess.
  if (suggestions.size() > 2) return {};
  std::sort(suggestions.begin(), suggestions.end());
  return suggestions;
}

std::string didYouMean(const std::vector<std::string>& suggestions) {
  if (suggestions.empty()) return {};
  std::string text = "did you mean " + suggestions.front();
  if (suggestions.size() > 1) text += " or " + suggestions[1];
  return text + "?";
}
