// The preview server under load, on loopback only and bounded in time and
// count: two hundred clients fetching while the files they fetch are
// replaced a hundred times (every answer whole, and one version of its
// file); clients that never read; ten thousand open event streams, each
// told of a rebuild, at a bounded cost per stream. Descriptors go back to
// their idle count once the clients are gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "httpclient.h"
#include "serve/livereload.h"
#include "serve_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using servetest::Served;
using servetest::withoutScript;

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

size_t residentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  int read = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return read == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// Waits (bounded) until the descriptors are back to idle.
bool descriptorsBackTo(size_t idle) {
  Clock::time_point end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    if (openDescriptors() <= idle) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string pageVersion(int v) {
  return "<!DOCTYPE html><html><body><p>version " + std::to_string(v) + "</p>" +
         std::string(2000 + static_cast<size_t>(v) * 37, static_cast<char>('a' + v % 26)) + "</body></html>\n";
}

std::string assetVersion(int v) {
  return "asset " + std::to_string(v) + "\n" +
         std::string(300 * 1024 + static_cast<size_t>(v) * 101, static_cast<char>('A' + v % 26));
}

// Writes the file beside its place and renames it over, as the build does.
void replaceAtomically(const harness::TempTree& tree, const std::string& relative, const std::string& bytes) {
  tree.file(relative + ".tmp", bytes);
  ASSERT_EQ(std::rename(tree.path(relative + ".tmp").c_str(), tree.path(relative).c_str()), 0);
}

// Servers started and stopped one after another, each having answered:
// every descriptor each opened (its listening socket among them) is closed
// by its stop, and no stop ends the process. (A stop that quiesced the
// daemon first ended it within a few hundred rounds: the library's
// "Failed to remove listen FD from epoll set".)
TEST(ServeLoad, AStoppedServerLeavesNoDescriptorOpen) {
  const size_t before = openDescriptors();
  for (int round = 0; round < 1000; ++round) {
    Served s;
    s.tree.file("site/index.html", pageVersion(round));
    s.start();
    std::optional<httptest::Response> r = httptest::fetch(s.port, "GET", "/index.html");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    s.server->stop();
  }
  EXPECT_TRUE(descriptorsBackTo(before)) << openDescriptors() << " open, " << before << " before";
}

TEST(ServeLoad, EveryAnswerIsOneWholeVersionWhileFilesAreReplaced) {
  constexpr int versions = 100;
  constexpr int clients = 200;
  Served s;
  std::set<std::string> pages;
  std::set<std::string> assets;
  for (int v = 0; v <= versions; ++v) {
    pages.insert(pageVersion(v));
    assets.insert(assetVersion(v));
  }
  s.tree.file("site/index.html", pageVersion(0));
  s.tree.file("site/asset.bin", assetVersion(0));
  s.start();
  size_t idle = openDescriptors();

  std::atomic<bool> replacing{true};
  std::atomic<int> answers{0};
  std::atomic<int> wrong{0};
  std::atomic<int> missing{0};
  // Every client is connected before any fetches, and the files are
  // replaced once all are: under ThreadSanitizer, starting thread after
  // thread beside clients already fetching took most of a minute.
  std::latch connected(clients + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      httptest::Connection c(s.port);
      connected.arrive_and_wait();
      if (!c.connected()) {
        ++missing;
        return;
      }
      Clock::time_point end = Clock::now() + std::chrono::seconds(30);
      for (int n = 0; (replacing || n < 4) && Clock::now() < end; ++n) {
        bool page = (n + i) % 2 == 0;
        if (!c.send(httptest::request("GET", page ? "/index.html" : "/asset.bin"))) {
          ++missing;
          return;
        }
        std::optional<httptest::Response> r = c.receive();
        if (!r || r->status != 200) {
          ++missing;
          return;
        }
        ++answers;
        if (page ? pages.count(withoutScript(r->body)) == 0 : assets.count(r->body) == 0) ++wrong;
      }
    });
  }
  connected.arrive_and_wait();
  for (int v = 1; v <= versions; ++v) {
    replaceAtomically(s.tree, "site/index.html", pageVersion(v));
    replaceAtomically(s.tree, "site/asset.bin", assetVersion(v));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  replacing = false;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(wrong.load(), 0) << "of " << answers.load() << " answers";
  EXPECT_GE(answers.load(), clients * 4);
  EXPECT_TRUE(descriptorsBackTo(idle)) << openDescriptors() << " open, " << idle << " when idle";
}

