// A preview server on a fresh tree for the tests: the tree's "site" folder
// served on an ephemeral loopback port, with the rules a build gives (its
// record never served, ".htaccess" and ".well-known/" taken back); and the
// real program serving a folder in a child process.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// tessel -o public --serve=127.0.0.1:0 running in the folder site, in a
// child process, and what it has written to standard error so far, read by
// a thread of its own so that a full pipe never holds it up. The port is the
// one the serving line names (0 until it has been seen, at most 20 s).
class Preview {
 public:
  explicit Preview(const std::string& site) {
    int errPipe[2];
    if (pipe(errPipe) != 0) return;
    pid_ = harness::forkChild();
    if (pid_ == 0) {
      dup2(errPipe[1], 2);
      close(errPipe[0]);
      close(errPipe[1]);
      int devNull = open("/dev/null", O_WRONLY);
      if (devNull < 0 || dup2(devNull, 1) < 0) _exit(127);
      if (chdir(site.c_str()) != 0) _exit(127);
      execl(TESSEL_BINARY, TESSEL_BINARY, "-o", "public", "--serve=127.0.0.1:0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(errPipe[1]);
    errFd_ = errPipe[0];
    if (pid_ < 0) return;
    reader_ = std::thread([this] {
      char chunk[4096];
      ssize_t got;
      while ((got = read(errFd_, chunk, sizeof chunk)) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        err_.append(chunk, static_cast<size_t>(got));
      }
    });
    std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port_ == 0 && std::chrono::steady_clock::now() < end) {
      std::string seen = err();
      size_t named = seen.find("serving http://127.0.0.1:");
      if (named != std::string::npos && seen.find("/ - press Ctrl-C to stop\n", named) != std::string::npos) {
        port_ = static_cast<uint16_t>(std::stoi(seen.substr(named + 25)));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ~Preview() {
    if (pid_ > 0 && !stopped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (errFd_ >= 0) close(errFd_);
  }

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  std::string err() {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
  }

  // SIGTERM, and the wait status (bounded; -1 when it had to be killed).
  int stop() {
    kill(pid_, SIGTERM);
    int status = -1;
    std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        stopped_ = true;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  uint16_t port_ = 0;
  bool stopped_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::string err_;
};


}  // namespace servetest
