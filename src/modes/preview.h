// The preview mode (tessel -o DIR --serve): the watch mode's builds, with
// DIR served over HTTP on the author's machine while it runs, and every
// open page told what each build did. A preview server, not a server to
// publish with: it listens on the loopback address unless told otherwise.
#pragma once

#include <string_view>

struct Site;

// Takes the address first (a port in use ends the run before anything is
// built), then watches and builds as the watch mode does, serving DIR from
// the end of the first build on. Returns the watch's exit status once a
// signal has ended it and every connection is closed.
int previewSite(const Site& site, std::string_view serveAt);
