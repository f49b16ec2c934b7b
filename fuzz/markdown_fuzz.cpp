// Arbitrary bytes into the Markdown conversion; an abort when anything that
// must hold for every input does not: the conversion gives the same fragment
// twice, a non-empty fragment neither begins with a newline nor ends with
// more than one, and the work grows in proportion to the text.
//
// The last is the one a per-input time limit cannot see on small inputs: a
// scan that is quadratic costs nothing on 100 bytes. So some inputs (one in
// 32, chosen by a hash so that a reproducer behaves the same) are also
// blown up by repetition to about 1 KB and about 64 KB, and the growth of
// the processor time is compared with the growth of input and output. Repetition is
// what turns a small seed into the texts that hurt: "[" into 100,000
// unclosed brackets, "> " into deep quotes, "[" and "]" into deep nesting.
// The blown-up texts are converted on threads with a small stack, so that
// recursion that the input deepens shows up as a stack overflow long before
// it would on the main stack. Some inputs (another one in 1024 by the hash:
// each such check costs a second under the sanitizers) are also repeated
// to 512 KB, with or without a plain paragraph between the copies, and
// converted on one thread and on two, which must give
// the same fragment: the copies' blocks run across the places where the
// parallel parse cuts the text, and hand their state on across the parts.
// TESSEL_FUZZ_SCALING=every makes both checks on every input (to confirm a
// finding), =never neither; TESSEL_FUZZ_FIGURES=1 prints each comparison;
// TESSEL_FUZZ_GROWTH=8 tolerates more excess than the default 5.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include <pthread.h>
#include <unistd.h>

#include "markdown/markdown.h"

