// The watch mode does the building; this unit only listens to it. After
// each build the server is told whether it failed (with the report the
// console showed) and whether DIR changed, and how: a build that wrote
// stylesheets alone lets open pages swap their stylesheets instead of
// reloading.
#include "modes/preview.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "build/record.h"
#include "console/clock.h"
#include "console/console.h"
#include "io/errors.h"
#include "modes/watch.h"
#include "serve/address.h"
#include "serve/mime.h"
#include "serve/server.h"
#include "site/report.h"
#include "site/site.h"
#include "site/sources.h"

namespace {

// What the server is told is at most this much of a failed build's report:
// the first failures are the ones to mend first.
constexpr size_t reportShown = 64 * 1024;

bool onlyStylesheets(const RunReport& report) {
  if (report.outputsRemoved != 0 || report.outputsWritten.empty()) return false;
  for (const std::string& written : report.outputsWritten)
    if (contentTypeFor(written) != contentTypeFor("a.css")) return false;
  return true;
}

// The publishing rule as the last build read it: a hidden name in DIR is
// served only when .tesselignore takes it back. The server's threads ask,
// the watch's thread renews it after each build.
class PublishingRule {
 public:
  explicit PublishingRule(const Site& site) { renew(site); }
  void renew(const Site& site) {
    auto next = std::make_shared<Site>(site);
    (void)readIgnoreFile(*next);  // an unreadable ignore file takes nothing back
    std::lock_guard<std::mutex> hold(lock);
    current = std::move(next);
  }
  bool publishes(std::string_view relative) const {
    std::shared_ptr<const Site> rule;
    {
      std::lock_guard<std::mutex> hold(lock);
      rule = current;
    }
    return isPublishedPath(*rule, relative);
  }

 private:
  mutable std::mutex lock;
  std::shared_ptr<const Site> current;
};

}  // namespace

int previewSite(const Site& site, std::string_view serveAt) {
  std::variant<ServeAddress, std::string> parsed = parseServeAddress(serveAt);
  ServeAddress address = std::holds_alternative<ServeAddress>(parsed) ? std::get<ServeAddress>(parsed) : ServeAddress{};
  std::variant<int, Error> listener = openListener(address);
  if (std::holds_alternative<Error>(listener)) panic(std::get<Error>(listener));
  int socket = std::get<int>(listener);

  auto rule = std::make_shared<PublishingRule>(site);
  std::unique_ptr<PreviewServer> server;
  int status = watchSite(site, [&](const RunReport& report, bool failed) {
    if (server == nullptr) {
      ServeConfig config;
      config.root = site.outDir;
      config.listener = socket;
      // A hidden name in DIR is served only when the publishing rule takes
      // it back; a record an older build left in DIR is tessel's own.
      config.rules.neverServed = {std::string(legacyRecordName)};
      config.rules.hiddenPublished = [rule](std::string_view relative) { return rule->publishes(relative); };
      auto started = PreviewServer::start(std::move(config));
      if (std::holds_alternative<Error>(started)) panic(std::get<Error>(started));
      server = std::move(std::get<std::unique_ptr<PreviewServer>>(started));
      if (failed) server->buildFailed(report.failureText.substr(0, reportShown));
      else server->buildSucceeded();
      writeConsole(2, localDateTime() + " tessel: serving " + serveUrl(address, server->port()) +
                          " - press Ctrl-C to stop\n");
      return;
    }
    rule->renew(site);
    if (failed) server->buildFailed(report.failureText.substr(0, reportShown));
    else server->buildSucceeded();
    if (!report.outputsWritten.empty() || report.outputsRemoved != 0) server->siteChanged(onlyStylesheets(report));
  });
  if (server != nullptr) server->stop();
  return status;
}
