// The built tessel on trees, paths and inputs far beyond the ordinary: a
// hundred thousand files, a chain of five hundred folders, folders deeper
// than any path may be long, a candidate path one byte too long, a 100 MiB
// include, a million nested Markdown markers. Each run must end by itself,
// within its time, with the console lines and files that the rules give.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

using harness::copyPath;
using harness::expandedLines;
using harness::expectRun;
using harness::RunOptions;
using harness::RunResult;
using harness::TempTree;
using harness::visible;

// ---- many files, long chains ------------------------------------------------------

TEST(Scale, WalksATreeOfAHundredThousandFilesAndADeepChain) {
  TempTree tree;
  tree.file("b.inc", "B");
  std::string expected;
  for (int d = 0; d < 100; ++d) {
    std::string folder = std::string("d").append(std::to_string(1000 + d));
    tree.dir(folder);
    for (int f = 0; f < 1000; ++f) {
      std::string name = folder + "/f" + std::to_string(1000 + f) + (f % 2 ? ".html" : ".txt");
      bool withDirective = f == 500;
      tree.file(name, withDirective ? "{{tessel @b.inc}}" : "no directive\n");
      if (withDirective) expected += expandedLines({"./" + name});
    }
  }
  std::string deep = "c";
  for (int level = 0; level < 500; ++level) deep += "/c";
  tree.file(deep + "/x.html", "{{tessel @b.inc}}");
  expected = expandedLines({"./" + deep + "/x.html"}) + expected;
  RunResult r = harness::runTessel(tree.root());
  expectRun(r, expected, "", 0);
  EXPECT_EQ(tree.read(deep + "/xOUT.html"), "B\n");
}

// ---- chains of folders, built and removed through descriptors ------------------------

// A chain of folders, each named name, built and removed through descriptors
// so that no path ever grows past what the system takes. atLevel runs with
// the descriptor of each folder, the root being level 0.
void makeChain(const std::string& root, const std::string& name, int levels,
               const std::function<void(int fd, int level)>& atLevel) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0;; ++level) {
    atLevel(fd, level);
    if (level == levels) break;
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << std::strerror(errno);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    close(fd);
    fd = next;
  }
  close(fd);
}

void writeAt(int folder, const std::string& name, const std::string& content) {
  int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
}

// The names in each folder of the chain, level by level.
std::vector<std::set<std::string>> chainListing(const std::string& root, const std::string& name) {
  std::vector<std::set<std::string>> levels;
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd >= 0) {
    int listFd = dup(fd);
    DIR* dir = fdopendir(listFd);
    std::set<std::string> names;
    while (const dirent* e = readdir(dir))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    closedir(dir);
    levels.push_back(names);
    int next = names.count(name) ? openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    close(fd);
    fd = next;
  }
  return levels;
}

void removeBelow(int parent, const char* name) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    unlinkat(parent, name, 0);
    return;
  }
  DIR* dir = fdopendir(fd);
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  for (const std::string& n : names) removeBelow(dirfd(dir), n.c_str());
  closedir(dir);
  unlinkat(parent, name, AT_REMOVEDIR);
}

// The temporary tree removes its content by path; a chain that deep must go
// first, through descriptors.
struct ChainRemover {
  const TempTree& tree;
  std::string name;
  ~ChainRemover() {
    int fd = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    removeBelow(fd, name.c_str());
    close(fd);
  }
};

// ---- paths longer than the system takes ---------------------------------------------

// Thirty folders of 200-byte names: the walk's path passes the longest that
// the system takes at level 21, where listing fails and the walk goes on
// silently as after any failed listing.
TEST(Scale, FoldersDeeperThanTheLongestPathAreLeftOutSilently) {
  TempTree tree;
  const std::string name(200, 'd');
  ChainRemover remover{tree, name};
  tree.file("i.part", "I");
  makeChain(tree.root(), name, 30, [&](int fd, int level) {
    if (level == 0 || level >= 20) writeAt(fd, "x.html", "{{tessel @i.part}}");
  });
  RunOptions options;
  options.timeoutSeconds = 30;
  RunResult r = harness::runTessel(tree.root(), options);
  std::string levelTwenty = ".";
  for (int level = 0; level < 20; ++level) levelTwenty += "/" + name;
  expectRun(r, expandedLines({levelTwenty + "/x.html", "./x.html"}), "", 0);
  std::vector<std::set<std::string>> listing = chainListing(tree.root(), name);
  ASSERT_EQ(listing.size(), 31u);
  for (int level = 0; level <= 30; ++level) {
    bool copied = level == 0 || level == 20;
    EXPECT_EQ(listing[level].count("xOUT.html"), copied ? 1u : 0u) << "level " << level;
  }
}

