// The output folder of a build: where DIR lies (its real path, also before
// it exists, and its identity), what it held when the build began, and
// making its folders. In: DIR as named; out: an OutputFolder, and the
// folders a file needs, made. A build never reads DIR as a source and never
// writes outside it; both rest on knowing where it is, and every folder of
// DIR is taken to lie in DIR only once its real path says so.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <sys/stat.h>

#include "io/errors.h"
#include "io/files.h"
#include "site/site.h"

// DIR's real path, also when it does not exist yet: the real path of the
// deepest part that exists, then the names still to be made. Nothing when
// it cannot be had, or a name still to be made is "." or "..".
std::optional<std::string> realPathToBe(const std::string& dir);

// Where DIR lies as it stands: its real path (to be) and, when it exists,
// its identity. For a run that looks at DIR without making it.
OutputPlace locateOutput(const std::string& dir);

// Makes dir and the folders on the way to it (0755 less the umask).
std::optional<Error> makeFolders(const std::string& dir);

// Lets a table keyed by strings be searched with a view, without a copy.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

// DIR as one build sees it.
struct OutputFolder {
  std::string dir;     // DIR as named, without trailing slashes
  OutputPlace place;   // its real path and identity
  // What DIR held when the build began, by path relative to DIR.
  std::unordered_map<std::string, FileStamp, StringHash, std::equal_to<>> files;
  std::unordered_set<std::string, StringHash, std::equal_to<>> readyFolders;  // known to be real folders

  // DIR/rel.
  std::string pathOf(std::string_view rel) const;
  // The file rel as DIR held it at the start, when it was a regular file.
  const FileStamp* listed(std::string_view rel) const;
};

// Ends the run by the fatal-error rule when the folder tessel runs in has
// been deleted: every path of the tree would lead nowhere.
void requireCurrentFolder();

// Why DIR must not be built into although it lies in the tree: it is a
// folder without a record (hasRecord says whether an earlier build left
// one) that holds a page with directives, a source folder named by mistake
// (tessel -o blog), whose own pages the build would replace. Or nothing.
std::optional<Error> sourceFolderRefusal(const std::string& dir, const std::function<bool()>& hasRecord);

// Refuses DIR, through the fatal-error rule, when it is the tree itself or
// above it (the build would read its own output as a source, or write over
// the sources), or when sourceFolderRefusal refuses it. Then makes it.
OutputFolder openOutputFolder(const std::string& dir, const std::function<bool()>& hasRecord);

// One build at a time per DIR: takes an exclusive lock on DIR itself (not on
// the record, which is replaced by a rename and so is a new file each time)
// and hands back its descriptor, which holds the lock until it is closed or
// the process ends. A build that finds the lock taken says so in one line
// and waits for it; a stop signal ends the wait.
int lockOutputFolder(const OutputFolder& out);

// Whether a folder of DIR (relative to it; "" is DIR) really lies in DIR: a
// link put in its place, or in the place of a folder above it, could lead a
// listing or a removal out.
bool holdsFolder(const OutputFolder& out, std::string_view folder);

// Lists the files of these folders of DIR once each into out.files, and
// removes the temporaries that a build killed outright left.
void listOutputFolder(OutputFolder& out, const std::set<std::string>& folders);

// Makes the folders of DIR on the way to folder (relative to DIR). Something
// else standing where a folder must be (a file, a link that could lead out
// of DIR) is replaced: DIR is tessel's to write. made hears of every folder
// that this call created.
std::optional<Error> prepareFolder(OutputFolder& out, std::string_view folder,
                                   const std::function<void(std::string_view folder)>& made);

// The stamp of the file at path as it stands, or nothing when it is not a
// regular file.
std::optional<struct stat> outputInfo(const std::string& path);
