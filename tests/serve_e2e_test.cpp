// tessel -o DIR --serve from outside, for what ends it before it serves: a
// port that is taken is an error naming it and the next port, and nothing
// is built. (Serving, live reload and stopping it by a signal are driven in
// a real browser: tests/browser/live_reload_test.py.)
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "httpclient.h"
#include "serve/address.h"
#include "serve_support.h"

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
  servetest::Preview preview(tree.root());
  ASSERT_NE(preview.port(), 0) << preview.err();
  uint16_t port = preview.port();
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
  int status = preview.stop();
  EXPECT_EQ(page, 200);
  EXPECT_EQ(takenBack, 200);
  EXPECT_EQ(byHand, 404);
  EXPECT_EQ(ignoreFile, 404);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
