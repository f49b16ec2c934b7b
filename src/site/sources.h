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
  leftOut,        // the build: left out by .tesselignore or its defaults (hidden names among them)
  skip,           // no source: a pipe, socket or device, DIR or what lies in it, the build's own files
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

// Whether the build leaves path (relative to the site root, no "./") out by
// its name: the last line of .tesselignore that matches it decides, and
// when none does, the defaults (hidden names, editor backups and swap
// files, Markdown sources).
bool leftOutOfSite(const Site& site, std::string_view path, bool folder);

// Whether a line of .tesselignore takes path back.
bool takenBack(const Site& site, std::string_view path, bool folder);

// Whether the build publishes the file at path (relative to the site root,
// no "./") as far as names decide: no folder on the way and not the file
// itself is left out, and it is none of the build's own files. What only a
// build knows (which files pages include, which copies of the default mode
// lie beside pages with directives) it does not say: for a server of what
// the build publishes, which should serve DIR.
bool isPublishedPath(const Site& site, std::string_view path);

// A copy the default mode left beside a page or a part (the path as the
// walk names it): NAMEOUT.EXT for NAME.EXT. The build leaves such a copy
// out unless .tesselignore takes it back.
std::string leftoverCopyPath(std::string_view path);

// Walks the site from its root, entering exactly the folders the rule says,
// and hands every entry met, with what it is, to visit.
using SourceVisitor = std::function<void(const WalkEntry& entry, const Source& source)>;
// listers: threads that list folders ahead of the walk (walkTree).
void walkSite(const Site& site, const SourceVisitor& visit, const ListingFailure& failed = {}, unsigned listers = 0);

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
