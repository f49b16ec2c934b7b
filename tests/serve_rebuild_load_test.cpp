// tessel -o public --serve under load, from outside: the real program in a
// child process on an ephemeral loopback port, two hundred clients on
// keep-alive connections fetching three pages and a stylesheet while the
// test saves a part the pages include a hundred times, each save waited for
// until the page shows it. Every answer is whole and one build of its file
// (each page with some saved version of the part, the stylesheet as it
// stands); afterwards the server's descriptors and resident memory are back
// to what they were after a warm-up round of the same load, and SIGTERM
// ends it with status 0. Everything is bounded in time and count.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "harness.h"
#include "httpclient.h"
#include "serve_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using servetest::withoutScript;

const std::vector<std::string> pagePaths = {"/index.html", "/about.html", "/news/today.html"};

std::string partVersion(int v) {
  // Sizes differ from version to version, so a page cut short or run on
  // from another version is never the right length by chance.
  return "<p>note version " + std::to_string(v) + "</p>\n<pre>" +
         std::string(3000 + static_cast<size_t>(v) * 41, static_cast<char>('a' + v % 26)) + "</pre>\n";
}

// A page as built with version v of the part, from its first build (with
// version 0, which it holds exactly once).
std::string withPartVersion(const std::string& firstBuild, int v) {
  size_t at = firstBuild.find(partVersion(0));
  return firstBuild.substr(0, at) + partVersion(v) + firstBuild.substr(at + partVersion(0).size());
}

std::string styleSheet() {
  std::string css;
  for (int i = 0; i < 2000; ++i) css += ".c" + std::to_string(i) + " { margin: " + std::to_string(i % 17) + "px; }\n";
  return css;
}

