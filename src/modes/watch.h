// The watch mode: one full run, then a rebuild of exactly what each change
// affects, until SIGINT, SIGTERM or SIGHUP. The page records of the runs
// say which pages include which files, so a change is matched against them
// instead of walking and expanding the tree again.
#pragma once

#include <functional>

struct RunReport;
struct Site;

// Told of every build the watch runs in build mode, the first one included:
// its report, and whether any failure is left (in it or in the dependency
// file). The preview server listens here.
using BuildListener = std::function<void(const RunReport& report, bool failed)>;

// Runs, then watches the tree and the folders of its includes. A failure is
// reported (as with --keep-going) and watching goes on. Returns the exit
// status when a signal ends it: 0, or 2 when the latest build of some page
// failed.
int watchSite(const Site& site, const BuildListener& afterBuild = {});
