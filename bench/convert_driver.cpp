// tessel's converter as a command, beside the md4c driver: one Markdown file
// in, its HTML fragment on standard output, converted with -j N threads
// (default 1), with no site, no directive and no copy around it. Output is
// streamed through one buffer of 1 MiB, as tessel writes a copy, so the
// peak memory is the converter's own and the input's.
//   tessel-convert [-j N] FILE
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "markdown/markdown.h"

namespace {

bool writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = write(1, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  MarkdownOptions options;
  int arg = 1;
  if (argc == 4 && std::strcmp(argv[1], "-j") == 0) {
    options.threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    arg = 3;
  }
  if (argc != arg + 1 || options.threads == 0) {
    std::fputs("usage: tessel-convert [-j N] FILE\n", stderr);
    return 2;
  }
  const int fd = open(argv[arg], O_RDONLY);
  if (fd < 0) {
    std::perror(argv[arg]);
    return 2;
  }
  std::string text;
  const off_t size = lseek(fd, 0, SEEK_END);
  lseek(fd, 0, SEEK_SET);
  text.resize(size > 0 ? static_cast<size_t>(size) : 0);
  size_t have = 0;
  for (;;) {
    if (have == text.size()) text.resize(text.size() + 65536);
    const ssize_t got = read(fd, text.data() + have, text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  close(fd);
  text.resize(have);
  bool ok = true;
  std::string buffer;
  buffer.reserve(2u << 20);
  streamMarkdownAsHtml(
      text, buffer, 1u << 20, [&](std::string_view bytes) { ok = ok && writeAll(bytes); }, options);
  return ok && writeAll(buffer) ? 0 : 1;
}
