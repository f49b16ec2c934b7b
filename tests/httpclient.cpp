// Framing is read as a user agent reads it; anything else (a status line
// that does not parse, a chunk size that is not hex) ends the response as
// missing, which the tests then report.
#include "httpclient.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace httptest {

namespace {

// Changes ASCII letters only, whatever the locale. receive() stores header names through it, so
// lookups in a Response need lower-case names.
std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

Connection::Connection(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect puts fd_ back to -1, the value that connected() and the destructor test.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer
    // an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One poll and one recv, appended to buffered_. Timeout, error and close all give false, so
// callers cannot tell them apart.
bool Connection::fill(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char chunk[65536];
  ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffered_.append(chunk, static_cast<size_t>(n));
  return true;
}

// One deadline covers all the reads of a response. Bytes beyond its end stay in buffered_ for the
// next call, as keep-alive needs.
std::optional<Response> Connection::receive(bool head, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto left = [&] {
    // Clamped at 0 because poll takes a negative timeout as waiting forever.
    return static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
  };
  size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(left())) return std::nullopt;
  std::string top = buffered_.substr(0, end);
  buffered_.erase(0, end + 4);
  Response r;
  size_t lineEnd = top.find("\r\n");
  std::string statusLine = top.substr(0, lineEnd);
  // "HTTP/1.1 200" is 12 bytes long, with the status code at offset 9.
  if (statusLine.size() < 12 || !statusLine.starts_with("HTTP/1.")) return std::nullopt;
  r.status = std::atoi(statusLine.c_str() + 9);
  while (lineEnd != std::string::npos) {
    size_t start = lineEnd + 2;
    lineEnd = top.find("\r\n", start);
    // The last header line has no CRLF after it in top, so it runs to the end, and the npos in
    // lineEnd then stops the loop.
    std::string line = top.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t valueStart = line.find_first_not_of(' ', colon + 1);
    r.headers[lowered(line.substr(0, colon))] = valueStart == std::string::npos ? "" : line.substr(valueStart);
  }
  // These responses have no body even when they carry a Content-Length; waiting for one would run
  // into the deadline.
  if (head || r.status == 304 || r.status == 204 || r.status / 100 == 1) return r;
  if (lowered(r.header("transfer-encoding")) == "chunked") {
    for (;;) {
      size_t sizeEnd;
      while ((sizeEnd = buffered_.find("\r\n")) == std::string::npos)
        if (!fill(left())) return std::nullopt;
      size_t size = std::strtoul(buffered_.c_str(), nullptr, 16);
      // For "5\r\nhello\r\n" sizeEnd is 1, so this waits for 1 + 2 + 5 + 2 = 10 bytes, and the
      // data starts at offset 3.
      while (buffered_.size() < sizeEnd + 2 + size + 2)
        if (!fill(left())) return std::nullopt;
      r.body += buffered_.substr(sizeEnd + 2, size);
      buffered_.erase(0, sizeEnd + 2 + size + 2);
      if (size == 0) return r;  // no trailers are sent by the server
    }
  }
  if (!r.has("content-length")) {
    // Without a length the body runs until the peer closes; running out of time ends it too, and
    // what came is returned.
    while (fill(left())) {
    }
    r.body = std::move(buffered_);
    buffered_.clear();
    return r;
  }
  size_t length = std::strtoull(r.header("content-length").c_str(), nullptr, 10);
  while (buffered_.size() < length)
    if (!fill(left())) return std::nullopt;
  r.body = buffered_.substr(0, length);
  buffered_.erase(0, length);
  return r;
}

std::string Connection::readSome(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // Under a millisecond left truncates to 0, and a deadline just passed could give a negative
    // wait; both become 1.
    if (!fill(std::max(left, 1))) break;
  }
  return std::move(buffered_);
}

bool Connection::closedByPeer(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // Short waits let the loop check the deadline again, which it can overrun by about 50 ms.
    if (poll(&p, 1, 50) > 0) {
      char chunk[4096];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      // A reset counts as closed, like an orderly end. Bytes read here are dropped, not buffered,
      // so call receive() first if they matter.
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
  }
  return false;
}

std::string request(std::string_view method, std::string_view path, const std::vector<std::string>& headers) {
  std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& line : headers) text += line + "\r\n";
  return text + "\r\n";
}

std::optional<Response> fetch(uint16_t port, std::string_view method, std::string_view path,
                              const std::vector<std::string>& headers) {
  Connection c(port);
  if (!c.connected() || !c.send(request(method, path, headers))) return std::nullopt;
  // The method is compared exactly: only "HEAD" in capitals skips the body.
  return c.receive(method == "HEAD");
}

}  // namespace httptest