// A folder that can still be listed may hold a candidate whose own path is
// one byte too long: it cannot be read, which ends the run like any
// unreadable candidate. A copy name three bytes longer than its candidate
// can fail the same way after the read succeeded.
TEST(Scale, ACandidateOrCopyPathThatIsTooLongEndsTheRunWithThatError) {
  const std::string name(200, 'd');
  std::string folder = ".";
  for (int level = 0; level < 20; ++level) folder += "/" + name;
  // Longest path the system takes: 4095 bytes.
  size_t room = 4095 - folder.size() - 1;
  struct Case {
    const char* what;
    std::string candidate;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"candidate one byte too long", std::string(room + 1 - 5, 'x') + ".html", false},
      {"candidate fits, copy does not", std::string(room - 5, 'x') + ".html", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    ChainRemover remover{tree, name};
    tree.file("i.part", "I");
    makeChain(tree.root(), name, 20, [&](int fd, int level) {
      if (level == 20) writeAt(fd, c.candidate, "{{tessel @i.part}}");
    });
    RunResult r = harness::runTessel(tree.root());
    std::string path = folder + "/" + c.candidate;
    if (c.readable) {
      expectRun(r, path + "\n", "panic: open " + copyPath(path) + ": file name too long\n", 2);
    } else {
      expectRun(r, path + "\n", "panic: open " + path + ": file name too long\n", 2);
    }
  }
}

// ---- huge inputs -------------------------------------------------------------------

// Runs tessel on a tree whose one candidate, index.html, holds page, with
// time for a huge include, and hands back the copy.
std::string copyOfThePage(const TempTree& tree, const std::string& page) {
  tree.file("index.html", page);
  RunOptions options;
  options.timeoutSeconds = 100;
  RunResult r = harness::runTessel(tree.root(), options);
  expectRun(r, expandedLines({"./index.html"}), "", 0);
  return tree.read("indexOUT.html");
}

// The include is generated here, 100 MiB of lines that all differ, and
// compared piece by piece, so that a lost or repeated piece shows.
TEST(Scale, AHundredMegabyteIncludeIsCopiedWhole) {
  TempTree tree;
  const size_t size = 100u << 20;
  std::string big;
  big.reserve(size);
  for (unsigned line = 0; big.size() < size; ++line) {
    big += std::to_string(line);
    big += " \t\r\x01\xff line of the big include\n";
  }
  big.resize(size);
  tree.file("big.part", big);
  std::string copy = copyOfThePage(tree, "<head>\n{{tessel @big.part}}\n</head>");
  std::string expected = "<head>\n" + big + "\n</head>\n";
  ASSERT_EQ(copy.size(), expected.size());
  for (size_t at = 0; at < copy.size(); at += 1 << 20)
    ASSERT_EQ(copy.compare(at, 1 << 20, expected, at, 1 << 20), 0) << "the copy differs in the MiB at " << at;
  EXPECT_EQ(tree.read("big.part"), big);
}

// ---- a million nested markers through a Markdown include ---------------------------

struct MarkerCase {
  const char* name;
  std::function<std::string()> text;
  // Checks the fragment (the copy less its last "\n"); empty text when fine.
  std::function<std::string(const std::string& fragment)> check;
};

constexpr size_t million = 1000000;

