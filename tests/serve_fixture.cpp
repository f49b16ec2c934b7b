// The preview server alone, for the browser test: serves the folder named
// by its argument on an ephemeral loopback port, prints the port, and
// takes the watch loop's words from standard input, one a line:
// "changed", "styles", "failed TEXT" (with "\n" standing for a line feed)
// or "good". It ends at the end of its input.
#include <cstdio>
#include <string>
#include <variant>

#include "serve/address.h"
#include "serve/server.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::variant<int, Error> listener = openListener({"127.0.0.1", 0});
  if (!std::holds_alternative<int>(listener)) return 2;
  ServeConfig config;
  config.root = argv[1];
  config.listener = std::get<int>(listener);
  auto started = PreviewServer::start(std::move(config));
  if (!std::holds_alternative<std::unique_ptr<PreviewServer>>(started)) return 2;
  PreviewServer& server = *std::get<std::unique_ptr<PreviewServer>>(started);
  std::printf("%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  char line[4096];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    std::string command = line;
    if (!command.empty() && command.back() == '\n') command.pop_back();
    if (command == "changed") server.siteChanged(false);
    if (command == "styles") server.siteChanged(true);
    if (command == "good") server.buildSucceeded();
    if (command.starts_with("failed ")) {
      std::string text;
      for (size_t i = 7; i < command.size(); ++i) {
        if (command[i] == '\\' && i + 1 < command.size() && command[i + 1] == 'n') {
          text += '\n';
          ++i;
        } else {
          text += command[i];
        }
      }
      server.buildFailed(text);
    }
    std::printf("done\n");
    std::fflush(stdout);
  }
  server.stop();
  return 0;
}
