// One run of the site: the mode the options ask for, chosen in one place, so
// that the command line and the watch mode start a run the same way.
#pragma once

struct Options;
struct RunReport;

// One run of the mode the options ask for: the build into -o DIR, or the
// default mode, each copy beside its page.
void runSite(const Options& options, RunReport& report);
