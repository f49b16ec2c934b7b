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

#include "io/files.h"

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
  bool checkLinks = true;  // the check of a build: every local link leads to a file the build writes

  bool building() const { return mode == SiteMode::build; }
};

// A folder's name without its trailing slashes; "/" stays "/".
std::string withoutTrailingSlashes(std::string_view folder);

// The site of a run into DIR (outDir as given on the command line), or of a
// run beside the pages when outDir is empty and not asked for.
Site siteOf(bool building, std::string_view outDir);
