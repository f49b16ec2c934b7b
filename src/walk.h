// The directory walk: each folder is listed once as a snapshot sorted byte
// for byte by name, and its entries are handed out in that order, depth
// first, a folder finished before the names that sort after it. Which entry
// is walked into is the caller's decision; the walk itself only guards
// against a folder reached again through a link while it is still open
// higher up. The names of the default mode live here too: an entry is
// classified by its name alone, and a candidate's copy is named from it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

enum class EntryClass { directory, candidate, ignored };

// The name split at every ".", empty components kept.
std::vector<std::string_view> splitFileName(std::string_view name);

// No dot: a directory to walk into; second component "txt" or "html": a
// candidate file; anything else is ignored.
EntryClass classifyEntry(std::string_view name);

// Component 0, "OUT.", component 1: index.html gives indexOUT.html. Only
// meaningful for candidate names.
std::string expandedCopyName(std::string_view name);

// A path as a plain chain of names, so that a path as the walk builds it
// ("./parts/head.html") and as a directive names it ("parts/head.html") are
// one file: "." steps and doubled slashes go, ".." stays (the name it would
// cancel may be a link). The working folder itself is ".".
std::string plainPath(std::string_view path);

// One entry of a listed folder.
struct WalkEntry {
  std::string directory;  // the folder's path as the walk built it
  std::string name;
  std::string path;     // directory + "/" + name
  struct stat info {};  // the entry's own information: a symbolic link is not followed

  mode_t mode() const { return info.st_mode; }
};

// Called for every entry in walk order; returns true to list the entry as a
// folder and walk it before the entries after it.
using WalkVisitor = std::function<bool(const WalkEntry&)>;

// Walks root and everything below it that visit asks for. A folder whose
// listing fails in any way is taken as empty, silently; a folder that is
// already open higher up the walk (a link pointing back up the tree) is not
// walked again. The walk keeps an explicit stack, so depth costs memory, not
// stack.
void walkTree(const std::string& root, const WalkVisitor& visit);

// Whether an entry of this type can be listed as a folder: a folder, or a
// link that may lead to one (anything else would only fail).
bool mayBeListed(mode_t mode);

// A named pipe, socket or device.
bool isSpecialFile(mode_t mode);

// Whether a candidate found by the walk is read: not a named pipe, socket or
// device, nor a link to one (opening a pipe would wait for a writer forever).
bool isReadableCandidate(const std::string& path, mode_t mode);

struct Options;
struct RunReport;

// The default mode: walks root and everything below it as scrapDirectory
// does, writing each copy beside its page, and notes every page that holds
// directives in report. With options.keepGoing a failure is reported in the
// fatal line's form and counted, and the walk goes on.
void expandTree(const std::string& root, const Options& options, RunReport& report);

// The default mode for one candidate, as the walk would meet it: path as
// the walk builds it ("./blog/post.html"). For a rebuild of only the pages
// that a change affects.
void expandPage(const std::string& path, const Options& options, RunReport& report);

// The default mode: walks path and, depth first in byte-wise name order,
// everything below it, writing the expanded copy of every candidate that
// holds the include marker beside it.
void scrapDirectory(const std::string& path);