size_t descriptorsOf(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

size_t residentBytesOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

// Waits (bounded) until measure() is at most limit; the last value seen.
size_t settlesTo(const std::function<size_t()>& measure, size_t limit) {
  size_t now = measure();
  Clock::time_point end = Clock::now() + std::chrono::seconds(10);
  while (now > limit && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = measure();
  }
  return now;
}

struct Tally {
  std::atomic<int> answers{0};
  std::atomic<int> wrong{0};
  std::atomic<int> missing{0};
  std::mutex mutex;
  std::string firstWrong;
  std::set<int> versionsSeen;  // of the part, in the pages answered
};

TEST(PreviewUnderLoad, EveryAnswerIsOneWholeBuildWhileTheSiteIsRebuiltAndTheServerGoesBackToIdle) {
  constexpr int clients = 200;
  constexpr int warmUpRebuilds = 10;
  constexpr int rebuilds = 100;
  constexpr int versions = warmUpRebuilds + rebuilds;
  constexpr int requestsPerClient = 5000;
  harness::TempTree tree;
  std::string head = "<!DOCTYPE html>\n<html><head><link rel=\"stylesheet\" href=\"/style.css\"></head><body>\n";
  tree.file("site/index.html", head + "<h1>Home</h1>\n{{tessel @parts/note.html}}\n</body></html>\n");
  tree.file("site/about.html", head + "<h1>About</h1>\n{{tessel @parts/note.html}}\n<p>end</p>\n</body></html>\n");
  tree.file("site/news/today.html", head + "{{tessel @parts/note.html}}\n<h2>Today</h2>\n</body></html>\n");
  tree.file("site/parts/note.html", partVersion(0));
  tree.file("site/style.css", styleSheet());

  servetest::Preview preview(tree.path("site"));
  ASSERT_NE(preview.port(), 0) << preview.err();

  // Each page as built with each version of the part.
  std::map<std::string, std::set<std::string>> builds;
  for (const std::string& page : pagePaths) {
    std::string built = tree.read("site/public" + page);
    size_t at = built.find(partVersion(0));
    ASSERT_NE(at, std::string::npos) << page << ": " << built;
    ASSERT_EQ(built.find(partVersion(0), at + 1), std::string::npos) << page;
    for (int v = 0; v <= versions; ++v) builds[page].insert(withPartVersion(built, v));
  }
  std::string firstIndex = tree.read("site/public/index.html");
  std::string css = styleSheet();

  // Saves version v of the part (renamed over, as an editor saves) and
  // waits, bounded, until the served page shows it.
  auto saveAndWait = [&](int v) {
    tree.file("note.tmp", partVersion(v));
    if (std::rename(tree.path("note.tmp").c_str(), tree.path("site/parts/note.html").c_str()) != 0) return false;
    Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
      std::optional<httptest::Response> r = httptest::fetch(preview.port(), "GET", "/index.html");
      if (r && r->status == 200 && withoutScript(r->body) == withPartVersion(firstIndex, v)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };

  // A round: every client on one keep-alive connection, fetching the pages
  // and the stylesheet in turn until the rebuilds are done (and at least a
  // few times), while the part is saved from version first to last.
  auto round = [&](int first, int last, Tally& tally) {
    std::atomic<bool> rebuilding{true};
    std::vector<std::thread> threads;
    Clock::time_point end = Clock::now() + std::chrono::seconds(25);
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        httptest::Connection c(preview.port());
        if (!c.connected()) {
          ++tally.missing;
          return;
        }
        std::set<int> versionsSeen;
        for (int n = 0; (rebuilding || n < 4) && n < requestsPerClient && Clock::now() < end; ++n) {
          size_t which = static_cast<size_t>(n + i) % (pagePaths.size() + 1);
          bool page = which < pagePaths.size();
          std::string path = page ? pagePaths[which] : "/style.css";
          if (!c.send(httptest::request("GET", path))) {
            ++tally.missing;
            return;
          }
          std::optional<httptest::Response> r = c.receive();
          if (!r || r->status != 200) {
            ++tally.missing;
            return;
          }
          ++tally.answers;
          size_t named = r->body.find("note version ");
          if (page && named != std::string::npos) versionsSeen.insert(std::atoi(r->body.c_str() + named + 13));
          bool right = page ? builds.at(path).count(withoutScript(r->body)) != 0 : r->body == css;
          if (!right && tally.wrong++ == 0) {
            std::lock_guard<std::mutex> lock(tally.mutex);
            tally.firstWrong = path + " (" + std::to_string(r->body.size()) + " bytes): " + r->body.substr(0, 200);
          }
          // A pause, so that the requests go on through every rebuild.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard<std::mutex> lock(tally.mutex);
        tally.versionsSeen.insert(versionsSeen.begin(), versionsSeen.end());
      });
    }
    int seen = 0;
    for (int v = first; v <= last; ++v)
      if (saveAndWait(v)) ++seen;
    rebuilding = false;
    for (std::thread& t : threads) t.join();
    return seen;
  };

  Tally warmUp;
  EXPECT_EQ(round(1, warmUpRebuilds, warmUp), warmUpRebuilds) << preview.err();
  EXPECT_EQ(warmUp.missing.load(), 0);
  EXPECT_EQ(warmUp.wrong.load(), 0) << warmUp.firstWrong;
  // Idle: the warm-up's clients gone and the server settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t idleDescriptors = descriptorsOf(preview.pid());
  size_t idleMemory = residentBytesOf(preview.pid());
  ASSERT_GT(idleDescriptors, 0u);
  ASSERT_GT(idleMemory, 0u);

  Tally load;
  Clock::time_point start = Clock::now();
  int seen = round(warmUpRebuilds + 1, versions, load);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(seen, rebuilds) << preview.err();
  EXPECT_EQ(load.missing.load(), 0);
  EXPECT_EQ(load.wrong.load(), 0) << "of " << load.answers.load() << " answers; the first: " << load.firstWrong;
  EXPECT_GE(load.answers.load(), clients * 4);
  // The clients were busy all through the rebuilds: their answers show
  // most of the versions saved.
  EXPECT_GE(load.versionsSeen.size(), static_cast<size_t>(rebuilds) / 2);
  std::printf("%d answers to %d clients over %d rebuilds in %.1f s, %zu versions of the part seen\n",
              load.answers.load(), clients, seen, seconds, load.versionsSeen.size());

  constexpr size_t memoryMargin = 16u * 1024 * 1024;
  size_t descriptors = settlesTo([&] { return descriptorsOf(preview.pid()); }, idleDescriptors);
  size_t memory = settlesTo([&] { return residentBytesOf(preview.pid()); }, idleMemory + memoryMargin);
  std::printf("descriptors %zu idle, %zu after; resident %zu KiB idle, %zu KiB after\n", idleDescriptors, descriptors,
              idleMemory / 1024, memory / 1024);
  EXPECT_LE(descriptors, idleDescriptors);
  // AddressSanitizer keeps freed memory in quarantine: there the resident
  // size says nothing of what the server holds.
  if (!harness::underAddressSanitizer) {
    EXPECT_LE(memory, idleMemory + memoryMargin) << "resident " << memory << " bytes, " << idleMemory << " when idle";
  }

  int status = preview.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << preview.err();
}

}  // namespace
