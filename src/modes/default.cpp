// From a folder to its expanded copies: walk, classify by name, expand,
// write. A copy is written through writeFileWith and streamed in as it is
// made; the guard looks at the file opened for the write, so a copy that
// would land on its own page or on one of its includes is refused before a
// byte of it is written.
#include "modes/default.h"

#include <optional>
#include <vector>

#include <sys/stat.h>

#include "console/console.h"
#include "expand/page.h"
#include "io/errors.h"
#include "io/files.h"
#include "site/report.h"
#include "site/site.h"
#include "site/sources.h"
#include "site/walk.h"

namespace {

// A copy path that leads to its own page or to a file the page includes (a
// symbolic link, or a second name of the same file) would overwrite that
// file with the expansion and lose it for good; the copy is refused instead,
// before anything is written. target is the copy's file as opened for the
// write, so that no link swapped in after a check can lead the write
// elsewhere. Each source is compared as it was read and as its name stands
// now.
std::optional<Error> copyOverSource(const std::string& source, const FileStamp& sourceStamp, const Page& page,
                                    const std::string& copy, const FileStamp& target) {
  auto isTarget = [&target](const FileStamp& stamp) {
    return stamp.inode != 0 && stamp.identity() == target.identity();
  };
  auto isTargetNow = [&isTarget](const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && isTarget(stampOf(info));
  };
  Error e;
  if (isTarget(sourceStamp) || isTargetNow(source)) {
    e.text = "expanded copy " + copy + " is the source file " + source + " itself; refusing to overwrite it";
    return e;
  }
  for (size_t i = 0; i < page.directives.size(); ++i) {
    const std::string& include = page.directives[i].includefile;
    if (!isTarget(page.includes[i].stamp) && !isTargetNow(include)) continue;
    e.text =
        "expanded copy " + copy + " is the file " + include + " that " + source + " includes; refusing to overwrite it";
    return e;
  }
  return std::nullopt;
}

// A failure ends the run, or with --keep-going is reported and counted.
void fail(const Error& e, const Site& site, RunReport& report) {
  if (!site.keepGoing) panic(e);
  reportError(e);
  ++report.failures;
}

void expandCandidate(const WalkEntry& entry, const Site& site, RunReport& report) {
  ReadOutcome source = readFileOutcome(entry.path);
  if (source.error) {
    printPathLine(Colour::red, entry.path);
    fail(*source.error, site, report);
    return;
  }
  const std::string& text = source.text;
  if (!holdsIncludeMarker(text)) return;
  writeConsole(1, entry.path + "\n");
  PageRecord record;
  record.page = entry.path;
  record.output = outputOf(site, entry);
  Page page;
  std::vector<IncludeFailure> failures = readPage(text, entry.path, page, site.keepGoing);
  record.includes = includePaths(page, failures);
  record.failed = true;
  if (!failures.empty()) {
    for (const IncludeFailure& failure : failures) {
      printUnreadLine(failure);
      fail(failure.error, site, report);
    }
    report.pages.push_back(std::move(record));
    return;
  }
  // The copy is made while it is written, through the temporary that
  // replaces it, so it is never held whole; a conversion that runs out of
  // memory leaves the old copy and ends the run.
  std::optional<Error> unmade;
  std::optional<Error> refused = writeFileWith(
      record.output,
      [&](const ByteSink& put) {
        unmade = writeCopy(page, put);
        return unmade;
      },
      [&](const FileStamp& target) { return copyOverSource(entry.path, source.stamp, page, record.output, target); });
  if (unmade) panic(*unmade);
  if (refused) {
    fail(*refused, site, report);
  } else {
    printPathLine(Colour::green, record.output);
    record.failed = false;
  }
  report.pages.push_back(std::move(record));
}

}  // namespace

void expandTree(const Site& site, RunReport& report) {
  report.folders.push_back(site.root);
  walkSite(site, [&](const WalkEntry& entry, const Source& source) {
    if (source.kind == SourceKind::folder) report.folders.push_back(entry.path);
    if (source.kind == SourceKind::page) expandCandidate(entry, site, report);
  });
}

void expandPage(const std::string& path, const Site& site, RunReport& report) {
  WalkEntry entry;
  size_t slash = path.rfind('/');
  entry.directory = slash == std::string::npos ? "." : path.substr(0, slash);
  entry.name = slash == std::string::npos ? path : path.substr(slash + 1);
  entry.path = path;
  if (lstat(path.c_str(), &entry.info) != 0) entry.info = {};
  if (classifySource(site, entry).kind == SourceKind::page) expandCandidate(entry, site, report);
}

void scrapDirectory(const std::string& path) {
  Site site;
  site.root = path;
  RunReport report;
  expandTree(site, report);
}
