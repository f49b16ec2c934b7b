// The matching of a batch against the report, over plain paths in sets, so
// that a header that every page includes costs one lookup per page.
#include "modes/watchplan.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "site/path.h"
#include "site/report.h"
#include "site/sources.h"

namespace {

std::string_view nameOf(const std::string& path) { return std::string_view(path).substr(path.rfind('/') + 1); }

}  // namespace

bool walksBefore(const std::string& a, const std::string& b) {
  size_t i = 0;
  size_t j = 0;
  for (;;) {
    size_t endA = a.find('/', i);
    size_t endB = b.find('/', j);
    std::string_view nameA = std::string_view(a).substr(i, endA == std::string::npos ? std::string::npos : endA - i);
    std::string_view nameB = std::string_view(b).substr(j, endB == std::string::npos ? std::string::npos : endB - j);
    if (nameA != nameB) return nameA < nameB;
    // A folder's own entry comes before everything in it.
    if (endA == std::string::npos || endB == std::string::npos)
      return endA == std::string::npos && endB != std::string::npos;
    i = endA + 1;
    j = endB + 1;
  }
}

std::vector<std::string> pagesTouched(const Batch& batch, const std::vector<std::string>& found,
                                      const RunReport& report) {
  std::set<std::string> changed;  // plain paths
  std::set<std::string> pages;    // as the walk names them
  std::set<std::string> gone;     // plain folder paths whose pages went with them
  for (const std::string& folder : batch.goneFolders) gone.insert(plainPath(folder));
  // A folder put back (a checkout, an undo) may hold includes as well as
  // pages.
  for (const std::string& path : found) {
    changed.insert(plainPath(path));
    if (classifyEntry(nameOf(path)) == EntryClass::candidate) pages.insert(path);
  }
  for (const Change& change : batch.changes) {
    changed.insert(plainPath(change.path));
    if (change.inTree && classifyEntry(nameOf(change.path)) == EntryClass::candidate) pages.insert(change.path);
  }
  // A folder taken away takes its pages and its includes with it.
  auto touched = [&](const std::string& path) {
    std::string plain = plainPath(path);
    return changed.count(plain) != 0 ||
           std::any_of(gone.begin(), gone.end(), [&](const std::string& folder) { return plain.starts_with(folder + "/"); });
  };
  for (const PageRecord& record : report.pages)
    if (touched(record.page) || std::any_of(record.includes.begin(), record.includes.end(), touched))
      pages.insert(record.page);
  std::vector<std::string> order(pages.begin(), pages.end());
  std::sort(order.begin(), order.end(), walksBefore);
  return order;
}

size_t changesForBuild(const Batch& batch, size_t foundFiles, const RunReport& report) {
  std::set<std::string> includes;
  for (const PageRecord& record : report.pages)
    for (const std::string& include : record.includes) includes.insert(plainPath(include));
  std::set<std::string> changed;
  for (const Change& change : batch.changes)
    if (change.inTree || includes.count(plainPath(change.path)) != 0) changed.insert(plainPath(change.path));
  return changed.size() + batch.newFolders.size() + batch.goneFolders.size() + foundFiles;
}
