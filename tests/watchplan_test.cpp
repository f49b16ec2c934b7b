// What the watch mode redoes for a batch of changes, without a file system
// or inotify: a batch and the report of the runs so far in, the pages to
// expand again (in walk order) or the number of changes a build sees out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modes/watchplan.h"
#include "site/report.h"

namespace {

// Pages carry a leading "./" but their includes do not, so matching a watched path such as
// "./parts/head.inc" to an include has to bridge the two spellings. "./a.html" is listed ahead of
// "./a/z.html", the reverse of walk order, so the expected lists also check that the result is
// sorted and not left in report order.
RunReport siteReport() {
  RunReport report;
  report.pages = {
      {"./a.html", "./aOUT.html", {"parts/head.inc", "news.md"}, false},
      {"./a/z.html", "./a/zOUT.html", {"parts/head.inc"}, false},
      {"./blog/post.html", "./blog/postOUT.html", {"blog/parts/side.inc", "../shared/foot.inc"}, false},
      {"./solo.txt", "./soloOUT.txt", {}, true},
  };
  report.folders = {".", "./a", "./blog", "./blog/parts", "./parts"};
  return report;
}

struct PlanCase {
  const char* what;
  Batch batch;
  // The files met in the batch's new folders, handed to pagesTouched beside the batch; only the
  // row with a new folder fills it.
  std::vector<std::string> found;
  std::vector<std::string> pages;
};

// In the row for a folder put back, head.inc brings the two pages that include it, page.html comes
// in as a page the report does not know yet, and style.css brings nothing.
const std::vector<PlanCase> planCases = {
    {"an include every page takes, named as the tree watches it",
     {{{"./parts/head.inc", true}}, {}, {}, false},
     {},
     {"./a/z.html", "./a.html"}},
    {"the same include named as a directive names it",
     {{{"parts/head.inc", false}}, {}, {}, false},
     {},
     {"./a/z.html", "./a.html"}},
    {"an include outside the tree, through ..",
     {{{"../shared/foot.inc", false}}, {}, {}, false},
     {},
     {"./blog/post.html"}},
    {"a page changed itself, and a new page",
     {{{"./solo.txt", true}, {"./new.html", true}}, {}, {}, false},
     {},
     {"./new.html", "./solo.txt"}},
    {"a candidate name outside the tree is no page",
     {{{"../elsewhere/page.html", false}}, {}, {}, false},
     {},
     {}},
    {"a file no page includes", {{{"./style.css", true}, {"./parts/unused.inc", true}}, {}, {}, false}, {}, {}},
    {"a folder taken away takes its pages and the pages of its includes",
     {{}, {}, {"./blog/parts"}, false},
     {},
     {"./blog/post.html"}},
    {"a folder put back brings its pages and its includes",
     {{}, {"./parts"}, {}, false},
     {"./parts/head.inc", "./parts/page.html", "./parts/style.css"},
     {"./a/z.html", "./a.html", "./parts/page.html"}},
    {"one change that touches a page twice lists it once",
     {{{"./a.html", true}, {"news.md", false}, {"./news.md", true}}, {}, {}, false},
     {},
     {"./a.html"}},
};

TEST(WatchPlan, TheDefaultModeRebuildsExactlyThePagesABatchTouches) {
  RunReport report = siteReport();
  for (const PlanCase& c : planCases) EXPECT_EQ(pagesTouched(c.batch, c.found, report), c.pages) << c.what;
}

TEST(WatchPlan, TheBuildModeCountsEachChangeItWouldSeeOnce) {
  RunReport report = siteReport();
  Batch batch;
  // Inside the tree a change counts even when no page includes the file, as with style.css;
  // outside it only a reported include does, so "../shared/other" adds nothing.
  batch.changes = {{"./style.css", true},        {"./parts/head.inc", true}, {"parts/head.inc", false},
                   {"../shared/foot.inc", false}, {"../shared/other", false}};
  EXPECT_EQ(changesForBuild(batch, 0, report), 3u);  // style.css, head.inc once, foot.inc
  batch.newFolders = {"./img"};
  batch.goneFolders = {"./old"};
  // One new folder, one gone folder and the 4 passed as second argument add to the 3 changes,
  // making 9.
  EXPECT_EQ(changesForBuild(batch, 4, report), 3u + 1 + 1 + 4);
  EXPECT_EQ(changesForBuild(Batch{}, 0, report), 0u);
}

TEST(WatchPlan, WalkOrderPutsAFolderBeforeTheNamesThatSortAfterIt) {
  // A plain string comparison would answer the other way, since '.' sorts before '/'. Walk order
  // compares whole components, and "a" comes before "a.html".
  EXPECT_TRUE(walksBefore("./a/z.html", "./a.html"));
  EXPECT_FALSE(walksBefore("./a.html", "./a/z.html"));
  EXPECT_TRUE(walksBefore("./B.html", "./a.html"));  // byte order: upper case first
  EXPECT_TRUE(walksBefore("./a", "./a/b"));
  // Equal paths must give false, as a strict ordering used for sorting requires.
  EXPECT_FALSE(walksBefore("./a.html", "./a.html"));
}

}  // namespace
