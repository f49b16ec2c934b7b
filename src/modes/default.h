// The default mode: every page that holds directives expanded into a copy
// beside it (index.html gives indexOUT.html), in walk order, ending the run
// at the first failure unless it is asked to go on.
#pragma once

#include <functional>
#include <string>
#include <vector>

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

// What a caller of expandPages does around each page, on its own thread and
// in the pages' order: goOn is asked when the page's turn comes (false:
// neither it nor any page after it is done), done is told once it is.
struct PageTurns {
  std::function<bool()> goOn;
  std::function<void(const std::string& page)> done;
};

// expandPage for each of paths in turn, a turn of turns around each. With
// site.jobs above 1 the pages are prepared on the page pool as expandTree's
// are; the console, the files and report are the one-by-one run's.
void expandPages(const std::vector<std::string>& paths, const Site& site, RunReport& report,
                 const PageTurns& turns);

// The default mode: walks path and, depth first in byte-wise name order,
// everything below it, writing the expanded copy of every candidate that
// holds the include marker beside it.
void scrapDirectory(const std::string& path);
