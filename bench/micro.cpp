// Micro-benchmarks of the converter's phases, each reported in MB/s of the
// bytes that phase reads: block parse, the inline parse of each leaf with
// the writing of its elements, writer, smart punctuation, text and URL
// escaping, and the whole conversion for scale, on 1, 2, 4 and 8 threads.
// The input is one Markdown file named on the command line (after Google
// Benchmark's own flags), or a built-in sample repeated to 1 MB. Each phase
// is fed what the phase before it produced, prepared once outside the timed
// loop, so a figure measures that phase alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "markdown/blocks.h"
#include "markdown/inlines.h"
#include "markdown/markdown.h"
#include "markdown/smart.h"
#include "markdown/writer.h"

namespace {

constexpr std::string_view sampleSection = R"md(## Setting up the *build* {#setup}

Run `cmake --preset default` first -- it takes a minute... The "preset" picks
a **Release** build; see [the guide](https://example.org/guide.html "Guide")
or [the FAQ][faq], and http://example.com/notes_(draft) for the rest.
It's ~~slow~~ fast enough: 1/2 of the time goes to <span class="x">tests</span>.

* one item with _emphasis_ and &copy; 2026
* two items with [a link][] and ![an image](img/a.png)
    1. nested, with <https://example.net/x> and <me@example.org>
* three --- the last

> A quote with 'single quotes' and a lazy
continuation line.

Term
: Its definition, with `code < span` and \*escapes\*.

| left | centre | right |
|:-----|:------:|------:|
| a    | `b \| c` | 3/4 |
| **d** | e      | [f](/f) |

```ini
key = "value" & <more>
```

[faq]: https://example.org/faq "Questions"
[a link]: </local page.html>

)md";

std::string readInput(const char* path) {
  std::string text;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::perror(path);
    return text;
  }
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, got);
  std::fclose(f);
  return text;
}

std::string builtInSample() {
  std::string text;
  while (text.size() < (1u << 20)) text += sampleSection;
  return text;
}

// What the later phases need, produced once by the earlier ones.
struct Prepared {
  std::string text;
  LinkTable refs;
  // The parse's conversion: the tree's and the definitions' views point
  // into its kept texts too, so it lives as long as they do.
  std::unique_ptr<Conversion> parsed;
  BlockTree doc;                       // the block tree (views into text)
  std::vector<std::string> leafTexts;  // paragraph, heading and cell texts
  std::vector<std::string> urls;       // definitions' destinations
  size_t outputBytes = 0;
};

Prepared prepare(std::string text) {
  Prepared p;
  p.text = std::move(text);
  p.parsed = std::make_unique<Conversion>();
  Conversion& c = *p.parsed;
  p.doc = parseBlocks(p.text, c);
  // The tree's array is in document order, so the leaves come in the order
  // the writer meets them.
  for (const Block& b : p.doc.blocks)
    if (b.kind == BlockKind::Paragraph || b.kind == BlockKind::Heading || b.kind == BlockKind::TableCell)
      p.leafTexts.emplace_back(b.text);
  p.refs = c.refs;
  for (const LinkTable::Entry& entry : p.refs.entries) p.urls.emplace_back(entry.ref.dest);
  if (p.urls.empty()) {
    // A converter that finds no links yet still gets realistic URLs to escape.
    for (int i = 0; i < 1000; ++i)
      p.urls.push_back("https://example.org/docs/page" + std::to_string(i) + ".html?q=a&amp;b=" +
                       std::to_string(i * 7) + "#s&#x31;");
  }
  Conversion w;
  w.refs = p.refs;
  writeDocument(p.doc, w);
  p.outputBytes = w.out.size();
  return p;
}

size_t totalSize(const std::vector<std::string>& texts) {
  size_t n = 0;
  for (const std::string& t : texts) n += t.size();
  return n;
}

void registerAll(const Prepared& p) {
  // The whole conversion on 1, 2, 4 and 8 threads (the argument), timed
  // by the wall clock, as the threads' CPU time would hide the gain.
  benchmark::RegisterBenchmark("convert/markdownToHtml/threads", [&p](benchmark::State& state) {
    MarkdownOptions options;
    options.threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(markdownToHtml(p.text, options));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.text.size()));
  })->RangeMultiplier(2)->Range(1, 8)->UseRealTime();
  benchmark::RegisterBenchmark("blocks/parseBlocks", [&p](benchmark::State& state) {
    for (auto _ : state) {
      Conversion c;
      BlockTree doc = parseBlocks(p.text, c);
      benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.text.size()));
  });
  // Each leaf as the writer converts it: the inline parse, each element
  // written as soon as it is complete.
  benchmark::RegisterBenchmark("inlines/parseAndWriteInlines", [&p](benchmark::State& state) {
    Conversion c;
    c.refs = p.refs;
    c.out.reserve(p.outputBytes);
    for (auto _ : state) {
      c.out.clear();
      for (const std::string& t : p.leafTexts) parseAndWriteInlines(t, c);
      benchmark::DoNotOptimize(c.out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalSize(p.leafTexts)));
  });
  // The writer runs the inline parse on each leaf as it reaches it, so this
  // figure holds both.
  benchmark::RegisterBenchmark("writer/writeDocument", [&p](benchmark::State& state) {
    for (auto _ : state) {
      Conversion c;
      c.refs = p.refs;
      c.out.reserve(p.outputBytes);
      writeDocument(p.doc, c);
      benchmark::DoNotOptimize(c.out.data());
    }
    // Measured in bytes written: the writer's work follows its output.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.outputBytes));
  });
  // The pass over whole leaf texts taken as runs: more triggers per byte
  // than the runs between a leaf's constructs, so a lower bound.
  benchmark::RegisterBenchmark("smart/smartEscape", [&p](benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
      SmartState s;
      out.clear();
      for (const std::string& run : p.leafTexts) smartEscape(run, s, out);
      benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalSize(p.leafTexts)));
  });
  benchmark::RegisterBenchmark("escape/escapeText", [&p](benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
      for (const std::string& t : p.leafTexts) {
        out.clear();
        escapeText(t, out);
        benchmark::DoNotOptimize(out.data());
      }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalSize(p.leafTexts)));
  });
  benchmark::RegisterBenchmark("escape/escapeUrl", [&p](benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
      for (const std::string& u : p.urls) {
        out.clear();
        escapeUrl(u, out);
        benchmark::DoNotOptimize(out.data());
      }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalSize(p.urls)));
  });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string text = argc > 1 ? readInput(argv[1]) : builtInSample();
  if (argc > 1 && text.empty()) return 2;
  const Prepared p = prepare(std::move(text));
  std::fprintf(stderr, "input %zu bytes: %zu paragraph/heading/cell texts, %zu URLs\n", p.text.size(),
               p.leafTexts.size(), p.urls.size());
  registerAll(p);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
