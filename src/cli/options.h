// The options of one run, as plain data: parsed once from the arguments and
// read by every mode. A run without options is the default mode, whose
// output is fixed byte for byte; everything else tessel can do is asked for
// here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct Options {
  bool help = false;      // -h, --help
  bool version = false;   // --version
  std::string directory;  // -C DIR: change to DIR first
  bool directorySet = false;
  bool keepGoing = false;  // -k, --keep-going: report every failure, build the rest
  bool check = false;      // -n, --check: report every problem, write nothing
  std::string depsFile;    // --deps FILE: also write a Make-format dependency file
  bool watch = false;      // -w, --watch: rebuild what a change affects, until stopped
  std::string outDir;      // -o, --out DIR: build the site into DIR
  bool outDirSet = false;
  bool always = false;  // -B, --always: rebuild everything, trusting no record
  unsigned jobs = 0;    // -j, --jobs N: threads to work on pages with; 0 for one per core
  bool serve = false;   // --serve[=ADDR:PORT]: build, serve DIR with live reload, rebuild on changes
  std::string serveAt;  // the value after "=", empty for the default address
  bool noLinkCheck = false;  // --no-link-check: -n -o DIR leaves the links of the built pages alone
};

// What the arguments asked for, or why they were refused.
struct ParsedArguments {
  Options options;
  std::string refusal;         // empty when the arguments are fine
  std::string refusalDetails;  // diagnostic lines after the refusal, each ending in "\n"
};

// --help and --version win wherever they stand; otherwise the first argument
// that is not understood is the one refused.
ParsedArguments parseArguments(const std::vector<std::string_view>& args);

// One line: how to call tessel.
extern const std::string_view usageLine;

// The text of --help.
extern const std::string_view helpText;
