// tessel -o DIR --serve from outside, for what ends it before it serves: a
// port that is taken is an error naming it and the next port, and nothing
// is built. (Serving, live reload and stopping it by a signal are driven in
// a real browser: tests/browser/live_reload_test.py.)
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "httpclient.h"
#include "serve/address.h"

namespace {

TEST(Preview, APortInUseEndsTheRunBeforeAnythingIsBuilt) {
  harness::TempTree tree;
  tree.file("index.html", "<p>home</p>\n");
  std::variant<int, Error> taken = openListener({"127.0.0.1", 0});
  ASSERT_TRUE(std::holds_alternative<int>(taken));
  std::string port = std::to_string(boundPort(std::get<int>(taken)));
  harness::RunOptions options;
  options.args = {"-o", "public", "--serve=127.0.0.1:" + port};
  options.timeoutSeconds = 20;
  harness::RunResult r = harness::runTessel(tree.root(), options);
  close(std::get<int>(taken));
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(harness::afterStartUpLine(r.err), "panic: listen 127.0.0.1:" + port + ": address already in use\n" +
                                                  "hint: another program is serving on port " + port +
                                                  "; choose another one, as in --serve=" +
                                                  std::to_string(std::stoi(port) + 1) + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(tree.exists("public"));
}

// The server serves what the build publishes: a hidden name only when
// .tesselignore takes it back, whether the build put it in DIR or someone
// else did; a hidden name that no line takes back is never served.
TEST(Preview, AHiddenNameIsServedOnlyWhenTheIgnoreFileTakesItBack) {
  harness::TempTree tree;
  tree.file("index.html", "<p>home</p>\n");
  tree.file(".tesselignore", "!.well-known/\n");
  tree.file(".well-known/security.txt", "Contact: a@b\n");
  tree.file("public/.secret", "not for the web\n");  // put there by hand
  int errPipe[2];
  ASSERT_EQ(pipe(errPipe), 0);
  // Port 0: the system picks a free one, which the serving line names.
  std::string at = "--serve=127.0.0.1:0";
  pid_t child = harness::forkChild();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(errPipe[1], 2);
    close(errPipe[0]);
    if (chdir(tree.root().c_str()) != 0) _exit(127);
    execl(TESSEL_BINARY, TESSEL_BINARY, "-o", "public", at.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(errPipe[1]);
  // Wait for the line that says it serves.
  std::string err;
  while (err.find("/ - press Ctrl-C to stop\n") == std::string::npos) {
    struct pollfd ready = {errPipe[0], POLLIN, 0};
    if (poll(&ready, 1, 20000) <= 0) break;
    char chunk[512];
    ssize_t got = read(errPipe[0], chunk, sizeof chunk);
    if (got <= 0) break;
    err.append(chunk, static_cast<size_t>(got));
  }
  uint16_t port = 0;
  size_t named = err.find("serving http://127.0.0.1:");
  if (named != std::string::npos) port = static_cast<uint16_t>(std::stoi(err.substr(named + 25)));
  auto statusOf = [&](const std::string& path) {
    httptest::Connection connection(port);
    if (!connection.send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")) return -1;
    std::optional<httptest::Response> answer = connection.receive();
    return answer ? answer->status : -1;
  };
  int takenBack = statusOf("/.well-known/security.txt");
  int byHand = statusOf("/.secret");
  int ignoreFile = statusOf("/.tesselignore");
  int page = statusOf("/");
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  close(errPipe[0]);
  ASSERT_NE(err.find("serving http://"), std::string::npos) << err;
  EXPECT_EQ(page, 200);
  EXPECT_EQ(takenBack, 200);
  EXPECT_EQ(byHand, 404);
  EXPECT_EQ(ignoreFile, 404);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
