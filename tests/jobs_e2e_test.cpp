// -j N: pages worked on by N threads and committed in walk order. Every run
// below is made once with -j 1, the sequential run, and again with 2, 3 and
// 8 threads and without the option, on fresh copies of one tree: standard
// output, standard error after the start-up line, the exit status and every
// byte and mode of the tree afterwards must be the same. The trees are built to put
// pages in flight around what the commit order decides: a fatal failure
// with many pages after it, failures gone past with -k, a page that
// includes a copy written earlier in the same run, two pages with one copy,
// a copy that is a link, a folder seen twice through a link, two copies
// whose temporaries (names cut to the name limit) are one; in the build
// mode parts learned only by reading a page ahead of its turn, copies made
// ahead and one that fails, many failures gone past, outputs put in place
// ahead of a fatal failure or of pages that read them, and rebuilds (after
// a shared part changed, with failing pages among fresh ones).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/options.h"
#include "harness.h"

namespace {

using namespace harness::entries;
using harness::RunOptions;
using harness::RunResult;
using harness::TempTree;
using harness::Entry;
using harness::Tree;
using harness::manyPages;


// A Markdown include large enough to be converted in parts on several
// threads: headings with the same text (their ids count up across the
// parts), references defined at the end and used at the start, quotes, lists
// and code.
std::string largeMarkdown() {
  std::string text = "[first][far] and [far]\n\n";
  for (int i = 0; i < 6000; ++i) {
    text += "## Notes\n\nA paragraph with \"quotes\" and 'single' ones -- see [far].\n\n";
    text += "- item *one*\n  - nested `code`\n\n    indented code\n\nAnother line after a blank.\n\n";
  }
  text += "[far]: /far \"Far away\"\n";
  return text;
}

Tree withFile(Tree tree, Entry extra) {
  tree.push_back(std::move(extra));
  return tree;
}

// For the check: a Markdown include with findings of its own (reported
// where the walk meets it first) that pages in flight at once share, pages
// that include one file twice (a heading id made twice), a near miss of the
// marker, a page that cannot be read and a stale copy.
Tree checkedTree() {
  Tree tree = manyPages(40);
  tree.push_back(file("parts/crlf.md", "\xEF\xBB\xBF# Title\r\n\nText\r\n"));
  for (int i = 0; i < 40; i += 3) {
    std::string name = "f";
    name += std::to_string(i % 3);
    name += "/q";
    name += std::to_string(100 + i);
    name += ".html";
    tree.push_back(file(name, "{{tessel --md-to-html @parts/crlf.md}}\n{{tessel --md-to-html @parts/a.md}}\n"
                              "{{tessel --md-to-html @parts/a.md}}\n{{ tessel @parts/head.inc}}\n"));
  }
  tree.push_back(file("f1/near.html", "{{Tessel @parts/head.inc}}\n"));
  tree.push_back(file("f2/staleOUT.html", "old"));
  tree.push_back(file("f2/r200.html", "{{tessel @gone.inc}}\n"));
  return tree;
}

struct JobsCase {
  std::string what;
  Tree tree;
  std::vector<std::string> args;
  bool example = false;  // the tree is examples/site
  // When set, the run compared is a rebuild: the tree is built once with
  // -j 1 and the same arguments, then these entries are written over it.
  std::optional<Tree> changed = std::nullopt;
};

// For the build mode: pages that include a page found later in the walk
// (a part learned only by reading the page that names it, ahead of its
// turn), one found earlier, a part named through a nested part, and pages
// after them that hold no directive.
Tree partsFoundAhead() {
  Tree tree = manyPages(40);
  tree.push_back(file("a0/early.html", "an early page that is a part\n"));
  tree.push_back(file("f2/p139.html", "{{tessel @a0/early.html}}\n{{tessel @z/late.html}}\n"));
  tree.push_back(file("z/late.html", "{{tessel @parts/nest.inc}}\n"));
  tree.push_back(file("parts/nest.inc", "{{tessel @z/deep.html}}\n"));
  tree.push_back(file("z/deep.html", "the deepest part\n"));
  tree.push_back(file("z/plain.html", "no directive\n"));
  tree.push_back(permissions("f1/p101.html", 0640));
  tree.push_back(file("img/a.png", "PNG"));
  tree.push_back(permissions("img/a.png", 0600));
  tree.push_back(file("img/b.sh", "#!/bin/sh\n"));
  tree.push_back(permissions("img/b.sh", 0755));
  return tree;
}

// A large Markdown include, straight in a page and inside a part, for the
// build mode's conversion on several threads.
Tree largeMarkdownPages() {
  return {file("doc.md", largeMarkdown()), file("index.html", "{{tessel --md-to-html @doc.md}}\n"),
          file("part.inc", "<main>\n{{tessel --md-to-html @doc.md}}\n</main>"),
          file("wrapped.html", "{{tessel @part.inc}}\n"), file("style.css", "body {}")};
}

const std::vector<JobsCase>& jobsCases() {
  static const std::vector<JobsCase> cases = {
      {"the example site", {}, {}, true},
      {"many pages", manyPages(60), {}},
      {"a fatal failure with many pages after it",
       withFile(manyPages(60), file("f1/p130.html", "{{tessel @missing.inc}}\n")),
       {}},
      {"failures gone past with keep going",
       withFile(withFile(manyPages(60), file("f1/p130.html", "{{tessel @missing.inc}}\n")),
                file("f2/p150.html", "{{tessel nopath}}\n")),
       {"-k"}},
      {"a page that includes a copy made earlier in the run",
       {file("a.html", "{{tessel @b.inc}}"), file("b.inc", "new"), file("aOUT.html", "old"),
        file("c.html", "{{tessel @aOUT.html}}"), file("d.html", "{{tessel @cOUT.html}}")},
       {}},
      {"a copy expanded again in the same run",
       {file("a.html", "{{tessel @b.inc}}"), file("b.inc", "{{tessel @c.inc}}"), file("c.inc", "C"),
        file("aOUT.html", "old")},
       {}},
      {"two pages with one copy", {file("a.txt", "{{tessel @b.inc}}"), file("a.txt.bak", "{{tessel @c.inc}}"),
                                   file("b.inc", "B"), file("c.inc", "C")},
       {}},
      {"two copies whose temporaries have one name",
       withFile(withFile(manyPages(12), file(std::string(245, 'x') + "1.html", "{{tessel @parts/head.inc}}")),
                file(std::string(245, 'x') + "2.html", "{{tessel @parts/a.md}}")),
       {}},
      {"a copy that is a link into a folder walked later",
       withFile(withFile(withFile(manyPages(12), file("a.html", "{{tessel @parts/head.inc}}")),
                         symbolicLink("aOUT.html", "z/target.html")),
                file("z/target.html", "{{tessel @parts/a.md}}")),
       {}},
      {"a folder seen twice through a link",
       withFile(manyPages(12), symbolicLink("g", "f1")), {}},
      {"the build mode", withFile(manyPages(30), file("style.css", "body {}")), {"-o", "out"}},
      {"the build mode with a failure", withFile(manyPages(30), file("f0/p120.html", "{{tessel @gone.inc}}")),
       {"-o", "out"}},
      {"the build mode going past failures",
       withFile(withFile(manyPages(30), file("f0/p120.html", "{{tessel @gone.inc}}")),
                file("f2/p140.html", "{{tessel nopath}}")),
       {"-k", "-o", "out"}},
      {"the build mode with an include in DIR that the build writes first",
       withFile(withFile(withFile(manyPages(12), file("b.html", "{{tessel @parts/head.inc}}")),
                         file("c.html", "{{tessel @out/b.html}}")),
                file("d.html", "{{tessel @out/f0/p103.html}}")),
       {"-k", "-o", "out"}},
      {"the build mode with pages of their own bits",
       withFile(withFile(manyPages(12), permissions("f1/p104.html", 0600)), permissions("f2/p105.html", 0755)),
       {"-o", "out"}},
      {"a large Markdown include", {file("doc.md", largeMarkdown()), file("index.html", "{{tessel --md-to-html @doc.md}}\n")}, {}},
      {"a page too large to hold among pages in flight",
       withFile(withFile(manyPages(12), file("big/doc.md", largeMarkdown() + largeMarkdown() + largeMarkdown() +
                                                               largeMarkdown() + largeMarkdown())),
                file("f1/zbig.html", "{{tessel @parts/head.inc}}\n{{tessel --md-to-html @big/doc.md}}\n")),
       {}},
      {"the build mode with parts found ahead", partsFoundAhead(), {"-o", "out"}},
      {"the build mode with a large Markdown include", largeMarkdownPages(), {"-o", "out"}},
      {"the build mode going past many failures, some in parts and copies",
       withFile(withFile(withFile(withFile(withFile(manyPages(40), file("f0/p103.html", "{{tessel @gone.inc}}")),
                                           file("f1/p112.html", "{{tessel @parts/bad.inc}}")),
                                  file("parts/bad.inc", "{{tessel @parts/worse.inc}}\n{{tessel nopath}}")),
                         symbolicLink("f2/dangling.css", "nowhere")),
                file("f2/p135.html", "{{tessel --md-to-html @gone.md}}")),
       {"-k", "-o", "out"}},
      {"the build mode with a copy that fails", withFile(manyPages(30), symbolicLink("f1/dangling.css", "nowhere")),
       {"-o", "out"}},
      // New outputs are put in place ahead of their turn: the failure's
      // take-back must leave neither them nor the folders made for them.
      {"the build mode with a fatal failure after pages put in place ahead",
       withFile(withFile(withFile(manyPages(300), file("f1/p101.html", "{{tessel @gone.inc}}")),
                         file("f2/deep/er/p.html", "{{tessel @parts/head.inc}}")),
                file("z/y/p.html", "{{tessel @parts/head.inc}}")),
       {"-o", "out"}},
      {"the build mode with pages that include outputs put in place ahead",
       withFile(withFile(withFile(manyPages(300), file("f1/a.html", "{{tessel @out/f0/p100.html}}")),
                         file("f1/b.html", "{{tessel @out/f2/p102.html}}")),
                file("f1/c.html", "{{tessel @out/f2}}")),
       {"-k", "-o", "out"}},
      {"a rebuild after a shared part changed", partsFoundAhead(), {"-o", "out"}, false,
       Tree{file("parts/head.inc", "<head changed>"), file("img/c.png", "new")}},
      {"a rebuild with a failing page among fresh ones", manyPages(40), {"-o", "out"}, false,
       Tree{file("f1/p118.html", "{{tessel @gone.inc}}\n"), file("f2/p119.html", "changed\n{{tessel @parts/head.inc}}\n")}},
      {"a rebuild going past failures among fresh ones", manyPages(40), {"-k", "-o", "out"}, false,
       Tree{file("f1/p118.html", "{{tessel @gone.inc}}\n"), file("f0/p126.html", "{{tessel nopath}}\n"),
            file("f2/p119.html", "changed\n{{tessel @parts/head.inc}}\n")}},
      {"the check", withFile(manyPages(30), file("f0/p120.html", "{{tessel @gone.inc}}")), {"-n"}},
      {"the check of Markdown that many pages share", checkedTree(), {"-n"}},
      {"the check of a build", checkedTree(), {"-n", "-o", "out"}},
  };
  return cases;
}

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
  std::map<std::string, std::string> files;
  std::map<std::string, unsigned> modes;  // of every entry, permission bits and type
};

