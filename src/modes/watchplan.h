// What a batch of changes asks the watch mode to do, as a pure function: the
// events gathered since the last rebuild and the report of what the runs so
// far did come in; the pages to expand again (default mode), or the number
// of changes a build would see (build mode), go out. Paths are matched by
// their plain form, so "./parts/head.html" as the walk names it and
// "parts/head.html" as a directive names it are one file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct RunReport;

struct Change {
  std::string path;  // folder name as watched, "/", entry name
  bool inTree = false;
};

// The changes gathered since the last rebuild.
struct Batch {
  std::vector<Change> changes;
  std::vector<std::string> newFolders;
  std::vector<std::string> goneFolders;
  bool overflow = false;  // the kernel dropped events

  bool empty() const { return changes.empty() && newFolders.empty() && goneFolders.empty() && !overflow; }
};

// Walk order: name by name, byte for byte, a folder before what sorts after it.
bool walksBefore(const std::string& a, const std::string& b);

// The default mode: the pages a batch touches, in walk order and each once.
// A page is touched when it changed itself (a candidate name in the tree),
// when it is a candidate in a folder that came back (found: every file of
// the new folders' walks), or when the report's record of it names a
// changed file, its own path or an include, or one inside a folder that
// went.
std::vector<std::string> pagesTouched(const Batch& batch, const std::vector<std::string>& found,
                                      const RunReport& report);

// The build mode: how many changes of a batch a build would see: every
// change in the tree and every change to an include the report names, each
// file once, and every folder that came or went, and every file found in
// the new ones.
size_t changesForBuild(const Batch& batch, size_t foundFiles, const RunReport& report);
