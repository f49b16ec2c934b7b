// The site: the one value that every mode takes, made once from the options.
// It says where the sources are (the root), where the output goes (each copy
// beside its page, or the whole site built into DIR), names DIR once in the
// form every unit uses, and carries what the modes are asked to do on the
// way. No mode looks at the command line: what a mode needs to know of a
// run is here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "io/errors.h"
#include "io/files.h"
#include "site/ignore.h"

enum class SiteMode {
  beside,  // the default mode: each copy beside its page
  build,   // -o DIR: the site built into DIR
};

// Where DIR lies, found when a mode starts (DIR may not exist before).
struct OutputPlace {
  std::string real;                      // its real path, or what it will be; empty when unknown
  std::optional<FileIdentity> identity;  // once it exists
};

struct Site {
  std::string root = ".";  // the walk root: paths of the walk begin "./"
  SiteMode mode = SiteMode::beside;
  std::string outDir;    // DIR as named, its trailing slashes dropped ("/" stays); empty beside
  std::string outPlain;  // DIR as a plain path (see plainPath)
  OutputPlace output;
  bool keepGoing = false;  // report every failure and build the rest
  bool always = false;     // trust no record: build everything
  std::string depsFile;    // also write a Make-format dependency file, when not empty
  unsigned jobs = 1;       // threads to work on pages with; 1 works on one page at a time
  // The build: the lines of .tesselignore at the root (after the defaults,
  // which the source rule adds), and its stamp when it exists, as the build
  // reads it.
  IgnoreRules ignore;
  std::optional<FileStamp> ignoreStamp;
  // Run by --watch: a build that a signal stops hands back (after writing
  // its record) instead of ending the process, for the watch to end.
  bool watching = false;
  bool checkLinks = true;  // the check of a build: every local link leads to a file the build writes

  bool building() const { return mode == SiteMode::build; }
};

// Every build record at the site root begins so (see build/recordfile.h).
inline constexpr std::string_view recordFilePrefix = ".tessel-build";

// Reads .tesselignore at the site root into site.ignore; a missing one
// leaves the defaults alone, one that cannot be read is an error, as a
// build that published what it was told to leave out could not be undone.
std::optional<Error> readIgnoreFile(Site& site);

// A folder's name without its trailing slashes; "/" stays "/".
std::string withoutTrailingSlashes(std::string_view folder);

// The site of a run into DIR (outDir as given on the command line), or of a
// run beside the pages when outDir is empty and not asked for.
Site siteOf(bool building, std::string_view outDir);
