// Converting one large document on several threads. In: the whole text and
// a thread count; out: c.out, byte for byte what the sequential conversion
// writes. Two phases, each on a fixed set of threads taking work in order
// from one counter.
//
// The block parse: the text is cut into stretches at candidate points (the
// start of a line after a blank line), and each stretch is parsed into a
// tree of its own from its cut until the parse passes the next cut. Each
// block's parse depends on where it starts alone, so a stretch is the
// sequential parse's exactly when the stretch before it stopped on its cut;
// one that did not (a fence, a list or a raw HTML block ran across the cut)
// is dropped, and the stretch before it goes on to the next cut on the
// calling thread. The definitions of the stretches kept are then entered in
// document order, which is what a later definition replacing an earlier one
// needs.
//
// The writing: the top-level blocks of the trees are cut into parts of
// about equal text; each part is written into a buffer of its own, and the
// calling thread appends the finished buffers to c.out in document order.
// The writing of one block hands the next only three things. The heading
// identifiers are made for the whole document before any part is written.
// Whether any output has started is assumed true for every part but the
// first, and a part after output that is all empty (which no real document
// has) is written again once that is known. The two quote states of smart
// punctuation are assumed closed at each part's start; a quote whose side
// depends on them is noted, and put right in place once the states at the
// part's start are known (the two sides of a quote are entities of equal
// length).
#include "markdown/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "markdown/ascii.h"
#include "markdown/blocks.h"
#include "markdown/limits.h"
#include "markdown/writer.h"

