// Mappings that survive their file being cut short. Each live mapping has a
// slot in a fixed table that the SIGBUS handler reads without a lock: the
// slot's range is published (its start last, with release order) before
// the mapping is handed out, and withdrawn (its start first) before it is
// unmapped, so the handler never trusts a range that is not mapped. The
// table is the handler's only state; a full table means the file is read.
#include "io/mapped.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

// Under ThreadSanitizer, its calls that zerosOver makes.
#if defined(__SANITIZE_THREAD__)
#define TESSEL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESSEL_THREAD_SANITIZER 1
#endif
#endif

#ifdef TESSEL_THREAD_SANITIZER
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace {

struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<uintptr_t> begin{0};  // 0: no mapping here
  std::atomic<uintptr_t> end{0};    // page-aligned
  std::atomic<bool> cut{false};
};

// More than the mappings a run has at once: one for each large Markdown
// include that a thread is converting.
constexpr size_t slotCount = 256;
Slot slots[slotCount];

uintptr_t pageSize = 4096;
struct sigaction before {};  // what handled SIGBUS before the handler was installed

static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the handler reads the table without a lock");

// Zero pages over length bytes from from, in place of the ones the file
// lost. ThreadSanitizer takes a mapping for a store to every byte of it,
// and would report the other threads that read the mapping meanwhile; but
// their bytes change here as the kernel's loss of the pages changed them,
// with no store of this program to order, and the owner throws away what
// was made of them (cutShort). So the sanitizer is told to forget the
// range rather than take it as written.
void* zerosOver(uintptr_t from, size_t length) {
#ifdef TESSEL_THREAD_SANITIZER
  __tsan_ignore_thread_begin();
#endif
  void* zeros = mmap(reinterpret_cast<void*>(from), length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
#ifdef TESSEL_THREAD_SANITIZER
  __tsan_ignore_thread_end();
#endif
  return zeros;
}

void onBusError(int signalNumber, siginfo_t* info, void*) {
  // A SIGBUS sent by a process (si_code 0 or below) names no address.
  const uintptr_t at = info->si_code > 0 ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
  for (Slot& slot : slots) {
    if (at == 0) break;
    const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    if (begin == 0 || at < begin) continue;
    const uintptr_t end = slot.end.load(std::memory_order_relaxed);
    if (at >= end) continue;
    // The file lost this page and perhaps every one after it: zeros from
    // here to the end, each lost page read as zeros from now on. The
    // access that faulted is made again when the handler returns.
    const int saved = errno;
    const uintptr_t from = at & ~(pageSize - 1);
    void* zeros = zerosOver(from, end - from);
    errno = saved;
    if (zeros == MAP_FAILED) break;
    slot.cut.store(true, std::memory_order_relaxed);
    return;
  }
  // Not a fault of these mappings (or one that could not be mended): the
  // earlier disposition is put back, and the access, made again when the
  // handler returns, meets it. A signal that was sent is sent again; it
  // waits until the handler has returned.
  sigaction(signalNumber, &before, nullptr);
  if (at == 0) raise(signalNumber);
}

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    const long size = sysconf(_SC_PAGESIZE);
    if (size > 0) pageSize = static_cast<uintptr_t>(size);
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &before);
  });
}

}  // namespace

bool holdUnchanged(int fd) {
#ifdef F_SETLEASE
  return fcntl(fd, F_SETSIG, SIGURG) == 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
#else
  (void)fd;
  return false;
#endif
}

std::unique_ptr<MappedFile> mapFile(int fd, size_t size) {
  if (size == 0) return nullptr;
  installHandler();
  size_t slot = 0;
  while (slot < slotCount) {
    bool expected = false;
    if (slots[slot].taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) break;
    ++slot;
  }
  if (slot == slotCount) return nullptr;
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (mapped == MAP_FAILED) {
    slots[slot].taken.store(false, std::memory_order_release);
    return nullptr;
  }
  const uintptr_t begin = reinterpret_cast<uintptr_t>(mapped);
  Slot& s = slots[slot];
  s.cut.store(false, std::memory_order_relaxed);
  s.end.store((begin + size + pageSize - 1) & ~(pageSize - 1), std::memory_order_relaxed);
  s.begin.store(begin, std::memory_order_release);
  auto file = std::make_unique<MappedFile>();
  file->bytes = std::string_view(static_cast<const char*>(mapped), size);
  file->slot = slot;
  return file;
}

std::unique_ptr<MappedFile> mapHeldFile(int fd, size_t size) {
  if (size < mapThreshold || size > mapLimit || !holdUnchanged(fd)) return nullptr;
  std::unique_ptr<MappedFile> mapped = mapFile(fd, size);
  if (mapped) mapped->held = fd;
  else fcntl(fd, F_SETLEASE, F_UNLCK);
  return mapped;
}

bool MappedFile::cutShort() const { return slots[slot].cut.load(std::memory_order_relaxed); }

MappedFile::~MappedFile() {
  Slot& s = slots[slot];
  s.begin.store(0, std::memory_order_release);
  munmap(const_cast<char*>(bytes.data()), bytes.size());
  s.taken.store(false, std::memory_order_release);
  if (held >= 0) close(held);  // and with it the lease
}
