// A preview server on a fresh tree for the tests: the tree's "site" folder
// served on an ephemeral loopback port, with the rules a build gives (its
// record never served, ".htaccess" and ".well-known/" taken back).
#pragma once

#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "harness.h"
#include "serve/address.h"
#include "serve/server.h"

namespace servetest {

inline ServeRules buildRules() {
  ServeRules rules;
  rules.hiddenPublished = [](std::string_view relative) {
    return relative == ".htaccess" || relative.starts_with(".well-known/");
  };
  rules.neverServed = {".tessel-build"};
  return rules;
}

struct Served {
  harness::TempTree tree;
  std::unique_ptr<PreviewServer> server;
  uint16_t port = 0;

  // Starts serving tree/site; the test fails when it cannot.
  void start(ServeRules rules = buildRules()) {
    std::variant<int, Error> listener = openListener({"127.0.0.1", 0});
    ASSERT_TRUE(std::holds_alternative<int>(listener)) << std::get<Error>(listener).text;
    ServeConfig config;
    config.root = tree.path("site");
    config.listener = std::get<int>(listener);
    config.rules = std::move(rules);
    auto started = PreviewServer::start(std::move(config));
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<PreviewServer>>(started)) << std::get<Error>(started).text;
    server = std::move(std::get<std::unique_ptr<PreviewServer>>(started));
    port = server->port();
  }
};

// The body of a page answer without the script the server put in.
inline std::string withoutScript(const std::string& body) {
  size_t start = body.find("<script>/* tessel preview");
  if (start == std::string::npos) return body;
  size_t end = body.find("</script>\n", start);
  if (end == std::string::npos) return body;
  return body.substr(0, start) + body.substr(end + 10);
}

}  // namespace servetest
