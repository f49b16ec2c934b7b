// tessel's converter as a command, beside the md4c driver: one Markdown file
// in, its HTML fragment on standard output, converted with -j N threads
// (default 1), with no site, no directive and no copy around it. Output is
// streamed through one buffer of copyBufferSize, as tessel writes a copy, so the
// peak memory is the converter's own and the input's.
//   tessel-convert [-j N] FILE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "expand/page.h"
#include "io/files.h"
#include "io/mapped.h"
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
  options.adviseLarge = adviseHugePages;  // as tessel converts a copy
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
  // A large file is mapped, under a lease, as tessel maps a large Markdown include; a
  // smaller one is read into memory that is not cleared first (as md4c's
  // driver does), so that its pages are touched once, by the read.
  struct stat info;
  const size_t size = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0
                          ? static_cast<size_t>(info.st_size)
                          : 0;
  std::unique_ptr<MappedFile> mapped = mapHeldFile(fd, size);
  std::unique_ptr<char[]> bytes;
  size_t have = 0;
  if (!mapped) {
    bytes.reset(new char[size + 1]);
    for (;;) {
      const ssize_t got = read(fd, bytes.get() + have, size + 1 - have);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      have += static_cast<size_t>(got);
      if (have == size + 1) break;  // grew while read: what is there is converted
    }
    close(fd);  // else the mapping holds it, and with it the lease, until the end
  }
  const std::string_view text = mapped ? mapped->bytes : std::string_view(bytes.get(), std::min(have, size));
  bool ok = true;
  std::string buffer;
  buffer.reserve(2 * copyBufferSize);
  streamMarkdownAsHtml(
      text, buffer, copyBufferSize, [&](std::string_view piece) { ok = ok && writeAll(piece); }, options);
  if (mapped && mapped->cutShort()) {
    std::fputs("the file was cut short while it was converted\n", stderr);
    return 2;
  }
  return ok && writeAll(buffer) ? 0 : 1;
}
