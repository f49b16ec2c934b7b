// Large Markdown includes mapped instead of read: held unchanged while they
// are mapped (a writer waits, a file open for writing is read), and, should
// a file lose pages all the same, read as zeros where bytes were lost and
// noted, so that the copy made from it stops with the read error; any
// other SIGBUS still ends the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "expand/page.h"
#include "harness.h"
#include "io/files.h"
#include "io/mapped.h"
#include "markdown/markdown.h"

namespace {

using harness::RunResult;
using harness::TempTree;

// Markdown of about `bytes` bytes that uses most of the dialect.
std::string markdownOf(size_t bytes) {
  const std::string unit =
      "## Part *one* and `code`\n\nSome \"quoted\" text -- with [a link](http://example.com/a) and "
      "**strong** words, a <b>tag</b> & an entity &amp; here.\n\n- item\n- item two\n\n> quoted\n\n";
  std::string text;
  while (text.size() < bytes) text += unit;
  return text;
}

int openRead(const std::string& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

TEST(MappedFile, HoldsTheFileAndNothingIsCutWhileItStaysWhole) {
  TempTree tree;
  const std::string text = markdownOf(mapThreshold + 5000);
  tree.file("a.md", text);
  const int fd = openRead(tree.path("a.md"));
  ASSERT_GE(fd, 0);
  std::unique_ptr<MappedFile> mapped = mapFile(fd, text.size());
  close(fd);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->bytes, text);
  EXPECT_FALSE(mapped->cutShort());
  EXPECT_EQ(markdownToHtml(mapped->bytes), markdownToHtml(text));
}

TEST(MappedFile, AFileCutShortReadsAsZerosFromTheLostPageOnAndIsNoted) {
  TempTree tree;
  const size_t size = 64 * 4096 + 100;
  tree.file("a.md", std::string(size, 'x'));
  const int fd = openRead(tree.path("a.md"));
  ASSERT_GE(fd, 0);
  std::unique_ptr<MappedFile> mapped = mapFile(fd, size);
  close(fd);
  ASSERT_TRUE(mapped);
  ASSERT_EQ(truncate(tree.path("a.md").c_str(), 10 * 4096 + 7), 0);
  // Every byte is read, across the lost pages, on two threads at once.
  std::atomic<size_t> xs{0};
  auto count = [&](size_t from, size_t to) {
    size_t n = 0;
    for (size_t i = from; i < to; ++i) n += mapped->bytes[i] == 'x';
    xs += n;
  };
  std::thread other(count, size / 2, size);
  count(0, size / 2);
  other.join();
  EXPECT_TRUE(mapped->cutShort());
  // The pages the file still has are as they were; the cut page itself
  // keeps its first bytes; every page after it is zeros.
  EXPECT_GE(xs.load(), size_t{10 * 4096 + 7});
  EXPECT_LE(xs.load(), size_t{11 * 4096});
  EXPECT_EQ(mapped->bytes[size - 1], '\0');
}

TEST(MappedFile, AnotherBusErrorStillEndsTheProcess) {
  TempTree tree;
  tree.file("a.md", std::string(mapThreshold, 'x'));
  tree.file("b.bin", std::string(8 * 4096, 'y'));
  // The handler is in place once one file is mapped.
  const int fd = openRead(tree.path("a.md"));
  ASSERT_GE(fd, 0);
  std::unique_ptr<MappedFile> mapped = mapFile(fd, mapThreshold);
  close(fd);
  ASSERT_TRUE(mapped);
  const std::string other = tree.path("b.bin");
  // A mapping of its own, cut short: its fault is not the handler's.
  RunResult fault = harness::runFunction([&] {
    const int f = openRead(other);
    void* bytes = mmap(nullptr, 8 * 4096, PROT_READ, MAP_PRIVATE, f, 0);
    if (bytes == MAP_FAILED || ftruncate(open(other.c_str(), O_WRONLY), 0) != 0) _exit(3);
    volatile char c = static_cast<volatile char*>(bytes)[5 * 4096];
    (void)c;
    _exit(4);
  });
  EXPECT_EQ(fault.signal, SIGBUS) << fault.exitStatus;
  // A SIGBUS sent by a process names no address and is not the handler's.
  RunResult sent = harness::runFunction([] {
    raise(SIGBUS);
    _exit(4);
  });
  EXPECT_EQ(sent.signal, SIGBUS) << sent.exitStatus;
}

TEST(MappedFile, SmallFilesAndFilesThatAreNotRegularAreRead) {
  TempTree tree;
  tree.file("small.md", "# small\n");
  tree.file("large.md", markdownOf(mapThreshold));
  tree.fifo("pipe.md");
  EXPECT_FALSE(mapFileOutcome(tree.path("small.md")).mapped);
  ReadOutcome large = mapFileOutcome(tree.path("large.md"));
  ASSERT_FALSE(large.error);
  EXPECT_TRUE(large.mapped);
  EXPECT_TRUE(large.text.empty());
  EXPECT_EQ(large.bytes(), tree.read("large.md"));
  EXPECT_FALSE(readFileOutcome(tree.path("large.md")).mapped);
  // A named pipe with a writer that writes a large text and closes.
  std::thread writer([&] {
    const int w = open(tree.path("pipe.md").c_str(), O_WRONLY);
    const std::string text = markdownOf(mapThreshold);
    for (size_t at = 0; at < text.size();) {
      const ssize_t put = write(w, text.data() + at, text.size() - at);
      if (put <= 0) break;
      at += static_cast<size_t>(put);
    }
    close(w);
  });
  ReadOutcome piped = mapFileOutcome(tree.path("pipe.md"));
  writer.join();
  EXPECT_FALSE(piped.mapped);
  EXPECT_EQ(piped.bytes(), markdownOf(mapThreshold));
}

// The lease: while a file is mapped for a copy nobody can change it; a
// writer's open waits (here, asked not to wait, it is refused), and a file
// that someone has open for writing, or the copy's own file, is read.
TEST(MappedFile, WhileAFileIsMappedAWriterWaitsAndAFileOpenForWritingIsRead) {
  TempTree tree;
  const std::string text = markdownOf(mapThreshold + 1);
  tree.file("a.md", text);
  const std::string path = tree.path("a.md");
  {
    ReadOutcome held = mapFileOutcome(path);
    ASSERT_TRUE(held.mapped) << "leases are not granted here";
    EXPECT_EQ(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(held.bytes(), text);
  }
  const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0) << "the lease goes with the mapping";
  ReadOutcome read = mapFileOutcome(path);
  EXPECT_FALSE(read.mapped);
  EXPECT_EQ(read.bytes(), text);
  close(writer);

  ReadOutcome own = mapFileOutcome(path, path);
  EXPECT_FALSE(own.mapped);
  EXPECT_EQ(own.bytes(), text);
}

// A mapping without the lease, as one whose lease was broken by force.
ReadOutcome mapUnheld(const std::string& path, bool) {
  ReadOutcome outcome;
  const int fd = openRead(path);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) return readFileOutcome(path);
  outcome.stamp = stampOf(info);
  outcome.mapped = mapFile(fd, static_cast<size_t>(info.st_size));
  close(fd);
  return outcome;
}

