// The ignore file's matcher without a disk: lines of .tesselignore and a
// path in; whether the last matching line leaves it out, takes it back, or
// says nothing. Each row is one rule of the syntax at its edge.
#include <gtest/gtest.h>

#include <string>

#include "site/ignore.h"
#include "site/site.h"
#include "site/sources.h"

namespace {

struct Row {
  const char* lines;
  const char* path;
  bool folder;
  IgnoreVerdict verdict;
};

constexpr IgnoreVerdict out = IgnoreVerdict::leftOut;
constexpr IgnoreVerdict back = IgnoreVerdict::takenBack;
constexpr IgnoreVerdict none = IgnoreVerdict::unmatched;

const Row rows[] = {
    {"*.log\n", "a.log", false, out},
    {"*.log\n", "deep/er/a.log", false, out},
    {"*.log\n", "a.log.txt", false, none},
    {"/a.log\n", "sub/a.log", false, none},
    {"sub/a.log\n", "sub/a.log", false, out},
    {"sub/a.log\n", "x/sub/a.log", false, none},
    {"cache/\n", "cache", false, none},
    {"cache/\n", "x/cache", true, out},
    {"docs/**\n", "docs", true, none},  // what is in it, not the folder: a "!" line can take a file back
    {"docs/**\n", "docs/a/b.txt", false, out},
    {"**/cache\n", "cache", true, out},
    {"a/**/b\n", "a/b", false, out},
    {"a/**/b\n", "a/x/y/b", false, out},
    {"a/**/b\n", "a/x/y/c", false, none},
    {"a**b\n", "axyb", false, out},  // "**" inside a name is a "*"
    {"a**b\n", "ax/yb", false, none},
    {"*\n!keep\n", "keep", false, back},
    {"!keep\n*\n", "keep", false, out},
    {"[a-c]?.txt\n", "b1.txt", false, out},
    {"[a-c]?.txt\n", "d1.txt", false, none},
    {"[!a-c]*\n", "d", false, out},
    {"[^a-c]*\n", "a", false, none},
    {"[]]x\n", "]x", false, out},
    {"[ab\n", "[ab", false, out},  // an unclosed class is the bytes themselves
    {"\\*.txt\n", "*.txt", false, out},
    {"\\*.txt\n", "a.txt", false, none},
    {"\\#x\n", "#x", false, out},
    {"#x\n", "#x", false, none},  // a comment
    {"\\!x\n", "!x", false, out},
    {"x  \n", "x", false, out},
    {"x\\ \n", "x ", false, out},
    {"x\\ \n", "x", false, none},
    {"x\r\n", "x", false, out},
    {"a//b\n", "a/b", false, out},
    {"\n\n   \n", "anything", false, none},
    {"/\n", "anything", false, none},
};

TEST(IgnoreRules, EachLineOfTheSyntaxDecidesAsGitignoreDoes) {
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.lines) + " against " + row.path);
    EXPECT_EQ(ignoreVerdict(parseIgnoreRules(row.lines), row.path, row.folder), row.verdict);
  }
}

TEST(IgnoreRules, TheDefaultsLeaveOutHiddenNamesBackupsAndMarkdownSources) {
  for (const char* path : {".git", "a/.env", "x~", "#x#", ".#x", "x.swp", "x.bak", "x.orig", "x.md", "d/x.markdown"})
    EXPECT_EQ(ignoreVerdict(defaultIgnoreRules(), path, false), out) << path;
  for (const char* path : {"index.html", "x.mdx", "a#b", "notes.txt", "x~y"})
    EXPECT_EQ(ignoreVerdict(defaultIgnoreRules(), path, false), none) << path;
}

TEST(IgnoreRules, APathIsPublishedWhenNoFolderOnTheWayAndNotItselfIsLeftOut) {
  Site site = siteOf(true, "public");
  site.ignore = parseIgnoreRules("drafts/\n!.well-known/\n!.htaccess\n");
  for (const char* path : {"index.html", "blog/post.html", ".well-known/security.txt", ".htaccess", "a/b/c.css"})
    EXPECT_TRUE(isPublishedPath(site, path)) << path;
  for (const char* path : {".git/config", "drafts/x.html", "blog/drafts/y.html", "a/.env", "x.md", "x.html~",
                           ".tessel-build-public", ".tesselignore", "blog/.tessel-tmp.x.html", ".well-known/.key"})
    EXPECT_FALSE(isPublishedPath(site, path)) << path;
}

TEST(IgnoreRules, ManyStarsAgainstALongNameStayLinear) {
  // Each star retries from the last one only: a pattern that cannot match
  // is given up after at most a pass over the name per element, never an
  // exponent of the stars.
  std::string pattern;
  for (int i = 0; i < 100; ++i) pattern += "*a";
  pattern += "b";
  std::string name(100000, 'a');
  EXPECT_FALSE(segmentMatches(pattern, name));
  EXPECT_TRUE(segmentMatches(pattern, name + "b"));
}

}  // namespace
