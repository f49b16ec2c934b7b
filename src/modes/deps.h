// The dependency file: what a run wrote, as Make rules. Each copy written
// depends on its page and on every file the page includes, and every include
// also gets a rule of its own with nothing after the colon, so that when a
// part is deleted, make rebuilds the copy (and reports the missing part
// through tessel) instead of stopping at "No rule to make target". make,
// ninja's depfile and file watchers all read this one format.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "io/errors.h"

struct RunReport;

// path written so that Make reads it back as the same name: blanks, "#" and
// ":" behind a backslash, "$" doubled, and the backslashes right before
// those (or at the end of the name) doubled. A leading "./" is dropped, as
// make and ninja both take a name without it for the same file.
std::string makeEscaped(std::string_view path);

// One rule per copy written ("COPY: PAGE INCLUDE..."), in the run's order,
// then one empty rule per include, each once.
std::string dependencyRules(const RunReport& report);

// A build's rules: one rule whose target is the dependency file itself
// (target) and whose prerequisites are every file the build read, then one
// empty rule per prerequisite. The file is the stamp that make and ninja
// compare: every build brings it up to date, so they settle after one run.
std::string buildDependencyRules(const RunReport& report, std::string_view target);

// Writes the rules to path as a copy is written (writeFileWith): refused
// when the file at path, as opened, is a page of the run, a file one of
// them includes, a copy the run wrote or a file the build read
// ("dependency file F is the page P; refusing to overwrite it"); written in
// place when it is a device (/dev/null) or has other names; otherwise
// replaced whole through a temporary and a rename, so a reader never sees
// half a file and a failure leaves the old file as it was. For a build a
// regular file then gets a modification time no older than any file it
// names (now, or the newest of them when that lies ahead), or one far in
// the past when some page failed, so that make and ninja run it again.
std::optional<Error> writeDependencyFile(const std::string& path, const RunReport& report);
