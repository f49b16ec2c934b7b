// Build mode as a web author publishes it: what lands in DIR is exactly the
// site (no record, no backups, no Markdown sources, no leftover copies of the
// default mode, no parts at any depth, and the hidden files the author takes
// back), the record lives beside the sources where nothing serves it, parts
// nest, make and ninja settle after one run, and the summary counts what
// really happened. Every check runs the tessel binary in a fresh tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

using harness::Files;
using harness::RunOptions;
using harness::RunResult;
using harness::TempTree;

// Arguments go to the binary in the order given. The tests that pass "-C site" and the default
// mode tests call this directly; the others mostly go through build(), which fixes the output
// folder.
RunResult tessel(const TempTree& tree, std::vector<std::string> args) {
  RunOptions options;
  options.args = std::move(args);
  return harness::runTessel(tree.root(), options);
}

// Puts "-o public" first and the extra arguments after it. The folder has to stay "public",
// because filesBelow() defaults to that name and the expected output lines spell it out.
RunResult build(const TempTree& tree, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-o", "public"};
  args.insert(args.end(), extra.begin(), extra.end());
  return tessel(tree, args);
}

// Every file below folder (relative to the tree), by path relative to it,
// hidden ones included: what a web server of that folder would serve.
std::set<std::string> filesBelow(const TempTree& tree, const std::string& folder = "public") {
  std::set<std::string> files;
  // The slash in the prefix keeps a neighbour such as "publicity/x" from counting as part of
  // "public". For "public/blog/a.html" the cut is 7 characters, which leaves "blog/a.html".
  // Folders are skipped, and a folder that does not exist gives an empty set, not an error.
  for (const auto& [path, entry] : tree.snapshot())
    if (path.rfind(folder + "/", 0) == 0 && entry != "dir") files.insert(path.substr(folder.size() + 1));
  return files;
}

using harness::mtimeNs;
using harness::statOf;

// The summary of a build, as its pages built, how many of them came out as
// DIR held them, outputs up to date, files copied, files and folders removed.
std::string summary(size_t built, size_t unchanged, size_t upToDate, size_t copied, size_t removed) {
  // The harness takes the unchanged count last, while this wrapper takes it second, next to the
  // pages built that it is a share of. The five counts have the same type, so a swapped pair would
  // compile and only show up as a wrong summary.
  return harness::buildSummary(built, upToDate, copied, removed, unchanged);
}

// Splits ns into whole seconds and the rest: 1500000000000001000 becomes 1500000000 s and 1000 ns.
// Access and modification time get the same value, and a symbolic link is dated itself, not its
// target. A failed assertion returns from this helper alone, so the calling test carries on.
void setMtimeNs(const TempTree& tree, const std::string& relative, int64_t ns) {
  struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, tree.path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << relative;
}

// Old times for every file of the tree, so that a change made by a test
// cannot fall in the clock tick of the build before it.
void ageEverything(const TempTree& tree) {
  // The product is about 1.5e18, which fits in 64 bits but not in an int, hence the int64_t
  // operand. Folders keep their times, since just the entries that start with "file:" are dated.
  for (const auto& [path, entry] : tree.snapshot())
    if (entry.rfind("file:", 0) == 0) setMtimeNs(tree, path, int64_t{1500000000} * 1000000000);
}

void plant(const TempTree& tree, const Files& files) {
  for (const auto& [path, content] : files) tree.file(path, content);
}

// ---- the record -------------------------------------------------------------------

TEST(PublishRecord, LivesAtTheSiteRootOnePerOutputFolderAndIsNeitherPublishedNorWalked) {
  // The builds share one tree and each relies on what the ones before it left: the records of
  // public and www must already exist when the rebuilds expect nothing to do, and when the names
  // in the site root are collected.
  TempTree tree;
  plant(tree, {{"site/index.html", "{{tessel @parts/h.html}}\n"}, {"site/parts/h.html", "H"}, {"site/style.css", "c"}});
  // Puts "-C site" in front of the caller's arguments. The output folder is then relative to site,
  // so "public" lands in site/public and "../out" lands beside site.
  auto at = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", "site"});
    return args;
  };
  harness::expectRun(tessel(tree, at({"-o", "public"})), "./index.html\npublic/index.html\n", summary(1, 0, 0, 1, 0),
                     0);
  // parts/h.html is missing from the set because index.html includes it, which makes it a part.
  // style.css is the one plain copy counted in the summary.
  EXPECT_EQ(filesBelow(tree, "site/public"), (std::set<std::string>{"index.html", "style.css"}));
  EXPECT_TRUE(tree.exists("site/.tessel-build-public"));
  // A second output folder has its own record; neither build disturbs the other's.
  harness::expectRun(tessel(tree, at({"-o", "www/"})), "./index.html\nwww/index.html\n", summary(1, 0, 0, 1, 0), 0);
  EXPECT_TRUE(tree.exists("site/.tessel-build-www"));
  // The folder was built as "public" and is now spelled "./public"; further down "www/" becomes
  // "www". Two outputs up to date and nothing built show that both spellings lead to the same
  // record.
  harness::expectRun(tessel(tree, at({"-o", "./public"})), "", summary(0, 0, 2, 0, 0), 0);
  harness::expectRun(tessel(tree, at({"-o", "www"})), "", summary(0, 0, 2, 0, 0), 0);
  EXPECT_EQ(filesBelow(tree, "site/www"), (std::set<std::string>{"index.html", "style.css"}));

  // A folder outside the site, named by a path: its record is the site's one
  // new hidden entry, and DIR holds the site alone.
  std::set<std::string> rootBefore;
  // Collects the names before the build, so that the difference afterwards is what the build
  // added. The test does not fix the full name of a record for a folder outside the site, just its
  // ".tessel-build" prefix.
  for (const auto& entry : std::filesystem::directory_iterator(tree.path("site")))
    rootBefore.insert(entry.path().filename());
  harness::expectRun(tessel(tree, at({"-o", "../out"})), "./index.html\n../out/index.html\n", summary(1, 0, 0, 1, 0),
                     0);
  std::vector<std::string> added;
  for (const auto& entry : std::filesystem::directory_iterator(tree.path("site")))
    if (rootBefore.count(entry.path().filename()) == 0) added.push_back(entry.path().filename());
  // Has to be an assertion that stops the test, since the next line reads added[0], which does not
  // exist when the list is empty.
  ASSERT_EQ(added.size(), 1u) << testing::PrintToString(added);
  EXPECT_EQ(added[0].rfind(".tessel-build", 0), 0u) << added[0];
  EXPECT_EQ(filesBelow(tree, "out"), (std::set<std::string>{"index.html", "style.css"}));
  harness::expectRun(tessel(tree, at({"-o", "../out"})), "", summary(0, 0, 2, 0, 0), 0);

  // The default mode walks past the records as past any hidden name.
  RunResult plain = tessel(tree, {"-C", "site"});
  // The pages already built in public and www had their directive replaced by "H", so the source
  // page is the one file here with something to expand.
  harness::expectRun(plain, "./index.html\n./indexOUT.html\n", "", 0);
}

