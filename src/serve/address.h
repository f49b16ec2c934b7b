// Where the preview server listens: the value of --serve read into a host
// and a port, and the listening socket opened on them. The default is the
// loopback address, so a preview is reachable from this machine only; a
// port that is taken is an error that names it and suggests the next one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "io/errors.h"

struct ServeAddress {
  std::string host = "127.0.0.1";  // an IPv4 or IPv6 address (without brackets) or a name
  uint16_t port = 8000;            // 0: any free port
};

// "" (the default), "PORT", "HOST:PORT" or "[IPV6]:PORT"; the reason it is
// refused otherwise.
std::variant<ServeAddress, std::string> parseServeAddress(std::string_view value);

// A socket bound to the address and listening, or why it could not be.
std::variant<int, Error> openListener(const ServeAddress& address);

// The port a listening socket is bound to (the one picked for port 0).
uint16_t boundPort(int socket);

// "http://127.0.0.1:8000/", "http://[::1]:8000/".
std::string serveUrl(const ServeAddress& address, uint16_t port);