std::string repeated(std::string_view piece, size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

size_t occurrences(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string expectExactly(const std::string& fragment, const std::string& expected) {
  if (fragment == expected) return {};
  return "fragment of " + std::to_string(fragment.size()) + " bytes differs from the expected " +
         std::to_string(expected.size()) + "; it begins " + visible(fragment.substr(0, 200));
}

std::string expectBalanced(const std::string& fragment, std::string_view open, std::string_view close, size_t count) {
  size_t opened = occurrences(fragment, open), closed = occurrences(fragment, close);
  if (opened == closed && (count == 0 || opened == count)) return {};
  return std::string(open) + " " + std::to_string(opened) + " times, " + std::string(close) + " " +
         std::to_string(closed) + " times; fragment begins " + visible(fragment.substr(0, 200));
}

const MarkerCase markerCases[] = {
    {"BlockQuoteMarkers", [] { return repeated(">", million) + " x\n"; },
     // The sixteenth quote is written empty; its content, x, is dropped.
     [](const std::string& f) {
       std::string why = expectBalanced(f, "<blockquote>", "</blockquote>", 16);
       if (why.empty() && f.find('x') != std::string::npos) why = "the text nested too deep was written";
       return why;
     }},
    {"BlockQuoteMarkersWithBlanks", [] { return repeated("> ", million) + "x\n"; },
     [](const std::string& f) { return expectBalanced(f, "<blockquote>", "</blockquote>", 16); }},
    {"QuoteAndListMarkersInTurn", [] { return repeated("> - ", million / 2) + "x\n"; },
     [](const std::string& f) { return expectBalanced(f, "<blockquote>", "</blockquote>", 0); }},
    // On one line the markers after the first are the item's text.
    {"ListMarkersOnOneLine", [] { return repeated("- ", million) + "x\n"; },
     [](const std::string& f) {
       return expectExactly(f, "<ul>\n<li>" + repeated("- ", million - 1) + "x</li>\n</ul>\n");
     }},
    // A million items, each indented one tab more than the one before, up to
    // twenty, then from the left margin again.
    {"ListMarkersNestedByIndentation",
     [] {
       std::string s;
       for (size_t i = 0; i < million; ++i) s += std::string(i % 20, '\t') + "- x\n";
       return s;
     },
     [](const std::string& f) { return expectBalanced(f, "<ul>", "</ul>", 0); }},
    {"OpeningBrackets", [] { return repeated("[", million) + "\n"; },
     [](const std::string& f) { return expectExactly(f, "<p>" + repeated("[", million) + "</p>\n"); }},
    {"NestedBrackets", [] { return repeated("[", million) + repeated("]", million) + "\n"; },
     [](const std::string& f) {
       return expectExactly(f, "<p>" + repeated("[", million) + repeated("]", million) + "</p>\n");
     }},
    {"UnfinishedLinks", [] { return repeated("[a](", million / 4) + "\n"; },
     [](const std::string& f) { return expectBalanced(f, "<p>", "</p>", 1); }},
    {"Stars", [] { return "x" + repeated("*", million) + "\n"; },
     [](const std::string& f) { return expectExactly(f, "<p>x" + repeated("*", million) + "</p>\n"); }},
    {"StarsBetweenWords", [] { return repeated("*a", million) + "\n"; },
     [](const std::string& f) { return expectBalanced(f, "<em>", "</em>", 0); }},
    {"StarsOpeningOnly", [] { return repeated("*a ", million / 2) + "\n"; },
     [](const std::string& f) { return expectBalanced(f, "<p>", "</p>", 1); }},
    {"Underscores", [] { return "x " + repeated("_", million) + "\n"; },
     [](const std::string& f) { return expectBalanced(f, "<p>", "</p>", 1); }},
    {"Backticks", [] { return "x " + repeated("`", million) + "\n"; },
     [](const std::string& f) { return expectBalanced(f, "<p>", "</p>", 1); }},
    {"AngleBrackets", [] { return "x " + repeated("<", million) + "\n"; },
     [](const std::string& f) { return expectBalanced(f, "<p>", "</p>", 1); }},
    {"Pipes", [] { return repeated("|", million) + "\n" + repeated("|-", million) + "\n"; },
     [](const std::string& f) { return f.empty() ? "empty fragment" : ""; }},
};

void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

// Inputs that fuzzing found to take more than linear time or to crash, blown
// up to a size where that shows as a run that does not finish in time.
const MarkerCase findingCases[] = {
    // Each definition ends at a carriage return, so the block rules restart in
    // the middle of one very long line; looking for a table there counted the
    // pipes of the whole rest of the line every time.
    {"ReferenceDefinitionsEndedByCarriageReturns", [] { return repeated("[a]: /x\r", million / 2); },
     [](const std::string&) { return std::string(); }},
    // A "[" right after a backslash is not counted in bracket matching, even
    // when that backslash is itself escaped, so every one of these brackets
    // finds its link text ending at the one "]" at the very end; each then
    // took the whole rest of the text as a reference id to look up.
    {"BracketsAfterEscapedBackslashesBeforeOneClosingBracket",
     [] { return repeated("\\\\[", million / 4) + "]"; },
     [](const std::string& f) { return expectExactly(f, "<p>" + repeated("\\[", million / 4) + "]</p>\n"); }},
};

class HugeMarkdown : public testing::TestWithParam<MarkerCase> {};

TEST_P(HugeMarkdown, ThroughAMarkdownIncludeNeitherOverflowsNorStalls) {
  const MarkerCase& c = GetParam();
  TempTree tree;
  tree.file("m.md", c.text());
  std::string copy = copyOfThePage(tree, "{{tessel --md-to-html @m.md}}");
  ASSERT_FALSE(copy.empty());
  ASSERT_EQ(copy.back(), '\n');
  copy.pop_back();
  EXPECT_EQ(c.check(copy), "");
}

std::string caseName(const testing::TestParamInfo<MarkerCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(MillionMarkers, HugeMarkdown, testing::ValuesIn(markerCases), caseName);
INSTANTIATE_TEST_SUITE_P(FuzzFindings, HugeMarkdown, testing::ValuesIn(findingCases), caseName);

}  // namespace