TEST(MappedInclude, ACopyMadeFromAnIncludeCutShortStopsWithItsReadError) {
  TempTree tree;
  const std::string md = markdownOf(4 * mapThreshold);
  tree.file("big.md", md);
  const std::string pagePath = tree.path("index.html");
  const std::string page = "<p>\n{{tessel --md-to-html @" + tree.path("big.md") + "}}\n</p>\n";
  {  // held under its lease until here
    Page whole;
    ASSERT_TRUE(readPage(page, pagePath, whole, false, mappingMarkdown(tree.path("indexOUT.html"))).empty());
    ASSERT_TRUE(whole.includes[0].mapped);
    std::string copy;
    EXPECT_FALSE(writeCopy(whole, [&](std::string_view piece) { copy += piece; }));
    // Every line of the page is followed by a line feed, the empty last one too.
    const std::string expected = "<p>\n" + markdownToHtml(md) + "\n</p>\n\n";
    EXPECT_TRUE(copy == expected) << copy.size() << " bytes, not " << expected.size() << "; first difference at "
                                  << std::mismatch(copy.begin(), copy.end(), expected.begin(), expected.end()).first -
                                         copy.begin();
    EXPECT_FALSE(cutShortInclude(pagePath, whole));
  }
  Page cut;
  ASSERT_TRUE(readPage(page, pagePath, cut, false, mapUnheld).empty());
  ASSERT_TRUE(cut.includes[0].mapped);
  ASSERT_EQ(truncate(tree.path("big.md").c_str(), 4096), 0);
  std::optional<Error> unmade = writeCopy(cut, [](std::string_view) {}, MarkdownOptions{3});
  ASSERT_TRUE(unmade);
  EXPECT_EQ(unmade->text, "read " + tree.path("big.md") + ": input/output error");
  std::optional<IncludeFailure> failure = cutShortInclude(pagePath, cut);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->readFailed);
  EXPECT_EQ(failure->lineNumber, 2u);
  EXPECT_EQ(failure->error.text, unmade->text);
}

// The run itself: the include is cut short as soon as tessel has opened it,
// which is nearly always while it is mapped and converting. The cut waits
// for the copy, which is the whole file's; should it land before the file
// was mapped, the copy is that of what is left, and the run is tried again.
TEST(MappedInclude, AWriterThatCutsAnIncludeShortWhileItConvertsWaitsForTheCopy) {
  TempTree tree;
  const std::string md = markdownOf(24u << 20);
  const std::string whole = "<main>\n" + markdownToHtml(md) + "\n</main>\n\n";
  const std::string rest = "<main>\n" + markdownToHtml(md.substr(0, 100)) + "\n</main>\n\n";
  tree.file("index.html", "<main>\n{{tessel --md-to-html @big.md}}\n</main>\n");
  bool seen = false;
  for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
    tree.file("big.md", md);
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, tree.path("big.md").c_str(), IN_OPEN), 0);
    std::atomic<bool> done{false};
    std::thread cutter([&] {
      pollfd ready = {watch, POLLIN, 0};
      while (!done && poll(&ready, 1, 10) <= 0) {
      }
      if (!done) truncate(tree.path("big.md").c_str(), 100);
    });
    harness::RunOptions options;
    options.args = {"-j", "1"};
    RunResult r = harness::runTessel(tree.root(), options);
    done = true;
    cutter.join();
    close(watch);
    harness::expectRun(r, "./index.html\n./indexOUT.html\n", "", 0);
    const std::string copy = tree.read("indexOUT.html");
    EXPECT_TRUE(copy == whole || copy == rest) << copy.size() << " bytes";
    seen = copy == whole;
  }
  if (!seen) GTEST_SKIP() << "every cut landed before the include was mapped";
}

}  // namespace