// Shows that the old record is really read, not just deleted: after the move one changed part must
// rebuild one page. If its contents were ignored, nothing would tell the build that a.html and
// style.css are still right.
TEST(PublishRecord, ARecordLeftInDirByAnEarlierBuildIsUsedOnceAndRemoved) {
  TempTree tree;
  plant(tree, {{"a.html", "{{tessel @one.inc}}"}, {"b.html", "{{tessel @two.inc}}"}, {"one.inc", "1"},
               {"two.inc", "2"}, {"style.css", "c"}});
  ageEverything(tree);
  build(tree);
  // Where builds kept it before: in DIR, under its old name.
  ASSERT_EQ(std::rename(tree.path(".tessel-build-public").c_str(), tree.path("public/.tessel-build").c_str()), 0);
  tree.file("two.inc", "2, changed");
  // two.inc is included by b.html alone, so one page is built, and a.html and style.css make up
  // the 2 that are up to date. The .inc files are parts and do not count as outputs.
  harness::expectRun(build(tree), "./b.html\npublic/b.html\n", summary(1, 0, 2, 0, 0), 0);
  EXPECT_FALSE(tree.exists("public/.tessel-build"));
  EXPECT_TRUE(tree.exists(".tessel-build-public"));
  EXPECT_EQ(filesBelow(tree), (std::set<std::string>{"a.html", "b.html", "style.css"}));
  // Runs once more from the record in its new place. Three outputs up to date mean that it was
  // written there in full, with the two untouched outputs carried over.
  harness::expectRun(build(tree), "", summary(0, 0, 3, 0, 0), 0);
}

// ---- nested parts ---------------------------------------------------------------

struct NestCase {
  // The default initializers let a row name just the fields it needs. The text also becomes the
  // test's name through harness::testName, so it must differ between rows: GoogleTest refuses two
  // parameters with the same name.
  std::string what{};
  Files tree{};
  std::string out{};  // standard output
  std::string err{};  // standard error after the start-up line
  // Rows that fail set 2 and leave published empty, which makes the test demand that a failed
  // build puts no file in DIR.
  int status = 0;
  Files published{};  // what DIR holds after the build, by path: the bytes
};

// A chain of parts p/1.inc ... p/N.inc below a.html, the last holding "end".
Files chain(int parts) {
  // Each part holds nothing but the directive for the next one, without a newline, so a chain that
  // builds comes out as "end" and the newline that closes the page. chain(1) skips the loop and
  // gives a.html and p/1.inc holding "end".
  Files files = {{"a.html", "{{tessel @p/1.inc}}"}};
  for (int i = 1; i < parts; ++i)
    files["p/" + std::to_string(i) + ".inc"] = "{{tessel @p/" + std::to_string(i + 1) + ".inc}}";
  files["p/" + std::to_string(parts) + ".inc"] = "end";
  return files;
}

// Builds the message for a chain one part too long. The names run from the page inward, while the
// lines below them run from the innermost directive outward. For 17 parts the first "in" line is
// p/16.inc asking for p/17.inc, and the last is the page, which is written "./a.html" there but
// "a.html" in the chain.
std::string chainError(int parts) {
  std::string names = "a.html";
  for (int i = 1; i <= parts; ++i) names += " -> p/" + std::to_string(i) + ".inc";
  std::string err = "panic: includes nested more than 16 deep: " + names + "\n";
  for (int i = parts - 1; i >= 1; --i)
    err += "in p/" + std::to_string(i) + ".inc line 1: {{tessel @p/" + std::to_string(i + 1) + ".inc}}\n";
  return err + "in ./a.html line 1: {{tessel @p/1.inc}}\n";
}

