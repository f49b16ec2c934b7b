// The names of the default mode, called in this process: a name split at
// its dots, the class an entry's name gives it, and a candidate's copy name.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "site/sources.h"

namespace {

// A name with n dots gives n + 1 components, so "a..b" gives three and the empty name gives one
// empty component, not an empty list.
TEST(SplitFileName, SplitsAtEveryDotAndKeepsEmptyComponents) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"index.html", {"index", "html"}},
      {"README", {"README"}},
      {".git", {"", "git"}},
      {".html", {"", "html"}},
      {"a..b", {"a", "", "b"}},
      {"a.", {"a", ""}},
      {"archive.tar.gz", {"archive", "tar", "gz"}},
      {"", {""}},
  };
  for (const auto& [name, components] : cases) {
    // The views are copied into strings so that they compare with the expected vector by content.
    std::vector<std::string_view> got = splitFileName(name);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), components) << name;
  }
}

TEST(ClassifyEntry, DecidesFromTheNameAlone) {
  // A name without a dot is a directory, even "html". Otherwise the second component alone decides
  // and must be exactly html or txt, case included: "page.html.orig" has html there and is a
  // candidate, while "a.b.html" has b and "a..html" has an empty one, so both are ignored.
  const std::vector<std::pair<std::string, EntryClass>> cases = {
      {"README", EntryClass::directory},
      {"blog", EntryClass::directory},
      {"html", EntryClass::directory},
      {"index.html", EntryClass::candidate},
      {"notes.txt", EntryClass::candidate},
      {"notes.txt.bak", EntryClass::candidate},
      {"page.html.orig", EntryClass::candidate},
      {".html", EntryClass::candidate},
      {"a.txt.", EntryClass::candidate},
      {".git", EntryClass::ignored},
      {"release-1.2", EntryClass::ignored},
      {"site.assets", EntryClass::ignored},
      {"Index.HTML", EntryClass::ignored},
      {"page.htm", EntryClass::ignored},
      {"x.Txt", EntryClass::ignored},
      {"archive.tar.gz", EntryClass::ignored},
      {"a.b.html", EntryClass::ignored},
      {"a..html", EntryClass::ignored},
      {"news.md", EntryClass::ignored},
  };
  // The casts let a failure print both classes as plain integers.
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(static_cast<int>(classifyEntry(name)), static_cast<int>(expected)) << name;
}

TEST(ExpandedCopyName, IsComponentZeroThenOutThenComponentOne) {
  // Components after the second are dropped, so "page.html.orig" gets the same copy name as
  // "page.html" would. A name that already holds OUT gets another.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "indexOUT.html"},   {"notes.txt", "notesOUT.txt"},
      {"page.html.orig", "pageOUT.html"}, {"notes.txt.bak", "notesOUT.txt"},
      {".html", "OUT.html"},             {"a.txt.", "aOUT.txt"},
      {"indexOUT.html", "indexOUTOUT.html"},
  };
  for (const auto& [name, copy] : cases) EXPECT_EQ(expandedCopyName(name), copy) << name;
}

}  // namespace
