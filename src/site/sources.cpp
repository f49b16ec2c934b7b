// The names of the default mode (split at every dot, the second component
// decides), and the one rule built on them. A link is looked up once, here,
// and what it leads to travels with the entry, so no mode stats it again.
#include "site/sources.h"

#include <cerrno>

#include "io/files.h"
#include "io/replace.h"
#include "site/path.h"
#include "site/site.h"

std::vector<std::string_view> splitFileName(std::string_view name) { return splitAt(name, '.'); }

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

namespace {

Source besideSource(const WalkEntry& entry) {
  Source source;
  source.info = entry.info;
  switch (classifyEntry(entry.name)) {
    case EntryClass::directory:
      source.kind = mayBeListed(entry.mode()) ? SourceKind::folder
                    : isSpecialFile(entry.mode()) ? SourceKind::skip
                                                  : SourceKind::part;
      return source;
    case EntryClass::candidate:
      source.kind = isReadableCandidate(entry.path, entry.mode()) ? SourceKind::page : SourceKind::skip;
      return source;
    case EntryClass::ignored:
      if (isSpecialFile(entry.mode())) return source;
      source.kind = entry.name.front() != '.' && mayBeListed(entry.mode()) && leadsToFolder(entry, source.info)
                        ? SourceKind::skippedFolder
                        : SourceKind::part;
      return source;
  }
  return source;
}

// DIR itself, by name or by identity.
bool isOutputFolder(const Site& site, const WalkEntry& entry, const struct stat& info) {
  if (site.output.identity && identityOf(info) == *site.output.identity) return true;
  std::string plain = plainPath(entry.path);
  return plain == site.outPlain || (plain.size() > site.outPlain.size() && plain.starts_with(site.outPlain) &&
                                    plain[site.outPlain.size()] == '/');
}

bool leadsIntoOutput(const Site& site, const std::string& path) {
  if (site.output.real.empty()) return false;
  std::optional<std::string> real = realPath(path);
  return real && isAtOrBelow(*real, site.output.real);
}

// What the build writes beside the sources: records, temporaries, the
// dependency file. Never a source, whatever a "!" line says.
bool isBuildsOwn(const Site& site, std::string_view directory, std::string_view name, std::string_view path) {
  if (isTemporaryName(name)) return true;
  if (directory == site.root && name.starts_with(recordFilePrefix)) return true;
  return !site.depsFile.empty() && plainPath(path) == plainPath(site.depsFile);
}

// A folder at the root that another build writes into: the record of a
// build into NAME is .tessel-build-NAME beside it. Neither output folder is
// ever published into the other.
bool isOtherBuildsOutput(const Site& site, const WalkEntry& entry) {
  if (entry.directory != site.root) return false;
  std::string record = site.root + "/" + std::string(recordFilePrefix) + "-" + entry.name;
  struct stat info {};
  return lstat(record.c_str(), &info) == 0;
}

Source buildSource(const Site& site, const WalkEntry& entry) {
  Source source;
  if (isBuildsOwn(site, entry.directory, entry.name, entry.path)) return source;
  source.info = entry.info;
  if (S_ISLNK(entry.mode())) {
    if (stat(entry.path.c_str(), &source.info) != 0) {
      source.statErrno = errno;
      source.info = entry.info;
    } else if (leadsIntoOutput(site, entry.path)) {
      return source;  // DIR is never a source, however it is reached
    }
  }
  bool folder = source.statErrno == 0 && S_ISDIR(source.info.st_mode);
  if (leftOutOfSite(site, std::string_view(entry.path).substr(2), folder)) {
    source.kind = SourceKind::leftOut;  // neither published nor walked
    return source;
  }
  if (folder) {
    if (!isOutputFolder(site, entry, source.info) && !isOtherBuildsOutput(site, entry))
      source.kind = SourceKind::folder;
    return source;
  }
  // Pipes, sockets and devices have no content to publish.
  if (source.statErrno == 0 && !S_ISREG(source.info.st_mode)) return source;
  source.kind = classifyEntry(entry.name) == EntryClass::candidate ? SourceKind::page : SourceKind::copy;
  return source;
}

}  // namespace

bool leftOutOfSite(const Site& site, std::string_view path, bool folder) {
  std::vector<std::string_view> segments = splitAt(path, '/');
  IgnoreVerdict verdict = ignoreVerdict(site.ignore, segments, folder);
  if (verdict == IgnoreVerdict::unmatched) verdict = ignoreVerdict(defaultIgnoreRules(), segments, folder);
  return verdict == IgnoreVerdict::leftOut;
}

bool takenBack(const Site& site, std::string_view path, bool folder) {
  return ignoreVerdict(site.ignore, path, folder) == IgnoreVerdict::takenBack;
}

bool isPublishedPath(const Site& site, std::string_view path) {
  if (path.empty()) return false;
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string directory = slash == std::string_view::npos ? site.root : site.root + "/" + std::string(path.substr(0, slash));
  if (isBuildsOwn(site, directory, name, site.root + "/" + std::string(path))) return false;
  for (size_t end = path.find('/'); end != std::string_view::npos; end = path.find('/', end + 1))
    if (leftOutOfSite(site, path.substr(0, end), true)) return false;
  return !leftOutOfSite(site, path, false);
}

std::string leftoverCopyPath(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string copy(path.substr(0, slash + 1));
  copy += expandedCopyName(path.substr(slash + 1));
  return copy;
}

bool leadsToFolder(const WalkEntry& entry, struct stat& info) {
  info = entry.info;
  if (S_ISDIR(entry.mode())) return true;
  return S_ISLNK(entry.mode()) && stat(entry.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Source classifySource(const Site& site, const WalkEntry& entry) {
  return site.building() ? buildSource(site, entry) : besideSource(entry);
}

std::string outputOf(const Site& site, const WalkEntry& entry) {
  if (site.building()) return SitePath{entry.path}.in(site.outDir);
  return entry.directory + "/" + expandedCopyName(entry.name);
}

void walkSite(const Site& site, const SourceVisitor& visit, const ListingFailure& failed, unsigned listers) {
  walkTree(
      site.root,
      [&](const WalkEntry& entry) {
        Source source = classifySource(site, entry);
        visit(entry, source);
        return source.kind == SourceKind::folder;
      },
      failed, listers);
}