// What a run left: its streams (after the start-up line), its status, and
// the tree with the bits of every entry. The build record, at the site
// root, holds the stamps of the files of its own tree: it is left out.
Outcome outcomeOf(const RunResult& r, const TempTree& tree) {
  Outcome o;
  o.out = r.out;
  o.err = harness::afterStartUpLine(r.err);
  o.status = r.exitStatus;
  o.files = tree.snapshot();
  o.files.erase(".tessel-build-out");
  for (const auto& [path, content] : o.files) {
    struct stat info {};
    if (lstat(tree.path(path).c_str(), &info) == 0) o.modes[path] = info.st_mode;
  }
  return o;
}

Outcome runWith(const JobsCase& c, const std::vector<std::string>& jobs) {
  TempTree tree;
  if (c.example) {
    std::filesystem::copy(std::string(TESSEL_TEST_DATA) + "/../examples/site", tree.root(),
                          std::filesystem::copy_options::recursive);
  }
  tree.build(c.tree);
  if (c.changed) {
    RunOptions first;
    first.args = {"-j1"};
    first.args.insert(first.args.end(), c.args.begin(), c.args.end());
    harness::runTessel(tree.root(), first);
    tree.build(*c.changed);
  }
  RunOptions options;
  options.args = jobs;
  options.args.insert(options.args.end(), c.args.begin(), c.args.end());
  return outcomeOf(harness::runTessel(tree.root(), options), tree);
}

