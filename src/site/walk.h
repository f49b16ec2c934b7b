// The directory walk: each folder is listed once as a snapshot sorted byte
// for byte by name, and its entries are handed out in that order, depth
// first, a folder finished before the names that sort after it. Which entry
// is walked into is the caller's decision; the walk itself only guards
// against a folder reached again through a link while it is still open
// higher up.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "io/errors.h"
// A name of a listed folder with the entry's own information.
struct ListedEntry {
  std::string name;
  struct stat info {};
};

// One entry of a listed folder.
struct WalkEntry {
  std::string directory;  // the folder's path as the walk built it
  std::string name;
  std::string path;     // directory + "/" + name
  struct stat info {};  // the entry's own information: a symbolic link is not followed

  // The entries listed after this one in the same folder, in order: what
  // stands beside it, known without another look-up. Valid while the
  // visitor runs.
  const ListedEntry* laterBegin = nullptr;
  const ListedEntry* laterEnd = nullptr;

  mode_t mode() const { return info.st_mode; }
};

// The information of the entry named name among those listed after entry in
// its folder, or nothing.
const struct stat* listedAfter(const WalkEntry& entry, std::string_view name);

// Called for every entry in walk order; returns true to list the entry as a
// folder and walk it before the entries after it.
using WalkVisitor = std::function<bool(const WalkEntry&)>;

// Hears of a folder the walk was asked to enter and could not list: its
// path as the walk built it and what failed ("open PATH: permission
// denied", "open PATH: file name too long", "read PATH: ...").
using ListingFailure = std::function<void(const std::string& path, const Error& e)>;

// Walks root and everything below it that visit asks for. A folder whose
// listing fails in any way is taken as empty: silently, or told to failed
// when given; a folder that is already open higher up the walk (a link
// pointing back up the tree) is not walked again, and is no failure. The
// walk keeps an explicit stack, so depth costs memory, not stack. With
// listers, that many threads list the folders below each folder entered
// ahead of the walk (see walk.cpp); what the walk hands out, and in which
// order, is the same.
void walkTree(const std::string& root, const WalkVisitor& visit, const ListingFailure& failed = {},
              unsigned listers = 0);

// Whether an entry of this type can be listed as a folder: a folder, or a
// link that may lead to one (anything else would only fail).
bool mayBeListed(mode_t mode);

// A named pipe, socket or device.
bool isSpecialFile(mode_t mode);