namespace {

enum class Scaling { sampled, every, never };
Scaling scaling = Scaling::sampled;  // TESSEL_FUZZ_SCALING=every or never
bool showFigures = false;            // TESSEL_FUZZ_FIGURES=1 prints every comparison

constexpr size_t smallSize = 1024;
constexpr size_t bigSize = 64 * 1024;
constexpr size_t largestScaledInput = 256;
// Linear work may still grow a little faster than the text (caches); a
// quadratic scan grows by the size ratio more, 64 here, and even one that is
// quadratic in a part of the text only soon passes five. Under the
// sanitizers linear work has been seen to exceed by three.
double worstGrowth = 5.0;  // TESSEL_FUZZ_GROWTH sets another
constexpr double noticeableSeconds = 0.005;
constexpr size_t smallStack = 1024 * 1024;
constexpr size_t threadedSize = 512 * 1024;  // two threads' worth (markdown/limits.h)
constexpr size_t largestThreadedInput = 4096;

void say(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(2, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string shown(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes.substr(0, 300)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (bytes.size() > 300) out += "...";
  return out;
}

[[noreturn]] void fail(std::string_view what, std::string_view input, std::string_view html) {
  say("markdown_fuzz: ");
  say(what);
  say("\n  input: ");
  say(shown(input));
  say("\n  fragment: ");
  say(shown(html));
  say("\n");
  std::abort();
}

void checkFragment(std::string_view input, const std::string& html) {
  if (html.empty()) return;
  if (html.front() == '\n') fail("the fragment begins with a newline", input, html);
  if (html.back() != '\n') fail("the fragment does not end with a newline", input, html);
  if (html.size() >= 2 && html[html.size() - 2] == '\n')
    fail("the fragment ends with more than one newline", input, html);
}

uint64_t hashOf(std::string_view bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Timed {
  const std::string* text = nullptr;
  size_t outputSize = 0;
  double seconds = 0;
};

void* convertTimed(void* arg) {
  Timed* job = static_cast<Timed*>(arg);
  double start = threadSeconds();
  std::string html = markdownToHtml(*job->text);
  job->seconds = threadSeconds() - start;
  job->outputSize = html.size();
  return nullptr;
}

// Converts text on a fresh thread with a small stack; the processor time of
// that thread alone, so other load on the machine hardly matters.
Timed convertOnSmallStack(const std::string& text) {
  Timed job;
  job.text = &text;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, smallStack);
  pthread_t thread;
  if (pthread_create(&thread, &attr, convertTimed, &job) != 0) {
    pthread_attr_destroy(&attr);
    convertTimed(&job);
    return job;
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return job;
}

// The seed's pieces repeated until the text reaches about size bytes. Shape
// 0: the whole seed again and again; 1: its first part repeated, then its
// second part as often (opening and closing runs); 2: the first part
// repeated, then the rest once.
std::string blownUp(std::string_view seed, unsigned shape, size_t cut, size_t size) {
  std::string_view head = shape == 0 ? seed : seed.substr(0, cut);
  std::string_view tail = shape == 0 ? std::string_view() : seed.substr(cut);
  size_t unit = shape == 1 ? seed.size() : head.size();
  size_t times = unit == 0 ? 0 : (size + unit - 1) / unit;
  std::string text;
  text.reserve(times * seed.size() + tail.size());
  for (size_t i = 0; i < times; ++i) text += head;
  if (shape == 1) {
    for (size_t i = 0; i < times; ++i) text += tail;
  } else {
    text += tail;
  }
  return text;
}

// Linear work, a per byte of input plus b per byte of output, grows from
// the small text to the big one by at most the larger of the two size
// ratios, whatever a and b are; a quadratic scan grows by the square.
double allowedGrowth(const std::string& small, const Timed& smallRun, const std::string& big, const Timed& bigRun) {
  double input = static_cast<double>(big.size()) / static_cast<double>(small.size());
  double output = static_cast<double>(bigRun.outputSize + 1) / static_cast<double>(smallRun.outputSize + 1);
  return input > output ? input : output;
}

void checkShape(std::string_view seed, unsigned shape, size_t cut) {
  std::string small = blownUp(seed, shape, cut, smallSize);
  std::string big = blownUp(seed, shape, cut, bigSize);
  Timed bigRun = convertOnSmallStack(big);
  if (bigRun.seconds < noticeableSeconds) return;
  Timed smallRun = convertOnSmallStack(small);
  double allowed = allowedGrowth(small, smallRun, big, bigRun);
  double smallSeconds = smallRun.seconds;
  double bigSeconds = bigRun.seconds;
  // A slow run may be the machine's doing: measure again before judging,
  // the small text at its slowest and the big one at its fastest.
  for (int attempt = 0; attempt < 3 && bigSeconds > worstGrowth * allowed * smallSeconds; ++attempt) {
    smallSeconds = std::max(smallSeconds, convertOnSmallStack(small).seconds);
    bigSeconds = std::min(bigSeconds, convertOnSmallStack(big).seconds);
  }
  double growth = bigSeconds / std::max(smallSeconds, 1e-7);
  if (showFigures)
    std::fprintf(stderr,
                 "markdown_fuzz: shape %u, cut %zu: %zu to %zu bytes in, %zu to %zu out, time x%.1f (linear: x%.1f)\n",
                 shape, cut, small.size(), big.size(), smallRun.outputSize, bigRun.outputSize, growth, allowed);
  if (growth > worstGrowth * allowed) {
    char figures[240];
    std::snprintf(figures, sizeof figures,
                  "work grows faster than the text: from %zu to %zu bytes in (%zu to %zu out) the time grows "
                  "x%.1f where linear work allows x%.1f (shape %u, cut %zu)",
                  small.size(), big.size(), smallRun.outputSize, bigRun.outputSize, growth, allowed, shape, cut);
    fail(figures, seed, {});
  }
}

// The whole seed repeated, and one of the two cut shapes at a cut chosen by
// the hash.
void checkScaling(std::string_view seed, uint64_t hash) {
  if (seed.empty() || seed.size() > largestScaledInput) return;
  if (scaling == Scaling::never) return;
  if (scaling == Scaling::sampled && (hash & 31) != 0) return;
  checkShape(seed, 0, 0);
  if (seed.size() < 2) return;
  unsigned shape = 1 + static_cast<unsigned>((hash >> 5) & 1);
  size_t cut = 1 + static_cast<size_t>((hash >> 6) % (seed.size() - 1));
  checkShape(seed, shape, cut);
}

// The seed repeated to a text that is converted on several threads, and the
// fragments of one and of two threads compared.
void checkThreads(std::string_view seed, uint64_t hash) {
  if (seed.empty() || seed.size() > largestThreadedInput || scaling == Scaling::never) return;
  if (scaling == Scaling::sampled && ((hash >> 16) & 1023) != 0) return;
  const std::string_view between = (hash >> 22) & 1 ? std::string_view("\n\nWord\n\n") : std::string_view();
  std::string text;
  text.reserve(threadedSize + seed.size() + between.size());
  while (text.size() < threadedSize) {
    text += seed;
    text += between;
  }
  MarkdownOptions two;
  two.threads = 2;
  const std::string one = markdownToHtml(text);
  const std::string many = markdownToHtml(text, two);
  if (many != one) {
    size_t at = 0;
    while (at < one.size() && at < many.size() && one[at] == many[at]) ++at;
    const size_t from = at > 100 ? at - 100 : 0;
    fail("two threads gave another fragment than one", seed,
         one.substr(from, 200) + "\n--- two threads:\n" + many.substr(from, 200));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* s = std::getenv("TESSEL_FUZZ_SCALING")) {
    if (std::strcmp(s, "every") == 0) scaling = Scaling::every;
    if (std::strcmp(s, "never") == 0) scaling = Scaling::never;
  }
  showFigures = std::getenv("TESSEL_FUZZ_FIGURES") != nullptr;
  if (const char* g = std::getenv("TESSEL_FUZZ_GROWTH")) {
    double growth = std::atof(g);
    if (growth >= 1) worstGrowth = growth;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A view of exactly the fuzzer's buffer: a read past its end is reported.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string html = markdownToHtml(input);
  checkFragment(input, html);
  std::string again = markdownToHtml(std::string(input));
  if (again != html) fail("the same input gave two different fragments", input, html + "\n--- then:\n" + again);
  const uint64_t hash = hashOf(input);
  checkScaling(input, hash);
  checkThreads(input, hash);
  return 0;
}
