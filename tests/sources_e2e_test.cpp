// The source rule seen from outside: for each tree of a table, the files
// that --check lists on standard output are exactly the files that the run
// then writes, in the default mode and with -o DIR. The trees hold what the
// walks used to judge each in their own way: links into DIR, dangling links,
// pipes, plain pages, assets, parts, hidden names and folders with a dot.
// The real run goes on past failures (-k), as the check lists every page
// without an error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::RunOptions;
using harness::RunResult;
using harness::TempTree;
using harness::Tree;
using namespace harness::entries;

struct SourcesCase {
  std::string what;
  Tree tree;
};

const std::vector<SourcesCase> sourcesCases = {
    {"plain pages and assets",
     {file("index.html", "{{tessel @parts/head.inc}}\nbody\n"), file("parts/head.inc", "<head>"),
      file("plain.html", "no directive\n"), file("style.css", "p {}\n"), file("img/logo.png", "PNG"),
      file("notes.txt", "plain text\n")}},
    // What DIR holds still holds directives (an earlier build of a page whose
    // include holds one, which left its record): through a link it would
    // pass for a page.
    {"links into the output folder",
     {file("index.html", "{{tessel @head.inc}}\n"), file("head.inc", "H"), file("public/.tessel-build", ""),
      file("public/index.html", "{{tessel @head.inc}}\n"), file("public/sub/p.html", "{{tessel @head.inc}}\n"),
      symbolicLink("mirror.html", "public/index.html"), symbolicLink("old", "public/sub"), symbolicLink("dir", "public"),
      symbolicLink("also.css", "public/index.html")}},
    {"dangling links",
     {file("index.html", "{{tessel @head.inc}}\n"), file("head.inc", "H"), symbolicLink("gone.html", "nowhere.html"),
      symbolicLink("gone.css", "nowhere.css"), symbolicLink("gonefolder", "nowhere")}},
    {"pipes and links to them",
     {file("index.html", "{{tessel @head.inc}}\n"), file("head.inc", "H"), fifo("pipe.html"), fifo("pipe"),
      fifo("data.bin"), symbolicLink("linked.txt", "pipe"), file("style.css", "p {}\n")}},
    {"a page that another page includes",
     {file("a.html", "{{tessel @b.html}}\n"), file("b.html", "plain part\n"), file("c.html", "{{tessel @d.html}}\n"),
      file("d.html", "{{tessel @e.inc}}\n"), file("e.inc", "E")}},
    {"hidden names and folders with a dot",
     {file("index.html", "{{tessel @head.inc}}\n"), file("head.inc", "H"), file(".hidden.html", "{{tessel @head.inc}}\n"),
      file(".secret/page.html", "{{tessel @head.inc}}\n"), file("v1.2/page.html", "{{tessel @head.inc}}\n"),
      file("v1.2/style.css", "p {}\n")}},
    {"pages whose includes fail",
     {file("good.html", "{{tessel @head.inc}}\n"), file("head.inc", "H"), file("bad.html", "{{tessel @missing.inc}}\n"),
      file("nopath.html", "{{tessel head.inc}}\n"), file("asset.svg", "<svg/>")}},
};

// The files a listing names, one a line, each as the file it is after the
// run: a name that leads through a link to a folder is the file it reaches
// (the default mode walks such links, and writes through them), and a name
// that leads nowhere stays as it is.
std::set<std::string> listedFiles(const TempTree& tree, const std::string& text) {
  auto real = [](const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    std::string out = resolved == nullptr ? std::string() : std::string(resolved);
    std::free(resolved);
    return out;
  };
  const std::string root = real(tree.root()) + "/";
  std::set<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    if (line.starts_with("./")) line.erase(0, 2);
    std::string file = real(tree.path(line));
    out.insert(file.starts_with(root) ? file.substr(root.size()) : line);
    start = end + 1;
  }
  return out;
}

// The files that are new or changed after the run, by relative path; the
// build's record is bookkeeping, not a file of the site.
std::set<std::string> writtenFiles(const harness::Files& before, const harness::Files& after) {
  std::set<std::string> written;
  for (const auto& [path, entry] : after) {
    if (!entry.starts_with("file:") || path.starts_with(".tessel-build")) continue;
    auto old = before.find(path);
    if (old == before.end() || old->second != entry) written.insert(path);
  }
  return written;
}

class Sources : public testing::TestWithParam<SourcesCase> {};

TEST_P(Sources, TheCheckListsExactlyWhatTheRunWrites) {
  const SourcesCase& c = GetParam();
  for (const std::vector<std::string>& mode : {std::vector<std::string>{}, std::vector<std::string>{"-o", "public"}}) {
    TempTree tree;
    tree.build(c.tree);
    harness::Files before = tree.snapshot();
    RunOptions check;
    check.args = {"-n"};
    check.args.insert(check.args.end(), mode.begin(), mode.end());
    RunResult listed = harness::runTessel(tree.root(), check);
    ASSERT_FALSE(listed.timedOut) << c.what;
    ASSERT_EQ(tree.snapshot(), before) << "the check wrote something: " << c.what;
    RunOptions real;
    real.args = {"-k"};
    real.args.insert(real.args.end(), mode.begin(), mode.end());
    RunResult run = harness::runTessel(tree.root(), real);
    ASSERT_FALSE(run.timedOut) << c.what;
    std::set<std::string> written = writtenFiles(before, tree.snapshot());
    EXPECT_FALSE(written.empty()) << c.what;
    EXPECT_EQ(listedFiles(tree, listed.out), written)
        << c.what << (mode.empty() ? " (default mode)" : " (-o public)") << "\ncheck:\n"
        << harness::visible(listed.out) << harness::visible(listed.err) << "\nrun:\n"
        << harness::visible(run.out) << harness::visible(run.err);
  }
}

std::string caseName(const testing::TestParamInfo<SourcesCase>& info) { return harness::testName(info.param.what); }

INSTANTIATE_TEST_SUITE_P(, Sources, testing::ValuesIn(sourcesCases), caseName);

}  // namespace
