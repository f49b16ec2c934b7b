// Console output goes out with write(2) and nothing in between, so lines on
// standard output and standard error reach their streams in program order and
// a coloured line is complete, reset included, before anything that follows.
#include "console/console.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

bool colourSwitch = false;

}  // namespace

void decideColourSwitch() {
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") {
    colourSwitch = false;
    return;
  }
  // glibc's termios is larger than the kernel's, so the query cannot write
  // past it.
  struct termios attributes {};
  colourSwitch = ioctl(1, TCGETS, &attributes) == 0;
}

void writeConsole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void printPathLine(Colour colour, std::string_view path) {
  std::string line;
  line.reserve(path.size() + 12);
  if (colourSwitch) {
    line += "\x1b[";
    line += colour == Colour::red ? "31" : "32";
    line += 'm';
  }
  line += path;
  if (path.empty() || path.back() != '\n') line += '\n';
  // The reset follows the line feed, so a terminal that is cut off after the
  // line still shows the whole path in colour.
  if (colourSwitch) line += "\x1b[0m";
  writeConsole(1, line);
}

std::string escapeControlBytes(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 0x20 && b != 0x7f) || b == '\t') {
      shown += c;
    } else if (b == '\r') {
      shown += "\\r";
    } else if (b == '\n') {
      shown += "\\n";
    } else {
      shown += "\\x";
      shown += hex[b >> 4];
      shown += hex[b & 15];
    }
  }
  return shown;
}

std::string counted(size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}
