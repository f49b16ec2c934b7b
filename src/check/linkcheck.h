// The link check of a build: every page the build would write in, with
// what it is made of; out, a warning for every local reference that leads
// to no file the build writes, or to a fragment the target page does not
// name, at the line the author edits: the page's own line, or the line of
// the part that the reference came from. A built page is made (its parts
// joined, its Markdown converted) and read by the HTML5 parser on worker
// threads (as many as -j allows) while the walk goes on, so the parse costs
// a share of each core beside the walk; the findings are kept in page order
// and reported after the walk, when every file the build writes is known,
// in the same order whatever the number of threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "check/names.h"
#include "expand/page.h"

// A page read by the check, kept whole until its copy is made: its text, and
// the Page whose views point into that text.
struct HeldPage {
  std::string text;
  Page page;
};

// A reference of one page, located where its author wrote it.
struct LocatedReference {
  std::string value;
  std::string file;  // "./index.html" as the walk names it, or the part as its directive names it
  size_t line = 0;
};

struct CheckedPage {
  std::string output;  // the path in DIR, from DIR: "blog/post.html"
  std::string file;    // the page as the walk names it: "./blog/post.html"
  std::unique_ptr<HeldPage> held;  // a page with directives, until its copy is read
  bool tooDeep = false;
  bool hasBase = false;
  std::vector<LocatedReference> references;
  std::vector<std::string> anchors;  // until the walk is over
};

// finding(file, line, text) reports one warning.
using LinkFinding = std::function<void(std::string_view file, size_t line, std::string_view text)>;

class LinkChecker {
 public:
  // outDir is DIR as named, without trailing slashes; jobs, the threads the
  // run may work with (-j), the walk's own included.
  LinkChecker(std::string outDir, unsigned jobs);
  ~LinkChecker();
  LinkChecker(const LinkChecker&) = delete;
  LinkChecker& operator=(const LinkChecker&) = delete;

  // A page with directives, made of held, that the build writes at output
  // (from DIR) unless it turns out to be a part; file is the page as the
  // walk names it. It is read at once; its links count once it is published.
  void readBuiltPage(std::string output, std::string file, std::unique_ptr<HeldPage> held);
  // A page read by readBuiltPage, or one that fails and will be written
  // once it is mended: a file the build writes.
  void publish(std::string output);
  // Any other file the build writes, copied from file; an HTML one is read
  // for its links and anchors.
  void addCopiedFile(std::string output, std::string file);
  // A file that some page includes: a part, which the build does not publish.
  void addPart(std::string path);

  // Reads what is left and reports every finding, each cause once.
  void finish(const LinkFinding& finding);

 private:
  std::string outDir;
  unsigned threads = 1;
  // Every page with links, in the order given; a deque, so that a page a
  // worker reads stays where it is while more are added.
  std::deque<CheckedPage> pages;
  std::mutex guard;  // over pages' shape, nextToRead and closing
  std::condition_variable added;
  size_t nextToRead = 0;
  size_t idle = 0;  // workers waiting for a page
  bool closing = false;
  std::vector<std::thread> workers;
  std::unordered_set<std::string> outputs;                                   // every path the build writes
  std::unordered_map<std::string, std::unordered_set<std::string>> anchorsByOutput;  // of every HTML page read
  std::unordered_set<std::string> parts;
  // Made on the first miss, by whichever thread meets it.
  mutable std::once_flag outputNamesMade;
  mutable NameIndex outputNames;
  mutable std::once_flag folderNamesMade;
  mutable NameIndex folderNames;  // the folders that hold an index.html

  void add(CheckedPage page);
  std::string judge(const CheckedPage& page, const LocatedReference& reference) const;
  CheckedPage* take();
  void stopWorkers();
};