namespace {

// Up to `count` threads running f, as many as can be had: the threads that
// start do the work of those that cannot.
template <typename F>
std::vector<std::thread> startThreads(size_t count, const F& f) {
  std::vector<std::thread> threads;
  try {
    threads.reserve(count);
    for (size_t i = 0; i < count; ++i) threads.emplace_back(f);
  } catch (...) {
  }
  return threads;
}

// Runs task(i) for every i below count on up to `threads` threads, the
// calling one among them, each taking the next i from one counter; the
// first exception thrown ends the run and is thrown again here.
template <typename Task>
void runOnThreads(size_t count, unsigned threads, const Task& task) {
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failureLock;
  auto work = [&] {
    try {
      for (size_t i; (i = next.fetch_add(1)) < count;) task(i);
    } catch (...) {
      std::lock_guard<std::mutex> held(failureLock);
      if (!failure) failure = std::current_exception();
      next = count;
    }
  };
  std::vector<std::thread> helpers = startThreads(std::min<size_t>(threads, count) - (count > 0), work);
  work();
  for (std::thread& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
}

// ---- the block parse in stretches ----------------------------------------------

// Where the stretches start: 0, then the first line after a blank line at
// or after each share of the text that begins with a letter. Such a line
// ends every list, quote, table and paragraph before it, so the whole
// text's parse starts a block there unless a code block or raw HTML
// block runs across it; and a stretch parsed from there meets only the
// blocks of its own share, each ending by the next such line at the
// latest, unless it starts inside such a block.
std::vector<size_t> stretchStarts(std::string_view text, size_t stretches) {
  std::vector<size_t> starts{0};
  for (size_t k = 1; k < stretches; ++k) {
    size_t at = std::max(k * (text.size() / stretches), starts.back() + 1);
    for (;;) {
      const size_t blank = text.find("\n\n", at);
      if (blank == std::string_view::npos) return starts;
      size_t line = blank + 2;
      while (line < text.size() && text[line] == '\n') ++line;
      if (line < text.size() && isLetter(static_cast<unsigned char>(text[line]))) {
        starts.push_back(line);
        break;
      }
      at = line;
    }
  }
  return starts;
}

// One stretch: its conversion (definitions and kept bytes), its tree, and
// where its parse stopped.
struct Stretch {
  Conversion c;
  BlockTree tree;
  size_t from = 0, stopped = 0;
};

// The document's blocks as trees that follow one another; `kept` holds
// what their views point into.
std::vector<BlockTree> parseInStretches(std::string_view text, Conversion& c, unsigned threads,
                                        std::vector<std::unique_ptr<Stretch>>& kept) {
  TextTables tables;
  runOnThreads(3, threads, [&](size_t which) { buildDocumentTables(text, tables, static_cast<int>(which)); });
  const std::vector<size_t> starts = stretchStarts(text, std::min(maxStretches, size_t{threads} * stretchesPerThread));
  auto limitOf = [&](size_t k) { return k + 1 < starts.size() ? starts[k + 1] : text.size(); };
  std::vector<std::unique_ptr<Stretch>> stretches(starts.size());
  for (size_t k = 0; k < starts.size(); ++k) {
    stretches[k] = std::make_unique<Stretch>();
    stretches[k]->from = starts[k];
  }
  runOnThreads(starts.size(), threads, [&](size_t k) {
    Stretch& s = *stretches[k];
    startDocument(s.tree, limitOf(k) - s.from, c);
    s.stopped = parseDocumentStretch(text, tables, s.from, limitOf(k), s.c, s.tree);
  });
  // The sequential parse's path: keep a stretch that starts where the one
  // before stopped; else the one before goes on.
  for (size_t k = 0; k < stretches.size(); ++k) {
    if (!kept.empty()) {
      Stretch& last = *kept.back();
      if (last.stopped != starts[k]) {
        if (last.stopped < limitOf(k))
          last.stopped = parseDocumentStretch(text, tables, last.stopped, limitOf(k), last.c, last.tree);
        continue;
      }
    }
    kept.push_back(std::move(stretches[k]));
  }
  std::vector<BlockTree> trees;
  trees.reserve(kept.size());
  for (std::unique_ptr<Stretch>& s : kept) {
    finishDocument(s->tree);
    for (const LinkTable::Entry& entry : s->c.refs.entries) enterLinkRef(c.refs, entry.id, entry.ref);
    s->c.refs = LinkTable();  // its views point into the text and s->c.texts, not into the table
    trees.push_back(std::move(s->tree));
  }
  return trees;
}

// ---- the writing in parts --------------------------------------------------------

// Top-level blocks [from, to) of one tree, the document's top-level block
// before them being `previous`. A part of one block far larger than the
// others (a long list) is written by the calling thread straight to the
// output when its turn comes, so that its output is never held whole.
struct Part {
  const BlockTree* tree;
  const Block* previous;
  size_t from, to;
  bool direct = false;
};

// The parts of the document, cut by the bytes of text their blocks hold.
std::vector<Part> cutIntoParts(const std::vector<BlockTree>& trees, unsigned threads) {
  size_t total = 0;
  for (const BlockTree& tree : trees)
    for (const Block& b : tree.blocks) total += b.text.size();
  const size_t target = std::max(partMinBytes, total / (threads * partsPerThread));
  std::vector<Part> parts;
  const Block* previous = nullptr;
  for (const BlockTree& tree : trees) {
    const std::vector<Block>& blocks = tree.blocks;
    size_t from = 1, held = 0;
    for (size_t i = 1; i < blocks[0].end; i = blocks[i].end) {
      for (size_t j = i; j < blocks[i].end; ++j) held += blocks[j].text.size();
      if (held >= target || blocks[i].end == blocks[0].end) {
        parts.push_back({&tree, previous, from, blocks[i].end, held > directPartsFactor * target});
        previous = &blocks[i];
        from = blocks[i].end;
        held = 0;
      }
    }
  }
  return parts;
}

// What the threads share: the parts, their buffers and the counter.
struct Work {
  Work(const LinkTable& r, const HeadingIds& i, std::vector<Part> p, size_t w)
      : refs(r),
        ids(i),
        parts(std::move(p)),
        window(w),
        outputs(parts.size()),
        ends(parts.size()),
        done(parts.size(), 0) {}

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

void writePartTo(const Work& work, size_t k, Conversion& w) {
  const Part& p = work.parts[k];
  writeTopLevelBlocks(*p.tree, p.previous, p.from, p.to, work.ids, w);
}

// Part k to its own buffer through conversion w, from closed and unsettled
// quote states, after output that has started unless it is the first part
// (a part written straight to the output leaves its buffer empty).
void writePart(Work& work, Conversion& w, size_t k, std::string buffer) {
  w.out = std::move(buffer);
  w.out.clear();
  if (work.parts[k].direct) return;
  w.smart = SmartState();
  w.smart.doubleSettled = w.smart.singleSettled = false;
  w.startedBefore = k > 0;
  writePartTo(work, k, w);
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
      if (work.parts[k].direct) {
        c.smart = std::move(state);
        writePartTo(work, k, c);  // which flushes as it goes
        end = std::move(c.smart);
        started = outputStarted(c);
      } else if (k > 0 && !started) {
        // Written as if output had started; it had not.
        w.out = std::move(out);
        w.out.clear();
        w.smart = state;
        w.startedBefore = false;
        writePartTo(work, k, w);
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

void writeInParts(const std::vector<BlockTree>& trees, Conversion& c, unsigned threads) {
  std::vector<Part> parts = cutIntoParts(trees, threads);
  const HeadingIds ids = assignHeadingIds(trees, c);
  const unsigned used = static_cast<unsigned>(std::min<size_t>(threads, parts.size()));
  Work work(c.refs, ids, std::move(parts), used * partsAheadPerThread);
  std::vector<std::thread> helpers = startThreads(used - (used > 0), [&work] { helper(work); });
  try {
    handOn(work, c);
  } catch (...) {
    fail(work);
  }
  for (std::thread& t : helpers) t.join();
  if (work.failure) std::rethrow_exception(work.failure);
}

}  // namespace

void convertInParts(std::string_view text, Conversion& c, unsigned threads) {
  threads = static_cast<unsigned>(std::min<size_t>(threads, text.size() / threadMinBytes));
  if (threads <= 1 || text.size() < parallelMinBytes) {
    const BlockTree tree = parseBlocks(text, c);
    writeDocument(tree, c);
    return;
  }
  std::vector<std::unique_ptr<Stretch>> kept;
  const std::vector<BlockTree> trees = parseInStretches(text, c, threads, kept);
  writeInParts(trees, c, threads);
}
