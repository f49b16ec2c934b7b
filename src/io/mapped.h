// A large regular file's bytes seen through a read-only mapping instead of
// copied into memory: an open file and its size in, a view of its bytes
// out, made present in one call. What makes it safe is the one hazard of a
// mapping: a file that another process cuts short while it is mapped makes
// the next read of a lost page raise SIGBUS, on whichever thread reads it.
// The handler installed here knows the ranges of its own mappings; a fault
// inside one gets zero pages put over the rest of that mapping and a note
// on it, and the read goes on, so nothing is lost but the bytes that were
// already gone. The owner asks cutShort() once it has used the bytes and
// ends in a read error rather than keep what it made of them. A SIGBUS
// anywhere else goes to whatever handled it before.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

struct MappedFile {
  std::string_view bytes;
  size_t slot = 0;  // its place in the handler's table of mappings

  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Whether a page of the mapping vanished while it was mapped (the file
  // was cut short): bytes then holds zeros where the lost bytes were.
  bool cutShort() const;
};

// Files of fewer bytes are read: for them a mapping, with its unmapping
// afterwards, costs more than a copy.
inline constexpr size_t mapThreshold = size_t{256} << 10;

// The first size bytes of the regular file open as fd, mapped and made
// present; nothing when they cannot be (size 0, the table of mappings
// full, the mapping refused), and the caller reads them instead. fd may be
// closed afterwards.
std::unique_ptr<MappedFile> mapFile(int fd, size_t size);
