// Whole-file reading and writing, the file error text and the two line
// helpers, called in this process (or, where a call ends the process, in a
// child whose output is captured).
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "io/errors.h"
#include "io/files.h"
#include "io/replace.h"

namespace {

using harness::RunResult;
using harness::TempTree;
using harness::visible;

// The expected elements are owned strings, while getLines returns views.
struct LinesCase {
  std::string text;
  std::vector<std::string> lines;
};

// A text with n line feeds gives n + 1 elements, so the result is never empty: "" gives one empty
// element and "\n\n" gives three. Carriage returns, blanks and NUL bytes are ordinary content.
TEST(GetLines, SplitsAtEveryLineFeedAndNothingElse) {
  // The NUL row passes explicit lengths, because a string built from the bare literal would stop
  // at the NUL and hold just "a".
  const std::vector<LinesCase> cases = {
      {"", {""}},
      {"a", {"a"}},
      {"a\n", {"a", ""}},
      {"\n", {"", ""}},
      {"\n\n", {"", "", ""}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a\r", "b\r", ""}},
      {"a\rb", {"a\rb"}},
      {std::string("a\0b\n", 4), {std::string("a\0b", 3), ""}},
      {"  x  \n\t", {"  x  ", "\t"}},
  };
  for (const LinesCase& c : cases) {
    std::vector<std::string_view> got = getLines(c.text);
    // A vector of views does not compare with a vector of strings, so the elements are copied
    // first.
    std::vector<std::string> owned(got.begin(), got.end());
    EXPECT_EQ(owned, c.lines) << "text: " << visible(c.text);
  }
}

// The line feed follows elements instead of standing between them, which is why no elements give
// "" but one empty element gives "\n". An element that already ends in a line feed gets another:
// "B\n" becomes "B\n\n".
TEST(ConcatStringsWithJumps, FollowsEveryElementWithOneLineFeed) {
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{}, ""},
      {{""}, "\n"},
      {{"", ""}, "\n\n"},
      {{"a", "b"}, "a\nb\n"},
      {{"a", ""}, "a\n\n"},
      {{"B\n"}, "B\n\n"},
      {{"x\r"}, "x\r\n"},
  };
  for (const auto& [lines, joined] : cases) {
    std::string expectedShown;
    // The brackets show where elements begin and end in a failure message: {"a", ""} reads [a][],
    // which tells it apart from {"a"}.
    for (std::string_view l : lines) expectedShown.append("[").append(visible(l)).append("]");
    EXPECT_EQ(visible(concatStringsWithJumps(lines)), visible(joined)) << "elements: " << expectedShown;
  }
}

// The round trip adds exactly one line feed whether or not the text ended in one: "a\n" splits
// into "a" and "" and joins to "a\n\n".
TEST(ConcatStringsWithJumps, UndoesGetLinesPlusOneLineFeed) {
  for (std::string text : {"", "a", "a\n", "\n\n\n", "a\r\nb", "x\n\ny\n"}) {
    EXPECT_EQ(concatStringsWithJumps(getLines(text)), text + "\n") << visible(text);
  }
}

// The expected strings are the C library's English wording with just the first letter changed, so
// a library that words an error differently fails here.
TEST(FileError, UsesTheSystemDescriptionWithItsFirstLetterLowered) {
  const std::vector<std::pair<int, std::string>> cases = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EISDIR, "is a directory"},
      {ENOTDIR, "not a directory"},
      {ENOSPC, "no space left on device"},
      {EROFS, "read-only file system"},
      {ENAMETOOLONG, "file name too long"},
      {ELOOP, "too many levels of symbolic links"},
  };
  for (const auto& [errnum, description] : cases) {
    EXPECT_EQ(systemDescription(errnum), description) << "errno " << errnum;
    EXPECT_EQ(fileError("open", "tmpl/head.html", errnum).text, "open tmpl/head.html: " + description);
  }
  // An empty path leaves its place empty between the blank and the colon. The next check shows
  // that % and a backslash in a path are not treated as formatting.
  EXPECT_EQ(fileError("open", "", ENOENT).text, "open : no such file or directory");
  EXPECT_EQ(fileError("write", "./a%s\\b", ENOSPC).text, "write ./a%s\\b: no space left on device");
}

