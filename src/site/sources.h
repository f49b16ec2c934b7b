// The source rule: for every entry the walk meets, what it is to the site,
// decided in this one place for every mode and every use (the run, the
// build, the check, the dependency file, the watch). The default mode goes
// by the name alone: no dot is a folder, a second component "txt" or "html"
// a page. The build takes every name that is not hidden: folders, pages and
// every other regular file, to be copied as it is; DIR, and whatever a link
// leads to inside it, is never a source.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "site/walk.h"

struct Site;

enum class SourceKind {
  folder,         // walked into
  page,           // read; expanded when it holds the marker, and in the build copied when not
  copy,           // the build: published as it is, unless a page includes it
  part,           // the default mode: neither walked nor read; it counts only as an include
  skippedFolder,  // the default mode: a folder the walk does not enter, as its name holds a dot
  skip,           // no source: hidden (in the build), a pipe, socket or device, DIR or what lies in it
};

struct Source {
  SourceKind kind = SourceKind::skip;
  struct stat info {};  // what the entry leads to (a link followed, where it can be)
  int statErrno = 0;    // the build: a link whose target could not be had
};

// Whether entry is a folder or a link to one; info is then the folder's own
// information.
bool leadsToFolder(const WalkEntry& entry, struct stat& info);

// The file that the expansion of a page goes to: beside it
// ("./blog/postOUT.html"), or in DIR ("public/blog/post.html").
std::string outputOf(const Site& site, const WalkEntry& entry);

// What entry is to site.
Source classifySource(const Site& site, const WalkEntry& entry);

// Walks the site from its root, entering exactly the folders the rule says,
// and hands every entry met, with what it is, to visit.
using SourceVisitor = std::function<void(const WalkEntry& entry, const Source& source)>;
void walkSite(const Site& site, const SourceVisitor& visit);

enum class EntryClass { directory, candidate, ignored };

// The name split at every ".", empty components kept.
std::vector<std::string_view> splitFileName(std::string_view name);

// No dot: a directory to walk into; second component "txt" or "html": a
// candidate file; anything else is ignored.
EntryClass classifyEntry(std::string_view name);

// Component 0, "OUT.", component 1: index.html gives indexOUT.html. Only
// meaningful for candidate names.
std::string expandedCopyName(std::string_view name);

// Whether a candidate found by the walk is read: not a named pipe, socket or
// device, nor a link to one (opening a pipe would wait for a writer forever).
bool isReadableCandidate(const std::string& path, mode_t mode);
