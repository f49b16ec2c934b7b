// Pruning in two passes over the sorted record: the outputs, then the
// folders from the innermost out (in reverse order a folder comes before
// the folder that holds it), each folder kept that some output still needs.
#include "build/prune.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <string_view>

#include <unistd.h>

#include "build/freshness.h"
#include "site/path.h"

PruneOutcome prune(BuildRecord& record, std::vector<const RecordOutput*> kept, const OutputFolder& out,
                   const std::function<void(const Error&)>& fail) {
  PruneOutcome outcome;
  std::sort(kept.begin(), kept.end());
  for (auto it = record.outputs.begin(); it != record.outputs.end();) {
    if (std::binary_search(kept.begin(), kept.end(), &it->second)) {
      ++it;
      continue;
    }
    std::string path = out.pathOf(it->first);
    std::optional<struct stat> info = outputInfo(path);
    if (info && recordStamp(stampOf(*info)) == it->second.stamp && holdsFolder(out, folderOf(it->first))) {
      if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        ++it;
        fail(fileError("remove", path, errno));
        continue;
      }
      ++outcome.removed;
    }
    it = record.outputs.erase(it);
    outcome.changed = true;
  }
  std::set<std::string, std::less<>> needed;
  std::string_view last;
  for (const auto& [rel, output] : record.outputs) {
    if (folderOf(rel) == last) continue;  // the outputs are sorted: a folder's files come together
    last = folderOf(rel);
    for (std::string_view folder = last; !folder.empty(); folder = folderOf(folder))
      if (!needed.emplace(folder).second) break;
  }
  std::vector<std::string> folders(record.folders.rbegin(), record.folders.rend());
  for (const std::string& folder : folders) {
    if (needed.count(folder) != 0) continue;
    if (rmdir(out.pathOf(folder).c_str()) == 0) {
      ++outcome.removed;
      record.folders.erase(folder);
      outcome.changed = true;
    } else if (errno == ENOENT || errno == ENOTDIR) {
      record.folders.erase(folder);
      outcome.changed = true;
    }
  }
  return outcome;
}