TEST(ReadFile, ReadsEveryByteOfFilesOfAnySize) {
  TempTree tree;
  std::string allBytes;
  // The counter is an int because an unsigned char would wrap before reaching 256. The string
  // holds each byte value once, including NUL, both line end characters and the values above 127.
  for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
  std::string large;
  // This makes 3,488,890 bytes. Numbering the lines makes a block that is lost, repeated or out of
  // order change the content.
  for (int i = 0; i < 300000; ++i) large += "line " + std::to_string(i) + "\n";
  tree.file("empty", "");
  tree.file("bytes", allBytes);
  tree.file("large", large);
  EXPECT_EQ(readFile(tree.path("empty")), "");
  EXPECT_EQ(readFile(tree.path("bytes")), allBytes);
  EXPECT_EQ(readFile(tree.path("large")), large);
}

TEST(ReadFile, ReadsToTheEndWhenTheSizeIsNotKnownBeforehand) {
  // Files under /proc report size 0; a reader that trusted the size would
  // return nothing.
  std::string status = readFile("/proc/self/status");
  // The content differs from run to run, so the checks look for a known field and for the line
  // feed that closes the last line.
  EXPECT_NE(status.find("Name:"), std::string::npos);
  EXPECT_EQ(status.back(), '\n');
}

// The masks 022, 077 and 0 leave the modes 0644, 0600 and 0644. Each mask gets a file name of its
// own, since an existing file would keep the mode it already has.
TEST(WriteFile, CreatesWithMode0644LessTheUmaskAndPrintsTheGreenLine) {
  TempTree tree;
  for (mode_t mask : {022, 077, 0}) {
    std::string path = tree.path("new" + std::to_string(mask) + ".html");
    RunResult r = harness::runFunction([&] {
      // The umask belongs to the whole process, so it is set in the child and the test process
      // keeps its own.
      umask(mask);
      writeFile(path, "content\n");
    });
    EXPECT_EQ(r.exitStatus, 0);
    // The captured green line is the bare path and a line feed, with no colour codes.
    EXPECT_EQ(r.out, path + "\n");
    EXPECT_EQ(r.err, "");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask 0777 drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask) << "umask " << mask;
    EXPECT_EQ(tree.read("new" + std::to_string(mask) + ".html"), "content\n");
  }
}

// The old content is longer than the new, so a write that did not shorten the file would leave a
// tail. Mode 0600 differs from what a new file gets under the usual umask of 022, so a file
// recreated with default permissions would show. Writing "" must still empty the file.
TEST(WriteFile, ReplacesAnExistingFileWholeAndKeepsItsMode) {
  TempTree tree;
  tree.file("old.html", "a much longer old content that must not survive\n");
  chmod(tree.path("old.html").c_str(), 0600);
  tree.file("empty.html", "old");
  RunResult r = harness::runFunction([&] {
    writeFile(tree.path("old.html"), "new\n");
    writeFile(tree.path("empty.html"), "");
  });
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, tree.path("old.html") + "\n" + tree.path("empty.html") + "\n");
  EXPECT_EQ(tree.read("old.html"), "new\n");
  EXPECT_EQ(tree.read("empty.html"), "");
  struct stat info {};
  ASSERT_EQ(stat(tree.path("old.html").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A new file renamed over the link's own path would replace the link, so the snapshot checks both
// the link's target text and the content behind it.
TEST(WriteFile, FollowsASymbolicLinkAndKeepsTheLink) {
  TempTree tree;
  tree.file("target.html", "old old old\n");
  tree.link("link.html", "target.html");
  RunResult r = harness::runFunction([&] { writeFile(tree.path("link.html"), "new\n"); });
  EXPECT_EQ(r.exitStatus, 0);
  auto files = tree.snapshot();
  EXPECT_EQ(files["link.html"], "link:target.html");
  EXPECT_EQ(files["target.html"], "file:new\n");
}

// Written in pieces, a file and a replaced file hold the pieces in order;
// a failure comes back with the step and path that writeFileOutcome and
// replaceFile name, and a content that cannot be made leaves the old file
// whole; no temporary is left behind.
TEST(WriteInPieces, WritesEveryPieceInOrderOrReportsTheFailure) {
  TempTree tree;
  tree.file("old.html", "a much longer old content that must not survive\n");
  tree.file("kept.html", "kept\n");
  // The empty piece must neither add anything nor end the writing, and the third is 3,145,728
  // characters long, so the content does not arrive as one small block.
  const std::vector<std::string> pieces = {"one ", "", std::string(3 << 20, 'x'), "\nlast"};
  // Returning no error tells the writer that the content is complete. The return type is spelled
  // out because std::nullopt alone would not deduce an optional Error.
  auto fill = [&](const std::function<void(std::string_view)>& put) -> std::optional<Error> {
    for (const std::string& p : pieces) put(p);
    return std::nullopt;
  };
  const Error unmadeError = fileError("convert", "m.md", ENOMEM);
  // The error comes after a large piece has already been handed over, so the writer has to discard
  // content it has received, not just decline to start.
  auto unmade = [&](const std::function<void(std::string_view)>& put) -> std::optional<Error> {
    put(pieces[2]);
    return unmadeError;
  };
  // One name exists and the other does not: the first must keep its old content and the second
  // must not appear. The maker's error comes back with its text unchanged.
  for (const char* name : {"kept.html", "never.html"}) {
    std::optional<Error> e = writeFileWith(tree.path(name), unmade);
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(e->text, unmadeError.text) << name;
  }
  EXPECT_EQ(tree.read("kept.html"), "kept\n");
  const std::string whole = "one " + std::string(3 << 20, 'x') + "\nlast";
  // An optional without a value means success, hence EXPECT_FALSE.
  EXPECT_FALSE(writeFileWith(tree.path("old.html"), fill));
  EXPECT_EQ(tree.read("old.html"), whole);
  EXPECT_FALSE(replaceFileWith(tree.path("new.html"), fill));
  EXPECT_EQ(tree.read("new.html"), whole);
  std::optional<Error> e = writeFileWith(tree.path("missing/a.html"), fill);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, fileError("open", tree.path("missing/a.html"), ENOENT).text);
  // The error names the path the caller asked for, even where the content goes to a temporary file
  // first.
  e = replaceFileWith(tree.path("missing/a.html"), fill);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, fileError("open", tree.path("missing/a.html"), ENOENT).text);
  auto files = tree.snapshot();
  EXPECT_EQ(files.size(), 3u);  // old.html, kept.html and new.html: no temporary, no never.html
}