// A part goes in byte for byte, the newline of the directive's line follows it, and the page as a
// whole ends with one more. In the first row "<nav>N</nav>\n" plus the line's newline gives the
// blank line after the nav, and "body\n" gains the closing newline; parts get no such addition. In
// the Markdown row parts/h.html is copied to DIR, since a directive inside post.md does not make
// it a part.
const NestCase nestCases[] = {
    {.what = "a part in a part is expanded where it is included",
     .tree = {{"index.html", "{{tessel @parts/header.html}}\nbody\n"},
              {"parts/header.html", "<header>\n{{tessel @parts/nav.html}}\n</header>\n"},
              {"parts/nav.html", "<nav>N</nav>\n"}},
     .out = "./index.html\npublic/index.html\n",
     .err = summary(1, 0, 0, 0, 0),
     .published = {{"index.html", "<header>\n<nav>N</nav>\n\n</header>\n\nbody\n\n"}}},
    {.what = "three levels, paths relative to the site root at every level",
     .tree = {{"blog/a.html", "{{tessel @p/1.inc}}"},
              {"p/1.inc", "1\n{{tessel @p/deeper/2.inc}}"},
              {"p/deeper/2.inc", "2\n{{tessel --md-to-html @p/3.md}}"},
              {"p/3.md", "*3*"}},
     .out = "./blog/a.html\npublic/blog/a.html\n",
     .err = summary(1, 0, 0, 0, 0),
     .published = {{"blog/a.html", "1\n2\n<p><em>3</em></p>\n\n"}}},
    {.what = "sixteen levels are built",
     .tree = chain(16),
     .out = "./a.html\npublic/a.html\n",
     .err = summary(1, 0, 0, 0, 0),
     .published = {{"a.html", "end\n"}}},
    {.what = "seventeen levels are an error naming the chain",
     .tree = chain(17),
     .out = "./a.html\n",
     .err = chainError(17),
     .status = 2},
    {.what = "a cycle is an error naming the chain",
     .tree = {{"a.html", "{{tessel @parts/x.html}}\n"},
              {"parts/x.html", "X\n{{tessel @parts/y.html}}\n"},
              {"parts/y.html", "{{tessel @parts/x.html}}\n"}},
     .out = "./a.html\n",
     .err = "panic: include cycle: a.html -> parts/x.html -> parts/y.html -> parts/x.html\n"
            "in parts/y.html line 1: {{tessel @parts/x.html}}\n"
            "in parts/x.html line 2: {{tessel @parts/y.html}}\n"
            "in ./a.html line 1: {{tessel @parts/x.html}}\n",
     .status = 2},
    {.what = "a page that includes itself is a cycle",
     .tree = {{"a.html", "A\n{{tessel @a.html}}"}},
     .out = "./a.html\n",
     .err = "panic: include cycle: a.html -> a.html\nin ./a.html line 2: {{tessel @a.html}}\n",
     .status = 2},
    {.what = "a missing part in a part names every directive on the way",
     .tree = {{"index.html", "{{tessel @parts/header.html}}"}, {"parts/header.html", "<h>\n{{tessel @parts/nav.html}}"}},
     .out = "./index.html\nparts/nav.html\n",
     .err = "panic: open parts/nav.html: no such file or directory\n"
            "in parts/header.html line 2: {{tessel @parts/nav.html}}\n"
            "in ./index.html line 1: {{tessel @parts/header.html}}\n",
     .status = 2},
    // a/nav.html comes first in the walk: it is a part all the same.
    {.what = "a page with directives that another page includes is a part and is not published",
     .tree = {{"index.html", "{{tessel @a/nav.html}}\n{{tessel @plain.html}}"},
              {"a/nav.html", "{{tessel @plain.html}}"},
              {"plain.html", "X"}},
     .out = "./index.html\npublic/index.html\n",
     .err = summary(1, 0, 0, 0, 0),
     .published = {{"index.html", "X\nX\n"}}},
    {.what = "converted Markdown is never searched for directives",
     .tree = {{"post.html", "{{tessel @parts/wrap.html}}"},
              {"parts/wrap.html", "<article>\n{{tessel --md-to-html @post.md}}\n</article>"},
              {"post.md", "Write `{{tessel @parts/h.html}}` on a line:\n\n    {{tessel @parts/h.html}}\n"},
              {"parts/h.html", "H"}},
     .out = "./post.html\npublic/post.html\n",
     .err = summary(1, 0, 0, 1, 0),
     .published = {{"post.html",
                    "<article>\n<p>Write <code>{{tessel @parts/h.html}}</code> on a line:</p>\n\n"
                    "<pre><code>{{tessel @parts/h.html}}\n</code></pre>\n\n</article>\n"},
                   {"parts/h.html", "H"}}},
};

// GoogleTest finds this by argument type and prints the row's description in a failure, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const NestCase& c, std::ostream* os) { *os << c.what; }

class PublishNested : public testing::TestWithParam<NestCase> {};
TEST_P(PublishNested, InBuildModeARawIncludeIsExpandedToSixteenLevels) {
  const NestCase& c = GetParam();
  TempTree tree;
  plant(tree, c.tree);
  // Taken before the build, so it holds the sources alone; the record and DIR, which appear later,
  // are not compared.
  Files before = tree.snapshot();
  harness::expectRun(build(tree), c.out, c.err, c.status);
  // Reads back what is really in DIR, so an extra file fails the comparison just as a missing or
  // different one does.
  Files published;
  for (const std::string& path : filesBelow(tree)) published[path] = tree.read("public/" + path);
  EXPECT_EQ(published, c.published);
  // Looking up a path that is gone yields an empty entry, which differs from the recorded one, so
  // a deleted source fails here as well as a changed one. Failing builds are held to this too.
  for (const auto& [path, entry] : before) EXPECT_EQ(tree.snapshot()[path], entry) << "source " << path;
}
INSTANTIATE_TEST_SUITE_P(, PublishNested, testing::ValuesIn(nestCases),
                         [](const testing::TestParamInfo<NestCase>& row) { return harness::testName(row.param.what); });

// The chain is exactly sixteen parts deep, which the depth limit allows, so the refusal has to
// come from the bound on size. The 4^15 copies of a 1024-byte part would come to 2^40 bytes, one
// tebibyte.
TEST(PublishNestedBound, APartIncludedAgainAndAgainAtEveryLevelIsRefusedBeforeItMultiplies) {
  // Four times per level, sixteen levels: 4^15 copies of the last part,
  // far more than any memory; the build stops at a bound of what the parts hold.
  TempTree tree;
  tree.file("a.html", "{{tessel @p/1.inc}}");
  for (int i = 1; i < 16; ++i) {
    // Each of the parts 1 to 15 repeats this one line four times. The files themselves stay tiny;
    // the growth comes from the expansion alone.
    std::string line = "{{tessel @p/" + std::to_string(i + 1) + ".inc}}\n";
    tree.file("p/" + std::to_string(i) + ".inc", line + line + line + line);
  }
  tree.file("p/16.inc", std::string(1024, 'x'));
  RunResult r = build(tree);
  EXPECT_EQ(r.exitStatus, 2);
  // The leading newline pins the message to the start of a line after the start-up line. The chain
  // is compared just as far as p/2.inc, so the test does not fix at which depth the bound is met.
  EXPECT_NE(r.err.find("\npanic: the parts of a.html expand to more than 16 times what they hold (a part included "
                       "again and again at every level): a.html -> p/1.inc -> p/2.inc"),
            std::string::npos)
      << r.err.substr(0, 500);
  EXPECT_FALSE(tree.exists("public/a.html"));
}

