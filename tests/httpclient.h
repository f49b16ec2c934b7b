// A small HTTP/1.1 client over a plain loopback socket, for the tests of the
// preview server: it sends the request bytes a test writes, byte for byte
// (so a test can send what no well-behaved client would), and reads one
// response by its framing (Content-Length, chunked, or none for HEAD and
// 304), so that keep-alive can be seen working on one connection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httptest {

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

class Connection {
 public:
  explicit Connection(uint16_t port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(std::string_view bytes);
  // One response; nothing when the connection closed first or the time ran out.
  std::optional<Response> receive(bool head = false, int timeoutMs = 10000);
  // Whatever comes within timeoutMs, up to a blank line ending an event of a stream.
  std::string readSome(int timeoutMs);
  // Whether the peer has closed the connection (waits up to timeoutMs).
  bool closedByPeer(int timeoutMs);

 private:
  bool fill(int timeoutMs);
  int fd_ = -1;
  std::string buffered_;
};

// "GET /path HTTP/1.1" with Host and the extra header lines given.
std::string request(std::string_view method, std::string_view path, const std::vector<std::string>& headers = {});

// One request on a fresh connection.
std::optional<Response> fetch(uint16_t port, std::string_view method, std::string_view path,
                              const std::vector<std::string>& headers = {});

}  // namespace httptest
