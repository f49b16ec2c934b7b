// What one run did, page by page: each page that holds directives, the file
// written for it and the files it includes. Either mode fills it in; the
// dependency file and the watch mode read it, so neither has to walk or
// expand again to learn what depends on what, or which folders the site has.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PageRecord {
  std::string page;                   // as the walk prints it: "./blog/post.html"
  std::string output;                 // the file written for it: "./blog/postOUT.html"
  std::vector<std::string> includes;  // as the directives name them, in order, each once
  bool failed = false;                // the page's output was not written
};

struct RunReport {
  std::vector<PageRecord> pages;
  std::vector<std::string> folders;  // every folder the walk entered, as it names them, the root first
  size_t failures = 0;  // failures reported and gone past (with --keep-going)
  // The build: every file it read or copied (the ignore file, the pages,
  // the parts at every depth, the files copied), each once, and the newest
  // modification time among them, so that a dependency file can name them
  // all and be stamped no older than any.
  bool build = false;
  std::vector<std::string> inputs;
  int64_t newestInputNs = 0;
  // Build mode: what the run changed in DIR. The files it wrote (relative
  // to DIR) and how many it removed, so that whoever shows DIR knows what
  // to show again; and, for the failures gone past, the panic lines and
  // diagnostics as they were reported.
  std::vector<std::string> outputsWritten;
  size_t outputsRemoved = 0;
  std::string failureText;
};
