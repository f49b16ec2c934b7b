// From the options to a run: the site value made once from them, and the
// mode that runs it, chosen in one place, so that the command line and the
// watch mode start a run the same way.
#pragma once

struct Options;
struct RunReport;
struct Site;

// The site the options describe: the mode, DIR, and what the modes are asked
// to do on the way.
Site siteFromOptions(const Options& options);

// One run of the site's mode: the build into DIR, or the default mode, each
// copy beside its page.
void runSite(const Site& site, RunReport& report);
