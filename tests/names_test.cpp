// Near-miss names, called in this process: for each kind of slip an author
// makes in a path, the site's file that was meant; two when two are as
// close; none when nothing is close or too many are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/names.h"

namespace {

// Passes lists of site paths and one missing path to nearMisses and compares the whole list of
// suggestions, order included, with the expected one. Each table row builds an index of its own
// through indexNames, while the large-folder test builds one and looks up every name in it.
// boundedDistance and didYouMean are also called directly, so a failure in either shows apart from
// the lookup. The tests share no changing state, only the row type and the constant smallSite.
struct NearMissCase {
  const char* what;
  std::vector<std::string> site;
  std::string missing;
  // Empty when nothing may be suggested.
  std::vector<std::string> expected;
};

// The row count is deduced from the array, so a table can grow without a number to keep in step.
template <size_t n>
void expectNearMisses(const NearMissCase (&cases)[n]) {
  for (const NearMissCase& c : cases) EXPECT_EQ(nearMisses(indexNames(c.site), c.missing), c.expected) << c.what;
}

// Rows that use this list expect one suggestion or none, so a name added here can break them: a
// second footer.html in another folder would give the row that misses plain "footer.html" two
// answers.
const std::vector<std::string> smallSite = {
    "index.html",          "about.html",         "parts/footer.html", "parts/head.html",
    "parts/header.html",   "parts/navigation.html", "content/api/dns.md", "content/api/http.md",
    "blog/index.html",     "style.css",
};

TEST(NearMisses, FindsTheFileEachKindOfSlipMeant) {
  const NearMissCase cases[] = {
      {"a wrong letter", smallSite, "parts/fotter.html", {"parts/footer.html"}},
      {"a letter missing", smallSite, "parts/foter.html", {"parts/footer.html"}},
      {"a letter too many", smallSite, "content/api/dnss.md", {"content/api/dns.md"}},
      {"two letters swapped", smallSite, "parts/fooetr.html", {"parts/footer.html"}},
      {"two letters missing in a long name", smallSite, "parts/nvigaton.html", {"parts/navigation.html"}},
      {"other case", smallSite, "parts/Head.html", {"parts/head.html"}},
      {"other case in the folder", smallSite, "Parts/footer.html", {"parts/footer.html"}},
      {".htm for .html", smallSite, "parts/head.htm", {"parts/head.html"}},
      {".markdown for .md", smallSite, "content/api/dns.markdown", {"content/api/dns.md"}},
      {"the default mode's copy name", smallSite, "aboutOUT.html", {"about.html"}},
      {"a leading ./", smallSite, "./parts/fotter.html", {"parts/footer.html"}},
      {"the same name in another folder", smallSite, "footer.html", {"parts/footer.html"}},
      {"a misspelt folder", smallSite, "part/footer.html", {"parts/footer.html"}},
      // Other case is closer than one edit: "head.html" and not also "header.html".
      {"the closest kind wins", {"parts/head.html", "parts/heads.html"}, "parts/Head.html", {"parts/head.html"}},
      {"one edit is closer than another folder", {"a/nav.html", "b/nava.html"}, "b/nav.html", {"b/nava.html"}},
  };
  expectNearMisses(cases);
}

TEST(NearMisses, GivesTwoWhenTwoAreEquallyCloseAndNoneOtherwise) {
  const NearMissCase cases[] = {
      {"two names one edit away", {"parts/nav1.html", "parts/nav2.html"}, "parts/nav.html",
       {"parts/nav1.html", "parts/nav2.html"}},
      {"the same name in two folders", {"a/footer.html", "b/footer.html", "index.html"}, "c/footer.html",
       {"a/footer.html", "b/footer.html"}},
      {"three as close: a guess", {"parts/nav1.html", "parts/nav2.html", "parts/nav3.html"}, "parts/nav.html", {}},
      {"nothing close", smallSite, "parts/sidebar.html", {}},
      {"two edits in a short name", {"ab.md"}, "xy.md", {}},
      {"one edit in another folder", {"a/footer.html"}, "b/fotter.html", {}},
      {"an empty site", {}, "index.html", {}},
      {"the name itself is never suggested", {"index.html"}, "index.html", {}},
  };
  for (const NearMissCase& c : cases) EXPECT_EQ(nearMisses(indexNames(c.site), c.missing), c.expected) << c.what;
}

// A folder of 10,000 names of one length and shape, each a single edit from
// dozens of others: every lookup still finds exactly the one meant.
TEST(NearMisses, StayExactInAFolderOfTenThousandFiles) {
  std::vector<std::string> site;
  // Pads to five digits, so 42 becomes big/page00042.html and all names have the same length. The
  // padding needs n below 100000; with more digits the unsigned subtraction would wrap.
  auto name = [](int n) {
    std::string digits = std::to_string(n);
    return "big/page" + std::string(5 - digits.size(), '0') + digits + ".html";
  };
  for (int n = 0; n < 10000; ++n) site.push_back(name(n));
  // Built once for all lookups; an index per lookup would enter 10,000 names 10,000 times.
  NameIndex index = indexNames(site);
  for (int n = 0; n < 10000; ++n) {
    std::string meant = name(n);
    // Drops the final "l", leaving ".htm".
    std::string htm = meant.substr(0, meant.size() - 1);
    // ASSERT stops at the first wrong answer instead of reporting up to 10,000 of them.
    ASSERT_EQ(nearMisses(index, htm), std::vector<std::string>{meant}) << htm;
  }
  // Putting back the "e" is one edit; any other page needs a changed digit as well.
  EXPECT_EQ(nearMisses(index, "big/pag04999.html"), std::vector<std::string>{"big/page04999.html"});
  EXPECT_EQ(nearMisses(index, "big/Page04999.html"), std::vector<std::string>{"big/page04999.html"});
  // One digit wrong: ten pages are one edit away, so none is suggested.
  EXPECT_EQ(nearMisses(index, "big/page0x000.html"), std::vector<std::string>{});
}

// Past the limit the result is limit + 1, not the true distance: "footer" and "xxxxer" differ in
// four letters, but limit 2 gives 3. Swapped neighbours count as one edit, so "ab" and "ba" are 1
// apart.
TEST(BoundedDistance, CountsEditsUpToTheLimit) {
  struct Case {
    std::string a, b;
    size_t limit, expected;
  };
  const Case cases[] = {
      {"footer", "footer", 2, 0}, {"footer", "fotter", 2, 1}, {"footer", "foter", 2, 1},
      {"footer", "fooetr", 2, 1}, {"footer", "ftoer", 2, 2},  {"footer", "xxxxer", 2, 3},
      {"", "abc", 2, 3},          {"", "ab", 2, 2},           {"abc", "", 5, 3},
      {"a", "b", 0, 1},           {"ab", "ba", 1, 1},         {"navigation", "nvigaton", 2, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(boundedDistance(c.a, c.b, c.limit), c.expected) << c.a << " " << c.b;
}

// An empty list gives an empty string, not a question without a name.
TEST(DidYouMean, NamesOneOrTwo) {
  EXPECT_EQ(didYouMean({}), "");
  EXPECT_EQ(didYouMean({"a.html"}), "did you mean a.html?");
  EXPECT_EQ(didYouMean({"a.html", "b.html"}), "did you mean a.html or b.html?");
}

}  // namespace