class Jobs : public testing::TestWithParam<JobsCase> {};

TEST_P(Jobs, EveryThreadCountGivesTheSequentialRun) {
  const JobsCase& c = GetParam();
  Outcome sequential = runWith(c, {"-j1"});
  ASSERT_NE(sequential.status, -1);
  for (const std::vector<std::string>& jobs :
       std::vector<std::vector<std::string>>{{"-j", "2"}, {"--jobs=3"}, {"--jobs", "8"}, {}}) {
    SCOPED_TRACE(jobs.empty() ? std::string("default") : jobs.back());
    Outcome parallel = runWith(c, jobs);
    EXPECT_EQ(harness::visible(parallel.out), harness::visible(sequential.out));
    EXPECT_EQ(harness::visible(parallel.err), harness::visible(sequential.err));
    EXPECT_EQ(parallel.status, sequential.status);
    EXPECT_EQ(parallel.files, sequential.files);
    EXPECT_EQ(parallel.modes, sequential.modes);
  }
}

std::string jobsCaseName(const testing::TestParamInfo<JobsCase>& row) { return harness::testName(row.param.what); }

INSTANTIATE_TEST_SUITE_P(, Jobs, testing::ValuesIn(jobsCases()), jobsCaseName);

// Copies made ahead of their turn are held open until it comes, and every
// thread may hold a page, a part and a listing: under a tight limit on open
// files, asking for many threads still gives the sequential run, from no
// copies and over unchanged ones, in both modes.
TEST(JobsHeldFiles, ATightLimitOnOpenFilesGivesTheSequentialRun) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  for (std::vector<std::string> mode : {std::vector<std::string>{}, {"-o", "out"}}) {
    SCOPED_TRACE(mode.empty() ? "beside the pages" : "build");
    std::vector<Outcome> outcomes;
    for (const char* jobs : {"-j1", "-j64"}) {
      TempTree tree;
      tree.build(manyPages(400));
      RunOptions options;
      options.args = {"--nofile=20", TESSEL_BINARY, jobs};
      options.args.insert(options.args.end(), mode.begin(), mode.end());
      for (int run = 0; run < 2; ++run) {
        outcomes.push_back(outcomeOf(harness::run("/usr/bin/prlimit", tree.root(), options), tree));
      }
    }
    for (size_t run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "first run" : "second run");
      EXPECT_EQ(outcomes[run].status, 0) << outcomes[run].err;
      EXPECT_EQ(outcomes[2 + run].status, outcomes[run].status);
      EXPECT_EQ(harness::visible(outcomes[2 + run].out), harness::visible(outcomes[run].out));
      EXPECT_EQ(harness::visible(outcomes[2 + run].err), harness::visible(outcomes[run].err));
      EXPECT_EQ(outcomes[2 + run].files, outcomes[run].files);
    }
  }
}

