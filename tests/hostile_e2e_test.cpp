// The built tessel run on trees and inputs that try to break it: links that
// form cycles, named pipes, folders deeper than any path may be long, names
// made of control bytes and broken UTF-8, empty and huge files, NUL bytes, a
// million nested Markdown markers, a copy that lands on a full device or a
// read-only file system. Each run must end by itself, with the console lines,
// exit status and files that the rules give, and must never lose data:
// sources are never opened for writing, and a run that fails halfway keeps
// every earlier copy and writes nothing after the failure. What the program
// writes is watched with inotify, so a source opened for writing and closed
// unchanged still shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

using harness::RunOptions;
using harness::RunResult;
using harness::TempTree;
using harness::visible;
using harness::copyPath;
using harness::expandedLines;
using harness::expectRun;
using harness::expectTree;
using harness::Files;

// ---- writes seen by the kernel ------------------------------------------------

struct WriteWatch {
  int fd = -1;
  std::map<int, std::string> folders;  // watch descriptor to folder, relative to the root
};

constexpr uint32_t changeEvents =
    IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

void watchFolder(WriteWatch& w, const std::string& root, const std::string& relative) {
  std::string full = relative.empty() ? root : root + "/" + relative;
  int wd = inotify_add_watch(w.fd, full.c_str(), changeEvents | IN_DONT_FOLLOW | IN_ONLYDIR);
  ASSERT_GE(wd, 0) << "inotify_add_watch " << full << ": " << std::strerror(errno);
  w.folders[wd] = relative;
  DIR* dir = opendir(full.c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> below;
  while (const dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (fstatat(dirfd(dir), e->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
      below.push_back(relative.empty() ? name : relative + "/" + name);
  }
  closedir(dir);
  for (const std::string& b : below) watchFolder(w, root, b);
}

WriteWatch watchTree(const TempTree& tree) {
  WriteWatch w;
  w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(w.fd, 0);
  if (w.fd >= 0) watchFolder(w, tree.root(), "");
  return w;
}

// Every entry that was created, written, opened for writing, changed in its
// attributes, moved or removed since the watch began, by relative path.
std::set<std::string> changedEntries(WriteWatch& w) {
  std::set<std::string> changed;
  alignas(inotify_event) char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(w.fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (char* p = buffer; p < buffer + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      EXPECT_EQ(e->mask & IN_Q_OVERFLOW, 0u) << "inotify lost events";
      if (e->len > 0 && (e->mask & changeEvents) != 0) {
        const std::string& folder = w.folders[e->wd];
        std::string name = e->name;
        if (name.rfind(".tessel-tmp.", 0) != 0) changed.insert(folder.empty() ? name : folder + "/" + name);
      }
      p += sizeof(inotify_event) + e->len;
    }
  }
  close(w.fd);
  w.fd = -1;
  return changed;
}

struct Stamp {
  long long mtime = 0;
  long long ctime = 0;
  bool operator==(const Stamp&) const = default;
};

// The times of every entry but the folders, whose times change whenever a
// copy is created in them.
std::map<std::string, Stamp> stamps(const TempTree& tree) {
  std::map<std::string, Stamp> all;
  for (const auto& [relative, entry] : tree.snapshot()) {
    if (entry == "dir") continue;
    struct stat info {};
    if (lstat(tree.path(relative).c_str(), &info) != 0) continue;
    all[relative] = {info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec,
                     info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec};
  }
  return all;
}

// ---- folders deeper than a path may be long -------------------------------------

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

// ---- links, pipes, deep folders ---------------------------------------------------

TEST(HostileTrees, LinksThatPointAtEachOtherAreWalkedABoundedNumberOfTimes) {
  TempTree tree;
  tree.file("i.part", "I");
  tree.file("a/x.html", "{{tessel @i.part}}");
  tree.file("c/y.html", "{{tessel @i.part}}");
  tree.link("a/toC", "../c");
  tree.link("c/toA", "../a");
  tree.link("up", ".");
  tree.link("self", "self");
  tree.link("gone", "nowhere");
  tree.link("c/deeper/root", "../..");
  Files before = tree.snapshot();
  RunOptions options;
  options.timeoutSeconds = 20;
  RunResult r = harness::runTessel(tree.root(), options);
  // From a, c is walked through its link and leads back to a, which is
  // open, and so on the other way round; up and c/deeper/root lead to the
  // walk root; self cannot be listed at all, and gone names nothing.
  expectRun(r, expandedLines({"./a/toC/y.html", "./a/x.html", "./c/toA/x.html", "./c/y.html"}), "", 0);
  expectTree(tree, before, {{"a/xOUT.html", "file:I\n"}, {"c/yOUT.html", "file:I\n"}});
}

TEST(HostileTrees, ANamedPipeFoundByTheWalkIsSkippedWhereverItStands) {
  TempTree tree;
  tree.file("i.part", "I");
  tree.file("deep/er/a.html", "{{tessel @i.part}}");
  tree.fifo("deep/er/p.html");
  tree.fifo("notes.txt.bak");
  tree.link("deep/l.txt", "er/p.html");
  Files before = tree.snapshot();
  RunOptions options;
  options.timeoutSeconds = 20;
  RunResult r = harness::runTessel(tree.root(), options);
  expectRun(r, expandedLines({"./deep/er/a.html"}), "", 0);
  expectTree(tree, before, {{"deep/er/aOUT.html", "file:I\n"}});
}

// Opening a pipe for writing waits for a reader that never comes; the copy
// cannot be written, so the run must end with the error instead of hanging.
TEST(HostileTrees, ANamedPipeWhereACopyGoesEndsTheRunInsteadOfHanging) {
  TempTree tree;
  tree.file("i.part", "I");
  tree.file("index.html", "{{tessel @i.part}}");
  tree.fifo("indexOUT.html");
  Files before = tree.snapshot();
  RunOptions options;
  options.timeoutSeconds = 10;
  RunResult r = harness::runTessel(tree.root(), options);
  expectRun(r, "./index.html\n", "panic: open ./indexOUT.html: no such device or address\n", 2);
  expectTree(tree, before, {});
}

// A copy path that leads back to the source itself, through a symbolic link
// or as a second name of the same file, would replace the source by its
// expansion: the run ends before writing, and the source keeps its bytes.
TEST(HostileTrees, ACopyPathThatIsTheSourceItselfEndsTheRunUnwritten) {
  TempTree tree;
  tree.file("i.part", "I");
  tree.file("index.html", "{{tessel @i.part}}");
  tree.link("indexOUT.html", "index.html");
  Files before = tree.snapshot();
  RunResult r = harness::runTessel(tree.root());
  expectRun(r, "./index.html\n",
            "panic: expanded copy ./indexOUT.html is the source file ./index.html itself; refusing to overwrite it\n", 2);
  expectTree(tree, before, {});

  TempTree hard;
  hard.file("i.part", "I");
  hard.file("notes.txt", "{{tessel @i.part}}");
  ASSERT_EQ(::link((hard.root() + "/notes.txt").c_str(), (hard.root() + "/notesOUT.txt").c_str()), 0);
  Files hardBefore = hard.snapshot();
  RunResult h = harness::runTessel(hard.root());
  expectRun(h, "./notes.txt\n",
            "panic: expanded copy ./notesOUT.txt is the source file ./notes.txt itself; refusing to overwrite it\n", 2);
  expectTree(hard, hardBefore, {});
}

// Thirty folders of 200-byte names: the walk's path passes the longest that
// the system takes at level 21, where listing fails and the walk goes on
// silently as after any failed listing.
TEST(HostileTrees, FoldersDeeperThanTheLongestPathAreLeftOutSilently) {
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
TEST(HostileTrees, ACandidateOrCopyPathThatIsTooLongEndsTheRunWithThatError) {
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

// ---- names and contents ------------------------------------------------------------

TEST(HostileNames, NamesWithControlBytesPercentBackslashAndBrokenUtf8AreUsedByteForByte) {
  TempTree tree;
  const std::string include = "odd%s%n\\\xc3(\r.part";
  tree.file(include, "odd include\n");
  const std::vector<std::string> candidates = {
      "100%s%n.html", "back\\slash.html", "bad\xff\xfe.html", "cr\r.html", "dir\x01/p.txt", "nl\nx.html",
      "tab\t.txt",
  };
  for (const std::string& c : candidates) tree.file(c, "<" + c + ">\n{{tessel @" + include + "}}");
  Files before = tree.snapshot();
  RunResult r = harness::runTessel(tree.root());
  std::vector<std::string> paths;
  Files written;
  for (const std::string& c : candidates) {
    paths.push_back("./" + c);
    written[copyPath("./" + c).substr(2)] = "file:<" + c + ">\nodd include\n\n";
  }
  expectRun(r, expandedLines(paths), "", 0);
  expectTree(tree, before, written);
}

TEST(HostileInputs, EmptyFilesAreEmptyTextsNotErrors) {
  TempTree tree;
  tree.file("empty.html", "");
  tree.file("e.part", "");
  tree.file("e.md", "");
  tree.file("blank.md", "\n\n   \n");
  tree.file("index.html", "{{tessel @e.part}}");
  tree.file("md.html", "{{tessel --md-to-html @e.md}}\n{{tessel --md-to-html @blank.md}}");
  tree.file("two.txt", "{{tessel @e.part}}\n{{tessel @e.part}}\n");
  Files before = tree.snapshot();
  RunResult r = harness::runTessel(tree.root());
  expectRun(r, expandedLines({"./index.html", "./md.html", "./two.txt"}), "", 0);
  expectTree(tree, before, {{"indexOUT.html", "file:\n"}, {"mdOUT.html", "file:\n\n"}, {"twoOUT.txt", "file:\n\n\n"}});
}

TEST(HostileInputs, NulBytesPassThroughCandidatesAndIncludes) {
  using namespace std::string_literals;
  TempTree tree;
  tree.file("z.part", "\0\0x\0"s);
  tree.file("n.html", "a\0b\n{{tessel @z.part}}\n\0"s);
  // A NUL inside the marker breaks it: that line is no directive.
  tree.file("m.html", "{{tessel\0@z.part}}\n{{tes\0sel @z.part}}"s);
  Files before = tree.snapshot();
  RunResult r = harness::runTessel(tree.root());
  expectRun(r, expandedLines({"./n.html"}), "", 0);
  expectTree(tree, before, {{"nOUT.html", "file:a\0b\n\0\0x\0\n\0\n"s}});
}

TEST(HostileInputs, NulBytesInAMarkdownIncludeStillGiveAFragment) {
  using namespace std::string_literals;
  TempTree tree;
  tree.file("n.md", "# a\0b\n\n\0\n\n* \0\n\n> x\0y\n\n`\0`\n"s);
  tree.file("index.html", "{{tessel --md-to-html @n.md}}");
  RunResult r = harness::runTessel(tree.root());
  expectRun(r, expandedLines({"./index.html"}), "", 0);
  std::string copy = tree.read("indexOUT.html");
  EXPECT_NE(copy.find("<h1>"), std::string::npos) << visible(copy);
  EXPECT_NE(copy.find("<blockquote>"), std::string::npos) << visible(copy);
}

// The include is generated here, 100 MiB of lines that all differ, and
// compared piece by piece, so that a lost or repeated piece shows.
TEST(HostileInputs, AHundredMegabyteIncludeIsCopiedWhole) {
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
  tree.file("index.html", "<head>\n{{tessel @big.part}}\n</head>");
  RunOptions options;
  options.timeoutSeconds = 100;
  RunResult r = harness::runTessel(tree.root(), options);
  expectRun(r, expandedLines({"./index.html"}), "", 0);
  std::string copy = tree.read("indexOUT.html");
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
  tree.file("index.html", "{{tessel --md-to-html @m.md}}");
  RunOptions options;
  options.timeoutSeconds = 100;
  RunResult r = harness::runTessel(tree.root(), options);
  expectRun(r, expandedLines({"./index.html"}), "", 0);
  std::string copy = tree.read("indexOUT.html");
  ASSERT_FALSE(copy.empty());
  ASSERT_EQ(copy.back(), '\n');
  copy.pop_back();
  EXPECT_EQ(c.check(copy), "");
}

std::string caseName(const testing::TestParamInfo<MarkerCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(MillionMarkers, HugeMarkdown, testing::ValuesIn(markerCases), caseName);
INSTANTIATE_TEST_SUITE_P(FuzzFindings, HugeMarkdown, testing::ValuesIn(findingCases), caseName);

// ---- nothing lost ------------------------------------------------------------------

// Every source of a varied tree, read once or many times, through links and
// as both a candidate and an include: afterwards the kernel has seen writes
// to the copies only, and every other entry has its bytes and times.
TEST(NothingLost, SourcesAreNeverOpenedForWriting) {
  TempTree tree;
  tree.file("a.html", "<a>\n{{tessel @parts/head.part}}\n{{tessel --md-to-html @parts/news.md}}\n");
  tree.file("b.txt", "no directive here\n");
  tree.file("c.html", "{{tessel @a.html}}\n{{tessel @parts/head.part}}");
  tree.file("parts/head.part", "<h1>head</h1>\n");
  tree.file("parts/news.md", "# News\n\n* one\n* two\n");
  tree.file("blog/post.html", "{{tessel @parts/head.part}}\n{{tessel --md-to-html @parts/news.md}}");
  tree.file("blog/post.html.orig", "{{tessel @b.txt}}");
  tree.file("blog/.hidden/x.html", "{{tessel @b.txt}}");
  tree.link("linked.html", "a.html");
  tree.link("mirror", "blog");
  Files before = tree.snapshot();
  std::map<std::string, Stamp> stampsBefore = stamps(tree);
  sleep(1);  // a rewrite within the same tick of the clock must still show in the times
  WriteWatch watch = watchTree(tree);
  RunResult r = harness::runTessel(tree.root());
  std::set<std::string> changed = changedEntries(watch);
  expectRun(r,
            expandedLines({"./a.html", "./blog/post.html", "./blog/post.html.orig", "./c.html", "./linked.html",
                           "./mirror/post.html", "./mirror/post.html.orig"}),
            "", 0);
  const std::set<std::string> copies = {"aOUT.html", "blog/postOUT.html", "cOUT.html", "linkedOUT.html"};
  EXPECT_EQ(changed, copies);
  Files after = tree.snapshot();
  std::map<std::string, Stamp> stampsAfter = stamps(tree);
  for (const auto& [path, entry] : before) {
    EXPECT_EQ(after[path], entry) << path;
    EXPECT_TRUE(stampsAfter[path] == stampsBefore[path]) << path << " was touched";
  }
}

struct HalfwayCase {
  const char* what;
  std::function<void(const TempTree&)> spoil;  // makes the third candidate fail
  std::string out;
  std::string err;
  std::string readOnlyDirectory;
};

// Five candidates in walk order; the third fails. The first two copies are
// written (one over a copy of an earlier run); the third's earlier copy and
// everything after it are left as they were, to the byte and the nanosecond.
// Returns false when the read-only folder could not be set up.
bool failHalfway(const HalfwayCase& c, std::string& setupError) {
  SCOPED_TRACE(c.what);
  TempTree tree;
  tree.file("i.part", "I");
  for (std::string name : {"1/a.html", "2/b.html", "3/c.html", "4/d.html", "e.html"})
    tree.file(name, "{{tessel @i.part}}");
  tree.file("1/aOUT.html", "copy of an earlier run");
  tree.file("3/cOUT.html", "copy of an earlier run");
  tree.file("4/dOUT.html", "copy of an earlier run");
  c.spoil(tree);
  Files before = tree.snapshot();
  std::map<std::string, Stamp> stampsBefore = stamps(tree);
  sleep(1);
  WriteWatch watch = watchTree(tree);
  RunOptions options;
  options.readOnlyDirectory = c.readOnlyDirectory;
  options.timeoutSeconds = 20;
  RunResult r = harness::runTessel(tree.root(), options);
  std::set<std::string> changed = changedEntries(watch);
  if (r.setupFailed) {
    setupError = r.setupError;
    return false;
  }
  expectRun(r, c.out, c.err, 2);
  EXPECT_EQ(changed, (std::set<std::string>{"1/aOUT.html", "2/bOUT.html"}));
  expectTree(tree, before, {{"1/aOUT.html", "file:I\n"}, {"2/bOUT.html", "file:I\n"}});
  std::map<std::string, Stamp> stampsAfter = stamps(tree);
  for (const auto& [path, stamp] : stampsBefore)
    if (path != "1/aOUT.html") {
      EXPECT_TRUE(stampsAfter[path] == stamp) << path << " was touched";
    }
  return true;
}

const std::string halfwayOut = "./1/a.html\n./1/aOUT.html\n./2/b.html\n./2/bOUT.html\n./3/c.html\n";

TEST(NothingLost, ARunThatFailsHalfwayKeepsEarlierCopiesAndWritesNothingAfter) {
  const std::vector<HalfwayCase> cases = {
      {"an include that cannot be read",
       [](const TempTree& t) { t.file("3/c.html", "{{tessel @i.part}}\n{{tessel @missing.part}}\n"); },
       halfwayOut + "missing.part\n",
       "panic: open missing.part: no such file or directory\n"
       "in ./3/c.html line 2: {{tessel @missing.part}}\n",
       ""},
      {"a copy that is a link to a full device",
       [](const TempTree& t) {
         std::remove(t.path("3/cOUT.html").c_str());
         t.link("3/cOUT.html", "/dev/full");
       },
       halfwayOut, "panic: write ./3/cOUT.html: no space left on device\n", ""},
  };
  std::string setupError;
  for (const HalfwayCase& c : cases) EXPECT_TRUE(failHalfway(c, setupError));
}

TEST(NothingLost, ACopyOnAReadOnlyFileSystemHalfwayKeepsEarlierCopiesAndWritesNothingAfter) {
  std::string setupError;
  HalfwayCase c{"a copy on a read-only file system", [](const TempTree&) {}, halfwayOut,
                "panic: open ./3/cOUT.html: read-only file system\n", "3"};
  if (!failHalfway(c, setupError)) GTEST_SKIP() << "cannot mount a read-only folder here: " << setupError;
}

}  // namespace
