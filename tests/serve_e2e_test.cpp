// tessel -o DIR --serve from outside, for what ends it before it serves: a
// port that is taken is an error naming it and the next port, and nothing
// is built. (Serving, live reload and stopping it by a signal are driven in
// a real browser: tests/browser/live_reload_test.py.)
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include <unistd.h>

#include "harness.h"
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

}  // namespace
