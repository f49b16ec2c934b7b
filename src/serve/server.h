// The preview server: a folder served over HTTP/1.1 on the server's own
// threads, and live reload for the pages open on it. What comes in: the
// folder, a listening socket, the publishing rules, and the watch loop's
// word after each rebuild. What goes out: each file as it is on disk, in
// one version (it is opened once and sent from that descriptor, and the
// build replaces files by renaming, so a response is never half old, half
// new); every page with the live-reload script added to the answer; one
// event stream per open page, told what the last rebuild did. The one idea
// that keeps thousands of streams cheap: a stream holds no queue. The
// server keeps the latest generation of each kind of event, and a stream
// that is due an event composes it from those when its client can take
// bytes; a caught-up stream is suspended, out of the event loop, until the
// next rebuild.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "io/errors.h"
#include "serve/requestpath.h"

struct ServeConfig {
  std::string root;   // the folder served
  int listener = -1;  // bound and listening (openListener); the server closes it
  ServeRules rules;
};

class PreviewServer {
 public:
  // Serves config.root until stopped, on threads of its own; the Error says
  // why it could not start.
  static std::variant<std::unique_ptr<PreviewServer>, Error> start(ServeConfig config);
  ~PreviewServer();  // stops, if not stopped yet
  PreviewServer(const PreviewServer&) = delete;
  PreviewServer& operator=(const PreviewServer&) = delete;

  uint16_t port() const;

  // A rebuild changed what the folder holds: open pages reload, or, when
  // only stylesheets changed, fetch their stylesheets again.
  void siteChanged(bool stylesOnly);
  // A rebuild failed: open pages show report (the fatal line and its
  // diagnostics) over the last good build, which stays served. While no
  // build has succeeded yet, every page request gets an error page instead.
  void buildFailed(std::string_view report);
  // A rebuild succeeded: the overlay goes, the error page reloads.
  void buildSucceeded();

  // Closes every connection and ends the threads.
  void stop();

  struct State;

 private:
  explicit PreviewServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};