TEST(ServeLoad, AClientThatNeverReadsHoldsUpNoOne) {
  Served s;
  s.tree.file("site/index.html", "<p>home</p>");
  s.tree.file("site/large.bin", std::string(16 * 1024 * 1024, 'x'));
  s.start();
  s.server->buildSucceeded();
  size_t idle = openDescriptors();
  {
    // Large answers asked for and never read, and a stream never read
    // while the site changes over and over.
    std::vector<std::unique_ptr<httptest::Connection>> stuck;
    for (int i = 0; i < 8; ++i) {
      stuck.push_back(std::make_unique<httptest::Connection>(s.port));
      int small = 4096;
      setsockopt(stuck.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      ASSERT_TRUE(stuck.back()->send(httptest::request("GET", "/large.bin") + httptest::request("GET", "/large.bin")));
    }
    httptest::Connection deafStream(s.port);
    ASSERT_TRUE(deafStream.send(httptest::request("GET", std::string(eventsPath))));
    httptest::Connection listening(s.port);
    ASSERT_TRUE(listening.send(httptest::request("GET", std::string(eventsPath))));
    std::string greeting;
    Clock::time_point greeted = Clock::now() + std::chrono::seconds(5);
    while (greeting.find("event: ok") == std::string::npos && Clock::now() < greeted) greeting += listening.readSome(50);
    ASSERT_NE(greeting.find("event: ok"), std::string::npos) << greeting;
    for (int i = 0; i < 2000; ++i) s.server->siteChanged(i % 2 == 0);

    Clock::time_point start = Clock::now();
    for (int i = 0; i < 50; ++i) {
      std::optional<httptest::Response> r = httptest::fetch(s.port, "GET", "/index.html");
      ASSERT_TRUE(r.has_value()) << "request " << i;
      EXPECT_EQ(withoutScript(r->body), "<p>home</p>");
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    std::string seen;
    Clock::time_point end = Clock::now() + std::chrono::seconds(5);
    while (seen.find("event: reload") == std::string::npos && Clock::now() < end) seen += listening.readSome(50);
    EXPECT_NE(seen.find("event: reload"), std::string::npos) << seen;
  }
  // A stream whose page has gone is found out at the next event.
  s.server->siteChanged(false);
  EXPECT_TRUE(descriptorsBackTo(idle)) << openDescriptors() << " open, " << idle << " when idle";
}

// The client side of the streams, in a process of its own (its own table
// of descriptors): opens count streams, says so, waits for the word, then
// reads until every stream has had a reload, and writes how many did.
void streamClients(int commands, int answers, int count) {
  uint16_t port = 0;
  if (read(commands, &port, sizeof port) != sizeof port) _exit(3);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  int poller = epoll_create1(0);
  std::vector<int> fds;
  std::vector<std::string> seen(static_cast<size_t>(count));
  std::string request = httptest::request("GET", std::string(eventsPath) + "?since=1");
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(4);
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) _exit(5);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
    fds.push_back(fd);
  }
  auto readUntilAll = [&](const char* want, int seconds) {
    int done = 0;
    std::vector<bool> has(static_cast<size_t>(count), false);
    Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<epoll_event> events(1024);
    while (done < count && Clock::now() < end) {
      int n = epoll_wait(poller, events.data(), static_cast<int>(events.size()), 100);
      for (int k = 0; k < n; ++k) {
        size_t i = events[static_cast<size_t>(k)].data.u32;
        char buffer[4096];
        ssize_t got = recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) continue;
        seen[i].append(buffer, static_cast<size_t>(got));
        if (!has[i] && seen[i].find(want) != std::string::npos) {
          has[i] = true;
          seen[i].clear();
          ++done;
        }
      }
    }
    return done;
  };
  int greeted = readUntilAll("event: ok\n", 60);
  if (write(answers, &greeted, sizeof greeted) != sizeof greeted) _exit(6);
  char go = 0;
  if (read(commands, &go, 1) != 1) _exit(7);
  int reloaded = readUntilAll("event: reload\n", 60);
  if (write(answers, &reloaded, sizeof reloaded) != sizeof reloaded) _exit(8);
  _exit(0);
}

TEST(ServeLoad, TenThousandOpenStreamsCostABoundedAmountEachAndAllHearARebuild) {
  constexpr int streams = 10000;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < streams + 256)
    GTEST_SKIP() << "the system allows " << limit.rlim_max << " descriptors per process, fewer than " << streams;
  int commands[2];
  int answers[2];
  ASSERT_EQ(pipe(commands), 0);
  ASSERT_EQ(pipe(answers), 0);
  // Forked before the server's threads exist.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(commands[1]);
    close(answers[0]);
    streamClients(commands[0], answers[1], streams);
  }
  close(commands[0]);
  close(answers[1]);
  Served s;
  s.tree.file("site/index.html", "<p>home</p>");
  s.start();
  s.server->buildSucceeded();
  size_t idleDescriptors = openDescriptors();
  ASSERT_TRUE(httptest::fetch(s.port, "GET", "/index.html").has_value());
  size_t idleMemory = residentBytes();
  uint16_t port = s.port;
  ASSERT_EQ(write(commands[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  int greeted = 0;
  ASSERT_EQ(read(answers[0], &greeted, sizeof greeted), static_cast<ssize_t>(sizeof greeted));
  EXPECT_EQ(greeted, streams);
  size_t busyMemory = residentBytes();
  EXPECT_GE(openDescriptors(), idleDescriptors + streams);
  // Another page is still answered while they are open.
  EXPECT_TRUE(httptest::fetch(s.port, "GET", "/index.html").has_value());
  s.server->siteChanged(false);
  char go = 1;
  ASSERT_EQ(write(commands[1], &go, 1), 1);
  int reloaded = 0;
  ASSERT_EQ(read(answers[0], &reloaded, sizeof reloaded), static_cast<ssize_t>(sizeof reloaded));
  EXPECT_EQ(reloaded, streams);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  size_t perStream = busyMemory > idleMemory ? (busyMemory - idleMemory) / streams : 0;
  std::printf("memory per open stream: %zu bytes\n", perStream);
  // ThreadSanitizer's shadow of every byte the streams touch counts in the
  // resident size, several times the bytes themselves: there the figure
  // says nothing of what a stream holds.
  if (!harness::underThreadSanitizer) {
    EXPECT_LT(perStream, 48u * 1024) << "resident " << idleMemory << " idle, " << busyMemory << " with the streams";
  }
  // The streams whose client is gone are found out at the next event.
  s.server->siteChanged(false);
  EXPECT_TRUE(descriptorsBackTo(idleDescriptors)) << openDescriptors() << " open, " << idleDescriptors << " when idle";
  close(commands[1]);
  close(answers[0]);
}

}  // namespace
