// A large regular file's bytes seen through a read-only mapping instead of
// copied into memory: an open file and its size in, a view of its bytes
// out, made present in one call. A mapping shows the file as it is now, not
// as it was, and the converter must never see its bytes change under it (a
// position found in one pass would not hold in the next). So a file is
// mapped only under a read lease (holdUnchanged), which the system grants
// only while nobody has the file open for writing, and which makes anyone
// who then opens it for writing or cuts it short wait until the mapping is
// let go. Should the file lose pages all the same (a lease broken by force
// once the system's lease-break time has passed), the next read of a lost
// page would raise SIGBUS: the handler installed here knows the ranges of
// its own mappings, puts zero pages over the rest of that mapping and notes
// it, and the read goes on; the owner asks cutShort() once it has used the
// bytes and ends in a read error rather than keep what it made of them. A
// SIGBUS anywhere else goes to whatever handled it before.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

struct MappedFile {
  std::string_view bytes;
  size_t slot = 0;  // its place in the handler's table of mappings
  int held = -1;    // a descriptor closed after the unmapping: the one that holds the lease

  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Whether a page of the mapping vanished while it was mapped (the file
  // was cut short): bytes then holds zeros where the lost bytes were.
  bool cutShort() const;
};

// Files of fewer bytes are read: for them a mapping, with its unmapping
// afterwards, costs more than a copy. Files of more than mapLimit are read
// too, so that a conversion ends well within the lease-break time (45 s by
// default): 1 GiB converts in a few seconds.
inline constexpr size_t mapThreshold = size_t{256} << 10;
inline constexpr size_t mapLimit = size_t{1} << 30;

// Takes a read lease on the regular file open (read-only) as fd, held until
// fd is closed: true when nobody had the file open for writing and the
// system grants leases here (the file's owner or a process allowed to
// lease; a file system that has them). A writer that comes later waits.
// The lease's break is signalled with SIGURG, whose default is to be
// ignored: the mapping is let go when its conversion is done, not sooner.
bool holdUnchanged(int fd);

// The regular file open (read-only) as fd, of size bytes, mapped under a
// read lease (holdUnchanged) where its size is within mapThreshold and
// mapLimit and the lease is granted; the mapping then owns fd, which holds
// the lease until it is unmapped. Nothing otherwise, fd still the
// caller's, with no lease on it: the file is to be read.
std::unique_ptr<MappedFile> mapHeldFile(int fd, size_t size);

// The first size bytes of the regular file open as fd, mapped and made
// present; nothing when they cannot be (size 0, the table of mappings
// full, the mapping refused), and the caller reads them instead. fd may be
// closed afterwards.
std::unique_ptr<MappedFile> mapFile(int fd, size_t size);
