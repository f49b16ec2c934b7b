// The site value: DIR named once, in the two forms the modes compare.
#include "site/site.h"

#include <cerrno>

#include "site/path.h"

// "//" shrinks to "/", and an empty name stays empty.
std::string withoutTrailingSlashes(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder);
}

Site siteOf(bool building, std::string_view outDir) {
  Site site;
  if (!building) return site;
  site.mode = SiteMode::build;
  site.outDir = withoutTrailingSlashes(outDir);
  // "./public/" gives outDir "./public" but outPlain "public", which can be compared with other
  // plain paths.
  site.outPlain = plainPath(outDir);
  return site;
}

std::optional<Error> readIgnoreFile(Site& site) {
  ReadOutcome read = readFileOutcome(site.root + "/" + std::string(ignoreFileName));
  // ENOENT alone counts as missing: ignore and ignoreStamp then stay as they were.
  if (read.error && read.error->errnum == ENOENT) return std::nullopt;
  if (read.error) return read.error;
  site.ignore = parseIgnoreRules(read.text);
  site.ignoreStamp = read.stamp;
  return std::nullopt;
}