TEST(PublishNestedCheck, TheCheckWithDirReportsACycleAtItsInnermostLine) {
  TempTree tree;
  plant(tree, {{"a.html", "{{tessel @parts/x.html}}\n"},
               {"parts/x.html", "X\n{{tessel @parts/y.html}}\n"},
               {"parts/y.html", "{{tessel @parts/x.html}}\n"}});
  RunResult r = tessel(tree, {"-n", "-o", "public"});
  EXPECT_EQ(r.exitStatus, 2) << r.err;
  EXPECT_NE(r.err.find("parts/y.html:1: error: include cycle: a.html -> parts/x.html -> parts/y.html -> "
                       "parts/x.html\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(tree.exists("public"));
}

// Guards the difference between the modes: with -o a directive inside a part is expanded, without
// it the text stays as it is. The planted .tesselignore and record must come through the default
// mode unchanged.
TEST(PublishNestedDefaultMode, InsertedTextIsStillNotSearchedAndTheCheckStillWarns) {
  TempTree tree;
  plant(tree, {{"index.html", "{{tessel @parts/header.html}}\n"},
               {"parts/header.html", "<h>\n{{tessel @parts/nav.html}}\n"},
               {"parts/nav.html", "N\n"},
               {".tesselignore", "*.css\n"},
               {"style.css", "c"},
               {".tessel-build-public", "not read by the default mode\n"}});
  Files before = tree.snapshot();
  // Both files with directives are expanded, each into its own copy. indexOUT.html therefore keeps
  // the nav directive as plain text, while headerOUT.html, made from the header itself, has "N" in
  // its place.
  harness::expectRun(tessel(tree, {}), harness::expandedLines({"./index.html", "./parts/header.html"}), "", 0);
  harness::expectTree(tree, before,
                      {{"indexOUT.html", "file:<h>\n{{tessel @parts/nav.html}}\n\n\n"},
                       {"parts/headerOUT.html", "file:<h>\nN\n\n\n"}});
  // Puts the tree back as it was planted before the check runs. indexOUT.html in particular still
  // holds a directive line of its own.
  ASSERT_EQ(std::remove(tree.path("indexOUT.html").c_str()), 0);
  ASSERT_EQ(std::remove(tree.path("parts/headerOUT.html").c_str()), 0);
  RunResult check = tessel(tree, {"-n"});
  // A warning ends the check with 1, where the include cycle in the test above ends it with 2.
  EXPECT_EQ(check.exitStatus, 1) << check.err;
  EXPECT_NE(check.err.find("./index.html:1: warning: parts/header.html holds the directive marker"),
            std::string::npos)
      << check.err;
}

// Each build rewrites what is known about which page reaches which part, so the order of the edits
// matters: the last steps hold only if the dependencies come from the latest build and not from
// the first.
TEST(PublishNestedRebuild, APartInsideAPartChangedRebuildsExactlyThePagesThatReachIt) {
  TempTree tree;
  plant(tree, {{"a.html", "{{tessel @parts/header.html}}\na"},
               {"b.html", "{{tessel @parts/header.html}}\nb"},
               {"c.html", "{{tessel @parts/footer.html}}\nc"},
               {"d.html", "{{tessel @parts/nav.html}}\nd"},
               {"parts/header.html", "<h>\n{{tessel @parts/nav.html}}\n</h>"},
               {"parts/nav.html", "N1"},
               {"parts/footer.html", "F"}});
  ageEverything(tree);
  harness::expectRun(build(tree),
                     "./a.html\npublic/a.html\n./b.html\npublic/b.html\n./c.html\npublic/c.html\n./d.html\n"
                     "public/d.html\n",
                     summary(4, 0, 0, 0, 0), 0);
  harness::expectRun(build(tree), "", summary(0, 0, 4, 0, 0), 0);
  tree.file("parts/nav.html", "N2");
  // a and b reach the nav through the header and d includes it directly, which makes 3 pages
  // built. c includes just the footer and is the 1 up to date.
  harness::expectRun(build(tree), "./a.html\npublic/a.html\n./b.html\npublic/b.html\n./d.html\npublic/d.html\n",
                     summary(3, 0, 1, 0, 0), 0);
  EXPECT_EQ(tree.read("public/a.html"), "<h>\nN2\n</h>\na\n");
  // The header no longer takes the nav in: a changed nav reaches d alone.
  tree.file("parts/header.html", "<h></h>");
  // The new header no longer mentions the nav, but d.html still does, so the nav remains a part
  // and is not copied to DIR: the copied count stays 0.
  harness::expectRun(build(tree), "./a.html\npublic/a.html\n./b.html\npublic/b.html\n", summary(2, 0, 2, 0, 0), 0);
  tree.file("parts/nav.html", "N3");
  harness::expectRun(build(tree), "./d.html\npublic/d.html\n", summary(1, 0, 3, 0, 0), 0);
  harness::expectRun(build(tree), "", summary(0, 0, 4, 0, 0), 0);
}

// ---- what the source rule publishes -------------------------------------------------

struct IgnoreCase {
  std::string what{};
  std::string ignore{};  // the .tesselignore, or none when empty
  // Planted beside index.html, parts/h.html and drafts/d.txt, which the test writes for each row.
  // A path listed here again overwrites the test's file: a row that lists index.html turns it into
  // a file without directives.
  std::vector<std::string> files{};
  // index.html may be left out here, because the test adds it to the set in any case.
  std::set<std::string> published{};
};

// Every name the defaults leave out, beside some that they do not.
const std::vector<std::string> defaultNames = {
    "index.html~",      "#index.html#",       ".#index.html", "index.html.swp",          "style.css.orig",
    "README.md",        "drafts/post.markdown", "docs/guide.md", "indexOUT.html",         ".htaccess",
    ".well-known/security.txt", ".env",        ".git/config",  "Makefile",                "style.css",
    "notes.txt",        "notesOUT.txt",       "index.html.bak"};

const IgnoreCase ignoreCases[] = {
    // notesOUT.txt stays: notes.txt holds no directive, so it is no page's copy.
    {.what = "the defaults leave out backups, Markdown sources, leftover copies and hidden names",
     .files = defaultNames,
     .published = {"index.html", "Makefile", "style.css", "notes.txt", "notesOUT.txt"}},
    {.what = "each default is taken back by a line of its own",
     .ignore = "!*~\n!#*#\n!.#*\n!*.swp\n!*.bak\n!*.orig\n!*.md\n!*.markdown\n!indexOUT.html\n!.htaccess\n"
               "!.well-known/\n!.tesselignore\n",
     .files = defaultNames,
     .published = {"index.html", "index.html~", "#index.html#", ".#index.html", "index.html.swp", "index.html.bak",
                   "style.css.orig", "README.md", "drafts/post.markdown", "docs/guide.md", "indexOUT.html",
                   ".htaccess", ".well-known/security.txt", "Makefile", "style.css", "notes.txt", "notesOUT.txt",
                   ".tesselignore"}},
    {.what = "a leading slash anchors a pattern to the site root",
     .ignore = "/drafts\n",
     .files = {"drafts/a.txt", "blog/drafts/b.txt", "blog/x.txt"},
     .published = {"blog/drafts/b.txt", "blog/x.txt"}},
    {.what = "a pattern without a slash matches at any depth",
     .ignore = "drafts/\n*.log\n",
     .files = {"drafts/a.txt", "blog/drafts/b.txt", "blog/x.txt", "a.log", "blog/deep/b.log"},
     .published = {"blog/x.txt"}},
    {.what = "a slash inside a pattern anchors it too",
     .ignore = "blog/drafts\n",
     .files = {"drafts/a.txt", "blog/drafts/b.txt", "x/blog/drafts/c.txt"},
     .published = {"drafts/a.txt", "x/blog/drafts/c.txt"}},
    {.what = "two stars match any number of folders",
     .ignore = "**/cache\ndocs/**\na/**/b.txt\n",
     .files = {"cache/1.txt", "x/y/cache/2.txt", "docs/guide.txt", "docs/sub/deep.txt", "a/b.txt", "a/x/b.txt",
               "a/x/y/b.txt", "a/keep.txt", "docsy/k.txt"},
     .published = {"a/keep.txt", "docsy/k.txt"}},
    {.what = "a trailing slash matches folders only",
     .ignore = "build/\n",
     .files = {"build", "sub/build/x.txt", "sub/build.txt"},
     .published = {"build", "sub/build.txt"}},
    {.what = "the last matching line wins and nothing comes back from inside a folder left out",
     .ignore = "*.log\n!keep.log\nsecret/\n!secret/ok.txt\n*.tmp\n!*.tmp\n*.tmp\n",
     .files = {"a.log", "keep.log", "sub/keep.log", "secret/ok.txt", "x.tmp"},
     .published = {"keep.log", "sub/keep.log"}},
    {.what = "comments, blank lines, escapes, trailing blanks and classes",
     .ignore = "# a comment\n\n\\#hash.txt\n\\!bang.txt\ntrail.txt   \nspace\\ \n[ab].css\nq?.js\n[!x]y.png\n",
     .files = {"#hash.txt", "!bang.txt", "trail.txt", "space ", "space", "a.css", "c.css", "q1.js", "q12.js",
               "zy.png", "xy.png", "# a comment"},
     .published = {"space", "c.css", "q12.js", "xy.png", "# a comment"}},
    {.what = "a hidden folder taken back is published without the hidden names inside it",
     .ignore = "!.well-known/\n",
     .files = {".well-known/security.txt", ".well-known/.secret", ".hidden/x.txt"},
     .published = {".well-known/security.txt"}},
    {.what = "a page left out is not built and a file left out can still be included",
     .ignore = "parts/\ndrafts/\n",
     .files = {"drafts/wip.html"},
     .published = {"index.html"}},
};

void PrintTo(const IgnoreCase& c, std::ostream* os) { *os << c.what; }

class PublishIgnore : public testing::TestWithParam<IgnoreCase> {};
// The included files show that the rule governs publishing and not reading: index.html must
// contain "H" and "D" even in the rows whose patterns leave out parts/ or drafts/.
TEST_P(PublishIgnore, TheIgnoreFileAndItsDefaultsChooseWhatIsPublished) {
  const IgnoreCase& c = GetParam();
  TempTree tree;
  // Including both files makes them parts, so they are absent from DIR under any ignore rule and
  // no row has to list them.
  tree.file("index.html", "{{tessel @parts/h.html}}\n{{tessel @drafts/d.txt}}\n");
  tree.file("parts/h.html", "H");
  tree.file("drafts/d.txt", "D");
  // The backup and the draft hold a directive and so look like pages, which puts the rule to the
  // test for pages as well as for plain files. The other paths get a single "x".
  for (const std::string& path : c.files) tree.file(path, path == "index.html.bak" || path == "drafts/wip.html"
                                                              ? "{{tessel @parts/h.html}}\nold\n"
                                                              : "x");
  // An empty ignore text writes no file at all, so the first row tests the defaults by themselves.
  if (!c.ignore.empty()) tree.file(".tesselignore", c.ignore);
  RunResult r = build(tree);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::set<std::string> expected = c.published;
  expected.insert("index.html");
  std::set<std::string> published = filesBelow(tree);
  EXPECT_EQ(published, expected);
  EXPECT_EQ(tree.read("public/index.html"), "H\nD\n\n");
  // --check lists every file the build writes, and only those.
  std::set<std::string> listed;
  RunResult check = tessel(tree, {"-n", "-o", "public"});
  // Takes one line at a time and drops the 7 characters of "public/": "public/style.css" is listed
  // as "style.css". This relies on each line having that prefix and ending in a newline; text
  // after the last newline is not looked at.
  for (size_t start = 0, end; (end = check.out.find('\n', start)) != std::string::npos; start = end + 1)
    listed.insert(check.out.substr(start + 7, end - start - 7));  // "public/" off
  EXPECT_EQ(listed, expected) << check.out;
}
INSTANTIATE_TEST_SUITE_P(, PublishIgnore, testing::ValuesIn(ignoreCases),
                         [](const testing::TestParamInfo<IgnoreCase>& row) {
                           return harness::testName(row.param.what);
                         });

// Removal goes by what the record says the tool wrote, not by what the patterns match.
// public/mine.css matches "*.css" just as style.css does, yet it has to survive, because the
// author put it there.
TEST(PublishIgnorePrune, AFileTheRuleNowLeavesOutIsRemovedWhenTesselWroteIt) {
  TempTree tree;
  plant(tree, {{"index.html", "{{tessel @h.inc}}\n"}, {"h.inc", "H"}, {"style.css", "c"}, {"notes.txt", "n"},
               {"indexOUT.html", "an old copy"}, {".htaccess", "Deny"},
               {".tesselignore", "!indexOUT.html\n!.htaccess\n"}});
  ageEverything(tree);
  // The 4 copies are style.css, notes.txt, indexOUT.html and .htaccess, the last two let in by the
  // "!" lines. With index.html that makes the 5 outputs of the next build.
  harness::expectRun(build(tree), "./index.html\npublic/index.html\n", summary(1, 0, 0, 4, 0), 0);
  // A hidden file taken back is an output like any other: the next build has nothing to do.
  harness::expectRun(build(tree), "", summary(0, 0, 5, 0, 0), 0);
  tree.file("public/mine.css", "the author's own, in DIR");
  tree.file(".tesselignore", "*.css\n");
  // The new ignore file replaces the old one. style.css goes by its pattern, and indexOUT.html and
  // .htaccess fall back under the defaults now that their "!" lines are gone: 3 removed, with
  // index.html and notes.txt up to date.
  harness::expectRun(build(tree), "", summary(0, 0, 2, 0, 3), 0);
  EXPECT_EQ(filesBelow(tree), (std::set<std::string>{"index.html", "notes.txt", "mine.css"}));
  ASSERT_EQ(std::remove(tree.path(".tesselignore").c_str()), 0);
  // Without an ignore file the defaults still apply, so style.css alone comes back as the 1 copy.
  harness::expectRun(build(tree), "", summary(0, 0, 2, 1, 0), 0);
  EXPECT_EQ(filesBelow(tree), (std::set<std::string>{"index.html", "notes.txt", "mine.css", "style.css"}));
}

TEST(PublishIgnoreCheck, TheCheckSaysHowManyFilesAreLeftOutAndNamesTheFirstHiddenOnes) {
  TempTree tree;
  plant(tree, {{"index.html", "{{tessel @parts/h.html}}\n"}, {"parts/h.html", "H"}, {".env", "KEY=1"},
               {".git/config", "c"}, {".htaccess", "Deny"}, {".well-known/security.txt", "s"},
               {"index.html~", "backup"}, {"README.md", "# read me"}});
  RunResult r = tessel(tree, {"-n", "-o", "public"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "public/index.html\n");
  // A folder that is left out counts once, whatever it holds. The 6 are .env, .git/, .htaccess,
  // .well-known/, README.md and index.html~; the first four are hidden, and three of those are
  // named before the dots. parts/h.html is a part and is not counted.
  EXPECT_NE(r.err.find("note: 6 files and folders are not published (left out by .tesselignore and its defaults), "
                       "4 of them hidden: .env, .git/, .htaccess, ...; a \"!\" line in .tesselignore takes one back\n"),
            std::string::npos)
      << r.err;
  // Takes back each of the six. The ignore file is now itself a hidden name that is not published,
  // and the absence of a note shows that it is not counted.
  tree.file(".tesselignore", "!.htaccess\n!.well-known/\n!.git/\n!.env\n!README.md\n!index.html~\n");
  r = tessel(tree, {"-n", "-o", "public"});
  EXPECT_EQ(r.err.find("note:"), std::string::npos) << r.err;
}

// ---- make and ninja settle ------------------------------------------------------------

// A folder holding "tessel", the binary under test, for a PATH.
struct TesselOnPath {
  TempTree folder;
  // The link is named "tessel" because the recipes call the program by that plain name.
  TesselOnPath() { folder.link("tessel", TESSEL_BINARY); }
  // The folder comes first, so that the binary under test wins over a tessel installed on the
  // machine. The system folders remain for whatever else the tool has to start.
  std::string path() const { return "PATH=" + folder.root() + ":/usr/bin:/bin"; }
};

// Tries fixed folders in order and ignores the caller's PATH. An empty result means not found, and
// the tests that need the tool then skip themselves.
std::string findProgram(const char* name) {
  for (std::string folder : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
    if (access((folder + name).c_str(), X_OK) == 0) return folder + name;
  return {};
}

// Passes no arguments, so the tool picks its default target. LC_ALL=C keeps its messages
// untranslated, which matters because expectSettles compares them byte for byte.
RunResult runTool(const std::string& program, const TempTree& tree, const TesselOnPath& tessel) {
  RunOptions options;
  options.env = {"TZ=UTC0", "LC_ALL=C", tessel.path()};
  return harness::run(program, tree.root(), options);
}

// The recipes as the README gives them.
const std::string makeRecipe =
    ".PHONY: site\n"
    "site: .tessel.d\n"
    ".tessel.d: ; tessel -o public --deps .tessel.d\n"
    "-include .tessel.d\n";
// The dependency file is also the one output of the build, so its date serves as the stamp. The
// rule has no "deps = gcc" line: with it ninja would move the dependencies into its own log and
// delete the file, and the output would be gone after each run.
const std::string ninjaRecipe =
    "rule tessel\n"
    "  command = tessel -o public --deps .tessel.d\n"
    "  depfile = .tessel.d\n"
    "build .tessel.d: tessel\n";

// The code fences are part of the searched text, so a README block with a line added at either end
// fails too. If the README cannot be opened, the text is empty and both searches fail.
TEST(PublishSettles, TheReadmeRecipesAreTheOnesTested) {
  std::ifstream in(std::string(TESSEL_TEST_DATA) + "/../README.md", std::ios::binary);
  std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(readme.find("```make\n" + makeRecipe + "```\n"), std::string::npos);
  EXPECT_NE(readme.find("```ninja\n" + ninjaRecipe + "```\n"), std::string::npos);
}

// A site with a part in a part, an asset and the tool's own file; every
// source old, so that each change below is newer than the build before it.
void plantSettlingSite(const TempTree& tree) {
  // The ignore file names both recipe files because neither is left out by default: a Makefile in
  // the site root would be published like any other file.
  plant(tree, {{"index.html", "{{tessel @parts/header.html}}\nindex\n"},
               {"about.html", "{{tessel @parts/footer.html}}\nabout\n"},
               {"parts/header.html", "<h>\n{{tessel @parts/nav.html}}\n</h>"},
               {"parts/nav.html", "N"},
               {"parts/footer.html", "F"},
               {"style.css", "body {}"},
               {".tesselignore", "Makefile\nbuild.ninja\n"}});
  ageEverything(tree);
}

// Sets path's time just past the stamp's, as an edit right after the build would.
void touchAfterStamp(const TempTree& tree, const std::string& path) {
  // .tessel.d must exist already, so this has to follow a build. One microsecond is enough, as
  // make rebuilds when an input is newer than its target. Counting from the stamp and not from the
  // clock keeps the result independent of how fast the test runs.
  setMtimeNs(tree, path, mtimeNs(statOf(tree, ".tessel.d")) + 1000);
}

// Runs the tool twice after each change: the first run must call tessel and the second must not.
// The changes build on one another in a single tree, so their order is fixed.
void expectSettles(const std::string& tool, const std::string& recipeFile, const std::string& recipe,
                   const std::string& nothingToDo) {
  TempTree tree;
  TesselOnPath onPath;
  plantSettlingSite(tree);
  tree.file(recipeFile, recipe);
  auto runOnce = [&](const std::string& why) {
    SCOPED_TRACE(why);
    RunResult r = runTool(tool, tree, onPath);
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    // Make and ninja both print the command they run, so finding it in the output proves that the
    // build was started and not skipped.
    EXPECT_NE(r.out.find("tessel -o public --deps .tessel.d"), std::string::npos) << r.out;
    RunResult again = runTool(tool, tree, onPath);
    EXPECT_EQ(again.exitStatus, 0) << again.err;
    // The whole output is compared, so a second start of tessel would show up as an extra line.
    EXPECT_EQ(again.out, nothingToDo) << "then nothing to do";
    EXPECT_EQ(again.err, "");
  };
  runOnce("the first build");
  EXPECT_EQ(filesBelow(tree), (std::set<std::string>{"index.html", "about.html", "style.css"}));
  // Changes the time and not the bytes. index.html reaches the nav through the header, so the tool
  // notices just when the dependency file also lists parts inside parts.
  touchAfterStamp(tree, "parts/nav.html");
  runOnce("a part inside a part touched");
  // Write first, then date: writing the file sets its time from the clock and would undo a date
  // given before.
  tree.file("style.css", "body { color: red }");
  touchAfterStamp(tree, "style.css");
  runOnce("an asset edited");
  EXPECT_EQ(tree.read("public/style.css"), "body { color: red }");
  // Repeats the first two lines, since without them the recipe file would be published from here
  // on.
  tree.file(".tesselignore", "Makefile\nbuild.ninja\n*.css\n");
  touchAfterStamp(tree, ".tesselignore");
  runOnce("the ignore file changed");
  EXPECT_FALSE(tree.exists("public/style.css"));
}

TEST(PublishSettles, MakeRunsTesselOnceAfterEachChangeThenHasNothingToDo) {
  std::string make = findProgram("make");
  if (make.empty()) GTEST_SKIP() << "GNU make is not installed (apt-get install make)";
  // "site" is phony and has no recipe of its own, so once .tessel.d is up to date this is what
  // make has to say about it.
  expectSettles(make, "Makefile", makeRecipe, "make: Nothing to be done for 'site'.\n");
}

TEST(PublishSettles, NinjaRunsTesselOnceAfterEachChangeThenHasNothingToDo) {
  std::string ninja = findProgram("ninja");
  if (ninja.empty()) GTEST_SKIP() << "ninja is not installed (apt-get install ninja-build)";
  expectSettles(ninja, "build.ninja", ninjaRecipe, "ninja: no work to do.\n");
}

// Two builds in one tree: one that succeeds, whose rules are read in detail, and one that fails,
// where the date of the dependency file is what counts.
TEST(PublishSettles, TheDependencyFileNamesEveryFileTheBuildReads) {
  TempTree tree;
  plantSettlingSite(tree);
  ASSERT_EQ(build(tree, {"--deps", ".tessel.d"}).exitStatus, 0);
  std::string rules = tree.read(".tessel.d");
  // The space in front of each name finds it as an input in the list after the colon. The empty
  // rules begin at the start of a line and would not match.
  for (const char* input : {"index.html", "about.html", "parts/header.html", "parts/nav.html", "parts/footer.html",
                            "style.css", ".tesselignore"})
    EXPECT_NE(rules.find(" " + std::string(input)), std::string::npos) << input << " in\n" << rules;
  EXPECT_EQ(rules.rfind(".tessel.d:", 0), 0u) << rules;
  // Each input also has an empty rule, so that deleting one runs the build.
  EXPECT_NE(rules.find("\nparts/nav.html:\n"), std::string::npos) << rules;

  // The dependency file is the build's own, whatever its name, and after a
  // failure it is dated far back, so that make runs the build again.
  tree.file("parts/header.html", "{{tessel @parts/gone.html}}");
  // The header now asks for a part that does not exist, and the file has a name that is neither
  // hidden nor mentioned in .tesselignore. It must stay out of DIR all the same.
  RunResult failed = build(tree, {"-k", "--deps", "deps.mk"});
  EXPECT_EQ(failed.exitStatus, 2);
  EXPECT_EQ(filesBelow(tree).count("deps.mk"), 0u);
  // This is in nanoseconds, so the date is one second after the start of 1970, older than any
  // source in the tree.
  EXPECT_EQ(mtimeNs(statOf(tree, "deps.mk")), 1000000000);
  // The missing part is listed as an input although it could not be read, so the tool knows that
  // the build waits for it.
  EXPECT_NE(tree.read("deps.mk").find(" parts/gone.html"), std::string::npos) << tree.read("deps.mk");
}

// ---- the counts -----------------------------------------------------------------------

TEST(PublishCounts, TheSummarySaysWhatWasWrittenAndWhatCameOutTheSame) {
  TempTree tree;
  plant(tree, {{"a.html", "{{tessel @parts/one.inc}}\na"},
               {"b.html", "{{tessel @parts/two.inc}}\nb"},
               {"blog/c.html", "{{tessel @parts/one.inc}}\nc"},
               {"parts/one.inc", "ONE"},
               {"parts/two.inc", "TWO"},
               {"img/logo.png", "PNG"},
               {"plain.txt", "no directive"}});
  ageEverything(tree);
  // Later than the 1500000000 s given by ageEverything(), so a file set to this time counts as
  // touched.
  const int64_t later = int64_t{1600000000} * 1000000000;
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> extra;
    std::string summary;
  };
  // one.inc is included by a.html and blog/c.html, so touching it builds 2 pages, both unchanged,
  // and leaves 3 outputs up to date. With -B the 3 pages are built and come out the same, while
  // the 2 copies are merely up to date. In the last step the 3 removed are plain.txt, blog/c.html
  // and the folder blog that this empties in DIR, which leaves a.html, b.html and the logo.
  const Step steps[] = {
      {"the first build", [] {}, {}, summary(3, 0, 0, 2, 0)},
      {"no change", [] {}, {}, summary(0, 0, 5, 0, 0)},
      {"a part touched: its pages are built and come out the same",
       [&] { setMtimeNs(tree, "parts/one.inc", later); }, {}, summary(2, 2, 3, 0, 0)},
      {"-B rewrites nothing that is right already", [] {}, {"-B"}, summary(3, 3, 2, 0, 0)},
      {"an asset touched: its copy takes the new time", [&] { setMtimeNs(tree, "img/logo.png", later); }, {},
       summary(0, 0, 4, 1, 0)},
      {"a part changed", [&] { tree.file("parts/two.inc", "TWO, changed"); }, {}, summary(1, 0, 4, 0, 0)},
      {"a page and a file deleted",
       [&] {
         std::remove(tree.path("plain.txt").c_str());
         std::remove(tree.path("blog/c.html").c_str());
       },
       {}, summary(0, 0, 3, 0, 3)},
  };
  // The checks inside do not stop the loop, so a wrong count in one step still lets the later ones
  // run; the trace names the step that failed.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    RunResult r = build(tree, step.extra);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(harness::afterStartUpLine(r.err), step.summary);
  }
}

// ---- the bundled example ---------------------------------------------------------------

// The value of every href="..." and src="..." in html.
std::vector<std::string> linksOf(const std::string& html) {
  // The space in front of the attribute names keeps out longer ones such as data-href. Values in
  // single quotes are not found. The list holds the href values first and then the src values, not
  // the order of the page.
  std::vector<std::string> links;
  for (const char* attribute : {" href=\"", " src=\""}) {
    std::string_view name = attribute;
    for (size_t at = html.find(name); at != std::string::npos; at = html.find(name, at + 1)) {
      size_t start = at + name.size();
      // In <a href="x.html"> the name is found at 2 and is 7 characters long, so the value runs
      // from 9 to the quote at 15. A value without a closing quote is skipped.
      size_t end = html.find('"', start);
      if (end != std::string::npos) links.push_back(html.substr(start, end - start));
    }
  }
  return links;
}

// Opened from disk (file://) and served by a plain static server, a
// relative link that names a file resolves to the same file in both; a
// root-absolute one or one naming a folder works only when served.
TEST(PublishExample, EveryLocalLinkOfTheBuiltExampleFindsItsFile) {
  TempTree tree;
  // Works on a copy because the record is written beside the sources; building in place would
  // leave one in the example folder itself.
  std::filesystem::copy(std::string(TESSEL_TEST_DATA) + "/../examples/site", tree.path("site"),
                        std::filesystem::copy_options::recursive);
  // The output folder is relative to site, so it ends up in the root of the tree, where
  // filesBelow() looks for it.
  RunResult r = tessel(tree, {"-C", "site", "-o", "../example-public"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::set<std::string> published = filesBelow(tree, "example-public");
  EXPECT_EQ(published, (std::set<std::string>{"index.html", "blog/first-harvest.html", "notes.txt", "style.css"}));
  size_t followed = 0;
  for (const std::string& page : published) {
    if (!page.ends_with(".html")) continue;
    std::filesystem::path folder = std::filesystem::path(page).parent_path();
    for (std::string link : linksOf(tree.read("example-public/" + page))) {
      SCOPED_TRACE(page + ": " + link);
      // Links to other sites and mail addresses name no file in DIR and are passed over.
      if (link.find("://") != std::string::npos || link.rfind("mailto:", 0) == 0) continue;
      // Cuts off a fragment or a query, so "notes.txt#top" is checked as "notes.txt". Without
      // either, the search gives npos and the link stays whole.
      link = link.substr(0, link.find_first_of("#?"));
      // A link such as "#top" points into its own page and is empty by now. It has to leave the
      // loop here, because front() and back() below are undefined for an empty string.
      if (link.empty()) continue;
      EXPECT_NE(link.front(), '/') << "root-absolute links fail from disk";
      EXPECT_NE(link.back(), '/') << "a folder opens no index.html from disk";
      // Resolves the link from the folder of its page by text alone, without touching the disk:
      // "../style.css" in blog/first-harvest.html becomes "blog/../style.css" and then
      // "style.css", the form in which the published set holds it.
      std::string target = (folder / link).lexically_normal().string();
      EXPECT_EQ(published.count(target), 1u) << target;
      ++followed;
    }
  }
  // Keeps the test from passing on nothing: if linksOf() stopped finding links, no check in the
  // loop would run and this count would be the one to fail.
  EXPECT_GE(followed, 10u);
}

}  // namespace
