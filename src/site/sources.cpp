// The names of the default mode: split at every dot, the second component
// decides.
#include "site/sources.h"

#include <sys/stat.h>

#include "site/walk.h"

std::vector<std::string_view> splitFileName(std::string_view name) {
  std::vector<std::string_view> fileNameSplitted;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    fileNameSplitted.push_back(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return fileNameSplitted;
    start = dot + 1;
  }
}

EntryClass classifyEntry(std::string_view name) {
  std::vector<std::string_view> fileNameSplitted = splitFileName(name);
  if (fileNameSplitted.size() < 2) return EntryClass::directory;
  if (fileNameSplitted[1] == "txt" || fileNameSplitted[1] == "html") return EntryClass::candidate;
  return EntryClass::ignored;
}

std::string expandedCopyName(std::string_view name) {
  std::vector<std::string_view> fileNameSplitted = splitFileName(name);
  std::string copy(fileNameSplitted[0]);
  copy += "OUT.";
  if (fileNameSplitted.size() > 1) copy += fileNameSplitted[1];
  return copy;
}

bool isReadableCandidate(const std::string& path, mode_t mode) {
  if (isSpecialFile(mode)) return false;
  if (S_ISLNK(mode)) {
    struct stat target {};
    // A dangling link stays a candidate: reading it reports the missing file.
    if (stat(path.c_str(), &target) == 0 && isSpecialFile(target.st_mode)) return false;
  }
  return true;
}