struct FailedCallCase {
  const char* what;
  bool write;        // writeFile, else readFile
  std::string path;  // "$T" stands for the tree's root
  std::string out;
  std::string err;
};

// A failed read shows the red path line, then the fatal line; a failed write
// shows only the fatal line. Either ends the run with status 2.
TEST(FileCalls, AFailureEndsTheRunWithTheFatalLine) {
  TempTree tree;
  tree.dir("folder.html");
  tree.file("file", "x");
  // Opening a folder for reading succeeds on Linux and the read then fails, while opening it for
  // writing fails at once; hence "read" in one row and "open" in the other. /dev/full can be
  // opened and refuses the write itself.
  const std::vector<FailedCallCase> cases = {
      {"read a missing file", false, "$T/missing", "$T/missing\n",
       "panic: open $T/missing: no such file or directory\n"},
      {"read a folder", false, "$T/folder.html", "$T/folder.html\n", "panic: read $T/folder.html: is a directory\n"},
      {"read below a file", false, "$T/file/x", "$T/file/x\n", "panic: open $T/file/x: not a directory\n"},
      {"write a folder", true, "$T/folder.html", "", "panic: open $T/folder.html: is a directory\n"},
      {"write into a missing folder", true, "$T/none/x.html", "",
       "panic: open $T/none/x.html: no such file or directory\n"},
      {"write below a file", true, "$T/file/x.html", "", "panic: open $T/file/x.html: not a directory\n"},
      {"write a full device", true, "/dev/full", "", "panic: write /dev/full: no space left on device\n"},
  };
  auto inTree = [&](std::string text) {
    // The tree's root must not contain "$T", or this loop would keep finding it.
    for (size_t at; (at = text.find("$T")) != std::string::npos;) text.replace(at, 2, tree.root());
    return text;
  };
  for (const FailedCallCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = inTree(c.path);
    // Each call runs in its own child because the failure ends the process, and the remaining rows
    // still have to run.
    RunResult r = harness::runFunction([&] {
      if (c.write) {
        writeFile(path, "some text\n");
      } else {
        readFile(path);
      }
    });
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(visible(r.out), visible(inTree(c.out)));
    EXPECT_EQ(visible(r.err), visible(inTree(c.err)));
  }
}

// The details follow the fatal line exactly as given, so they must bring their own line feed. The
// % and the backslash in the text come out unchanged.
TEST(Check, ReturnsWithoutAnErrorAndEndsTheRunWithOne) {
  RunResult ok = harness::runFunction([] { check(std::nullopt); });
  EXPECT_EQ(ok.exitStatus, 0);
  EXPECT_EQ(ok.err, "");
  RunResult failed = harness::runFunction([] {
    Error e;
    e.text = "something % went \\ wrong";
    e.details = "more\n";
    check(e);
    // If check returned, this call would print its path on standard output, so the empty output
    // expected below shows that it was not reached.
    writeFile("/dev/null", "not reached");
  });
  EXPECT_EQ(failed.exitStatus, 2);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "panic: something % went \\ wrong\nmore\n");
}

}  // namespace
