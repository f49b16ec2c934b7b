// The host is resolved by the system's resolver with numeric ports only, so
// "localhost" works as the hosts file says and nothing is looked up on the
// network for an address written as digits.
#include "serve/address.h"

#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "io/files.h"
#include "serve/validators.h"

namespace {

// The bound is checked on the 64-bit value before it is narrowed: 65536 is refused here, where the
// cast alone would turn it into 0, which asks for any free port. 0 itself passes.
std::optional<uint16_t> readPort(std::string_view text) {
  std::optional<uint64_t> value = readCount(text);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

std::string hostPort(const ServeAddress& address, uint16_t port) {
  // The host is stored without brackets, so a colon in it marks an IPv6 address; the brackets go
  // back on to keep its colons apart from the one before the port.
  bool v6 = address.host.find(':') != std::string::npos;
  return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(port);
}

}  // namespace

std::variant<ServeAddress, std::string> parseServeAddress(std::string_view value) {
  ServeAddress address;
  if (value.empty()) return address;
  std::string refusal = "option --serve needs PORT, ADDRESS:PORT or [IPV6]:PORT, not \"" + std::string(value) + "\"";
  // The last colon splits host from port: "[::1]:8000" gives "[::1]" and "8000". A bare "::1"
  // splits into ":" and "1", and is refused below for the colon left in its host.
  size_t colon = value.rfind(':');
  std::string_view host;
  std::string_view port = value;
  if (colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    if (host.starts_with('[')) {
      // Three characters is the least that leaves something between the brackets, so "[]:8000" is
      // refused; "[::1]" without a port splits inside the brackets and fails the closing test.
      if (!host.ends_with(']') || host.size() < 3) return refusal;
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos || host.empty()) {
      return refusal;
    }
  }
  std::optional<uint16_t> number = readPort(port);
  if (!number) return refusal;
  if (!host.empty()) address.host = host;
  address.port = *number;
  return address;
}

// Only the first address the resolver returns is tried. On success the caller owns the descriptor;
// on failure none is left open.
std::variant<int, Error> openListener(const ServeAddress& address) {
  std::string where = hostPort(address, address.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(address.port);
  int status = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
  if (status != 0 || found == nullptr) {
    Error e;
    // EAI_SYSTEM means the reason is in errno; other codes have texts of their own.
    e.text = "listen " + where + ": " + (status == EAI_SYSTEM ? systemDescription(errno) : gai_strerror(status));
    e.details = "hint: name an address of this machine, as in --serve=127.0.0.1:8000\n";
    return e;
  }
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  // errno is copied at once, since close and freeaddrinfo may change it before the error is built.
  int errnum = errno;
  if (fd >= 0) {
    int on = 1;
    // A port left in TIME_WAIT by the last preview is free to take again.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 1024) != 0) {
      errnum = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd >= 0) return fd;
  Error e = fileError("listen", where, errnum);
  if (errnum == EADDRINUSE) {
    // Adding 1 to 65535 would not fit a port, so 8000 is suggested instead.
    uint16_t next = address.port == 65535 ? 8000 : static_cast<uint16_t>(address.port + 1);
    e.details = "hint: another program is serving on port " + std::to_string(address.port) +
                "; choose another one, as in --serve=" + std::to_string(next) + "\n";
  }
  return e;
}

uint16_t boundPort(int socket) {
  // The storage is large enough for either family; the family then tells which structure holds the
  // port, kept in network byte order. A failed call gives 0.
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

std::string serveUrl(const ServeAddress& address, uint16_t port) { return "http://" + hostPort(address, port) + "/"; }
