// The default mode: every page that holds directives expanded into a copy
// beside it (index.html gives indexOUT.html), in walk order, ending the run
// at the first failure unless it is asked to go on.
#pragma once

#include <string>

struct RunReport;
struct Site;

// The default mode: walks the site from its root as scrapDirectory does,
// writing each copy beside its page, and notes every page that holds
// directives in report. With site.keepGoing a failure is reported in the
// fatal line's form and counted, and the walk goes on.
void expandTree(const Site& site, RunReport& report);

// The default mode for one candidate, as the walk would meet it: path as
// the walk builds it ("./blog/post.html"). For a rebuild of only the pages
// that a change affects.
void expandPage(const std::string& path, const Site& site, RunReport& report);

// The default mode: walks path and, depth first in byte-wise name order,
// everything below it, writing the expanded copy of every candidate that
// holds the include marker beside it.
void scrapDirectory(const std::string& path);
