// Writing one large document on several threads. In: the block tree (with
// every definition known) and a thread count; out: c.out, byte for byte as
// writeDocument writes it. The top-level blocks are cut into parts of
// contiguous blocks of about equal text; threads take the parts in order
// from one counter and write each into a buffer of its own, and the calling
// thread appends the finished buffers to c.out in document order. The idea
// that makes the parts independent: the writing of one block hands the
// next only three things. The heading identifiers are made for the whole
// document before any part is written. Whether any output has started is
// assumed true for every part but the first, and a part after output that
// is all empty (which no real document has) is written again once that is
// known. The two quote states of smart punctuation are assumed closed at
// each part's start; a quote whose side depends on them is noted, and put
// right in place once the states at the part's start are known (the two
// sides of a quote are entities of equal length).
#include "markdown/parallel.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "markdown/limits.h"
#include "markdown/writer.h"

namespace {

// Top-level blocks [from, to), the block before them being `previous`.
struct Part {
  size_t previous, from, to;
};

// The parts of the document, cut by the bytes of text their blocks hold.
std::vector<Part> cutIntoParts(const BlockTree& tree, unsigned threads) {
  const std::vector<Block>& blocks = tree.blocks;
  size_t total = 0;
  for (const Block& b : blocks) total += b.text.size();
  std::vector<Part> parts;
  if (total < parallelMinBytes) return parts;
  const size_t target = std::max(partMinBytes, total / (threads * partsPerThread));
  size_t previous = static_cast<size_t>(-1), from = 1, held = 0;
  for (size_t i = 1; i < blocks[0].end; i = blocks[i].end) {
    for (size_t j = i; j < blocks[i].end; ++j) held += blocks[j].text.size();
    if (held >= target) {
      parts.push_back({previous, from, blocks[i].end});
      previous = i;
      from = blocks[i].end;
      held = 0;
    }
  }
  if (from < blocks[0].end) parts.push_back({previous, from, blocks[0].end});
  if (parts.size() < 2) parts.clear();
  return parts;
}

// What the threads share: the parts, their buffers and the counter.
struct Work {
  Work(const BlockTree& t, const LinkTable& r, const HeadingIds& i, std::vector<Part> p, size_t w)
      : tree(t),
        refs(r),
        ids(i),
        parts(std::move(p)),
        window(w),
        outputs(parts.size()),
        ends(parts.size()),
        done(parts.size(), 0) {}

  const BlockTree& tree;
  const LinkTable& refs;
  const HeadingIds& ids;
  const std::vector<Part> parts;
  const size_t window;  // parts that may be written ahead of the next one handed on

  std::mutex lock;
  std::condition_variable changed;
  size_t next = 0;      // the first part no thread has taken
  size_t handedOn = 0;  // the parts appended to c.out so far
  std::vector<std::string> outputs;
  std::vector<SmartState> ends;  // each part's quote states at its end, unsettled
  std::vector<char> done;
  std::vector<std::string> spare;  // emptied buffers, kept with their room
  std::exception_ptr failure;
  bool stop = false;

  bool mayTake() const { return next < parts.size() && next < handedOn + window; }
};

// Part k to its own buffer through conversion w, from closed and unsettled
// quote states, after output that has started unless it is the first part.
void writePart(Work& work, Conversion& w, size_t k, std::string buffer) {
  w.out = std::move(buffer);
  w.out.clear();
  w.smart = SmartState();
  w.smart.doubleSettled = w.smart.singleSettled = false;
  w.startedBefore = k > 0;
  const Part& p = work.parts[k];
  writeTopLevelBlocks(work.tree, p.previous, p.from, p.to, work.ids, w);
}

// Takes a part when one may be taken; with the lock held.
bool takePart(Work& work, size_t& k, std::string& buffer) {
  if (!work.mayTake()) return false;
  k = work.next++;
  if (!work.spare.empty()) {
    buffer = std::move(work.spare.back());
    work.spare.pop_back();
  }
  return true;
}

void finishPart(Work& work, Conversion& w, size_t k) {
  std::lock_guard<std::mutex> held(work.lock);
  work.outputs[k] = std::move(w.out);
  work.ends[k] = std::move(w.smart);
  work.done[k] = 1;
  work.changed.notify_all();
}

void fail(Work& work) {
  std::lock_guard<std::mutex> held(work.lock);
  if (!work.failure) work.failure = std::current_exception();
  work.stop = true;
  work.changed.notify_all();
}

void helper(Work& work) {
  Conversion w;
  w.sharedRefs = &work.refs;
  try {
    for (;;) {
      size_t k;
      std::string buffer;
      {
        std::unique_lock<std::mutex> held(work.lock);
        work.changed.wait(held, [&] { return work.stop || work.next == work.parts.size() || work.mayTake(); });
        if (work.stop || !takePart(work, k, buffer)) return;
      }
      writePart(work, w, k, std::move(buffer));
      finishPart(work, w, k);
    }
  } catch (...) {
    fail(work);
  }
}

// The calling thread: hands the finished parts on in order, and writes parts
// itself while the next one to hand on is not finished.
void handOn(Work& work, Conversion& c) {
  Conversion w;
  w.sharedRefs = &c.refs;
  SmartState state = c.smart;
  bool started = outputStarted(c);
  std::unique_lock<std::mutex> held(work.lock);
  while (work.handedOn < work.parts.size() && !work.stop) {
    const size_t k = work.handedOn;
    if (work.done[k]) {
      std::string out = std::move(work.outputs[k]);
      SmartState end = std::move(work.ends[k]);
      held.unlock();
      if (k > 0 && !started) {
        // Written as if output had started; it had not.
        w.out = std::move(out);
        w.out.clear();
        w.smart = state;
        w.startedBefore = false;
        const Part& p = work.parts[k];
        writeTopLevelBlocks(work.tree, p.previous, p.from, p.to, work.ids, w);
        out = std::move(w.out);
        end = std::move(w.smart);
      } else {
        settleSmartPart(state, end, out);
      }
      state = std::move(end);
      started = started || !out.empty();
      c.out.append(out);
      flushFull(c);
      out.clear();
      held.lock();
      work.spare.push_back(std::move(out));
      ++work.handedOn;
      work.changed.notify_all();
      continue;
    }
    size_t mine;
    std::string buffer;
    if (takePart(work, mine, buffer)) {
      held.unlock();
      writePart(work, w, mine, std::move(buffer));
      finishPart(work, w, mine);
      held.lock();
      continue;
    }
    work.changed.wait(held);
  }
  c.smart = state;
}

}  // namespace

void writeDocumentInParts(const BlockTree& tree, Conversion& c, unsigned threads) {
  std::vector<Part> parts = threads > 1 && !tree.blocks.empty() ? cutIntoParts(tree, threads) : std::vector<Part>();
  if (parts.empty()) {
    writeDocument(tree, c);
    return;
  }
  const HeadingIds ids = assignHeadingIds(tree, c);
  const unsigned used = static_cast<unsigned>(std::min<size_t>(threads, parts.size()));
  Work work(tree, c.refs, ids, std::move(parts), used * partsAheadPerThread);
  std::vector<std::thread> helpers;
  try {
    for (unsigned i = 1; i < used; ++i) {
      try {
        helpers.emplace_back(helper, std::ref(work));
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the ones there do the work
      }
    }
    handOn(work, c);
  } catch (...) {
    fail(work);
  }
  for (std::thread& t : helpers) t.join();
  if (work.failure) std::rethrow_exception(work.failure);
}