TEST(JobsOption, ANumberOfThreadsBelowOneOrNoneIsRefused) {
  TempTree tree;
  tree.file("a.html", "{{tessel @b.inc}}");
  tree.file("b.inc", "B");
  const std::string usage = "; " + std::string(usageLine) + "\n";
  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
  const Refused rows[] = {
      {{"-j", "0"}, "panic: option -j needs a number of threads from 1 to 4096, not \"0\"" + usage},
      {{"-jx"}, "panic: option -j needs a number of threads from 1 to 4096, not \"x\"" + usage},
      {{"--jobs=-2"}, "panic: option --jobs needs a number of threads from 1 to 4096, not \"-2\"" + usage},
      {{"-j", "5000"}, "panic: option -j needs a number of threads from 1 to 4096, not \"5000\"" + usage},
      {{"--jobs="}, "panic: option --jobs needs a number of threads from 1 to 4096, not \"\"" + usage},
      {{"-j"}, "panic: option -j needs a number of threads" + usage},
  };
  for (const Refused& row : rows) {
    SCOPED_TRACE(row.args.front());
    RunOptions options;
    options.args = row.args;
    RunResult r = harness::runTessel(tree.root(), options);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.err);
    EXPECT_FALSE(tree.exists("aOUT.html"));
  }
}

// A rerun that makes the same bytes keeps the copy's file: the same inode,
// no temporary, its time set to now; a copy whose bytes change is replaced.
TEST(UnchangedCopies, KeepTheirFileAndGetANewTime) {
  for (const char* jobs : {"-j1", "-j4"}) {
    SCOPED_TRACE(jobs);
    TempTree tree;
    tree.file("a.html", "{{tessel @b.inc}}");
    tree.file("b.inc", "B");
    tree.file("c.html", "{{tessel @d.inc}}");
    tree.file("d.inc", "D");
    tree.file("e.html", "{{tessel @b.inc}}");
    RunOptions options;
    options.args = {jobs};
    ASSERT_EQ(harness::runTessel(tree.root(), options).exitStatus, 0);
    // A second name of e's copy: kept too, and so its link count.
    ASSERT_EQ(link(tree.path("eOUT.html").c_str(), tree.path("second.name").c_str()), 0);
    struct stat a1 {}, c1 {}, e1 {};
    ASSERT_EQ(stat(tree.path("aOUT.html").c_str(), &a1), 0);
    ASSERT_EQ(stat(tree.path("cOUT.html").c_str(), &c1), 0);
    ASSERT_EQ(stat(tree.path("eOUT.html").c_str(), &e1), 0);
    // Times back an hour, so that the new time shows.
    for (const char* copy : {"aOUT.html", "cOUT.html", "eOUT.html"}) {
      struct timespec old[2] = {{a1.st_mtim.tv_sec - 3600, 0}, {a1.st_mtim.tv_sec - 3600, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, tree.path(copy).c_str(), old, 0), 0);
    }
    tree.file("d.inc", "changed");
    RunResult r = harness::runTessel(tree.root(), options);
    EXPECT_EQ(r.out, "./a.html\n./aOUT.html\n./c.html\n./cOUT.html\n./e.html\n./eOUT.html\n");
    struct stat a2 {}, c2 {}, e2 {};
    ASSERT_EQ(stat(tree.path("aOUT.html").c_str(), &a2), 0);
    ASSERT_EQ(stat(tree.path("cOUT.html").c_str(), &c2), 0);
    ASSERT_EQ(stat(tree.path("eOUT.html").c_str(), &e2), 0);
    EXPECT_EQ(a2.st_ino, a1.st_ino);
    EXPECT_GE(a2.st_mtim.tv_sec, a1.st_mtim.tv_sec);
    EXPECT_EQ(a2.st_mode, a1.st_mode);
    EXPECT_EQ(e2.st_ino, e1.st_ino);
    EXPECT_EQ(e2.st_nlink, 2u);
    EXPECT_GE(e2.st_mtim.tv_sec, e1.st_mtim.tv_sec);
    EXPECT_NE(c2.st_ino, c1.st_ino);
    EXPECT_EQ(tree.read("cOUT.html"), "changed\n");
    EXPECT_EQ(tree.read("aOUT.html"), "B\n");
  }
}

}  // namespace
