// Expansion of one page: split into lines, take each directive apart once,
// read every include, then join lines and included texts, each followed by
// a line feed. The join keeps the elements as views until the end and
// converts a Markdown include straight onto the end of the text joined so
// far, as copying a large fragment afterwards would cost about as much as
// writing it.
#include "expand/page.h"

#include <algorithm>
#include <cerrno>
#include <unordered_set>
#include <new>

#include <sys/stat.h>

#include "console/console.h"
#include "markdown/markdown.h"

namespace {

// The likely slip in a directive whose file could not be read, in a few
// words, or nothing.
std::string includeHint(const Error& e, std::string_view candidate, const Directive& d) {
  const std::string& includefile = d.includefile;
  // A file found beside the candidate is the strongest sign of what was meant.
  if (e.errnum == ENOENT && !includefile.empty() && includefile.front() != '/') {
    size_t slash = candidate.rfind('/');
    if (slash != std::string_view::npos) {
      std::string folder(candidate.substr(0, slash));
      if (folder != ".") {
        std::string beside = folder + "/" + includefile;
        struct stat info {};
        if (stat(beside.c_str(), &info) == 0) {
          std::string_view suggestion = beside;
          if (suggestion.substr(0, 2) == "./") suggestion.remove_prefix(2);
          return "paths are relative to the folder tessel runs in; did you mean " +
                 escapeControlBytes(suggestion) + "?";
        }
      }
    }
  }
  if (d.line.find(includeMarker, d.line.find(includeMarker) + 1) != std::string_view::npos)
    return "the include path runs into a second directive on the same line; "
           "put each directive on a line of its own";
  if (!includefile.empty() && includefile.back() == '\r')
    return "the include path ends with a carriage return (CR LF line ends); "
           "save the file with LF line ends";
  size_t braces = d.piece.rfind(closingBraces);
  if (braces != std::string_view::npos && braces + closingBraces.size() < d.piece.size()) {
    if (d.piece.substr(braces).find(markdownOption) != std::string_view::npos)
      return "--md-to-html stands after the closing braces and became part of the include path; "
             "write it before \" @\"";
    return "the text after the closing braces became part of the include path";
  }
  if (!includefile.empty() && includefile.back() == '}')
    return "the include path ends with a brace; close a directive with exactly two braces";
  if (!includefile.empty() && (includefile.front() == ' ' || includefile.back() == ' '))
    return "the include path begins or ends with a blank, which is part of the path";
  if (d.cutShort) return "the include path ends at a second \" @\" on the line";
  return {};
}

}  // namespace

IncludeFailure directiveWithoutPath(std::string_view candidate, const Directive& d) {
  IncludeFailure failure;
  failure.lineNumber = d.lineNumber;
  Error& e = failure.error;
  e.text = "include directive without a path: ";
  if (!candidate.empty()) {
    e.text += candidate;
    e.text += ' ';
  }
  e.text += "line " + std::to_string(d.lineNumber);
  failure.hint = "a directive names its file after \" @\", as in {{tessel @header.html}}";
  e.details = directiveLocation(candidate, d) + "hint: " + failure.hint + "\n";
  return failure;
}

IncludeFailure unreadableInclude(std::string_view candidate, const Directive& d, Error e) {
  IncludeFailure failure;
  failure.lineNumber = d.lineNumber;
  failure.readFailed = true;
  failure.path = d.includefile;
  failure.hint = includeHint(e, candidate, d);
  e.details = directiveLocation(candidate, d);
  if (!failure.hint.empty()) e.details += "hint: " + failure.hint + "\n";
  failure.error = std::move(e);
  return failure;
}

std::vector<IncludeFailure> readPage(std::string_view file, std::string_view candidate, Page& page, bool allFailures,
                                     const IncludeReader& reader) {
  std::vector<IncludeFailure> failures;
  page.lines = getLines(file);
  for (size_t i = 0; i < page.lines.size(); ++i) {
    std::optional<Directive> d = parseDirective(page.lines[i], i + 1);
    if (!d) continue;
    if (!d->hasPath) {
      failures.push_back(directiveWithoutPath(candidate, *d));
      if (!allFailures) return failures;
      continue;
    }
    ReadOutcome outcome = reader ? reader(d->includefile, d->markdown) : readFileOutcome(d->includefile);
    if (outcome.error) {
      failures.push_back(unreadableInclude(candidate, *d, std::move(*outcome.error)));
      if (!allFailures) return failures;
      continue;
    }
    page.directives.push_back(std::move(*d));
    page.includes.push_back(std::move(outcome));
  }
  return failures;
}

IncludeReader mappingMarkdown(const std::string& copy) {
  return [copy](const std::string& path, bool markdown) {
    return markdown ? mapFileOutcome(path, copy) : readFileOutcome(path);
  };
}

std::optional<IncludeFailure> cutShortInclude(std::string_view candidate, const Page& page) {
  for (size_t i = 0; i < page.includes.size(); ++i)
    if (std::optional<Error> cut = cutShortError(page.includes[i], page.directives[i].includefile))
      return unreadableInclude(candidate, page.directives[i], std::move(*cut));
  return std::nullopt;
}

std::optional<Error> writeCopy(const Page& page, const ByteSink& sink, const MarkdownOptions& markdown) {
  // Not reserved: most pages are far smaller than the buffer, and a
  // reservation of its size for each of thousands of pages would be mapped
  // and unmapped each time.
  std::string buffer;
  auto flush = [&] {
    if (buffer.empty()) return;
    sink(buffer);
    buffer.clear();
  };
  // Each element followed by one line feed, as concatStringsWithJumps joins
  // them; one that would not fit the buffer goes to the sink as it stands.
  auto put = [&](std::string_view element) {
    if (buffer.size() + element.size() >= copyBufferSize) {
      flush();
      if (element.size() >= copyBufferSize) {
        sink(element);
        element = {};
      }
    }
    buffer += element;
    buffer += '\n';
  };
  size_t next = 0;  // the next directive, in line order
  for (size_t i = 0; i < page.lines.size(); ++i) {
    if (next == page.directives.size() || page.directives[next].lineNumber != i + 1) {
      put(page.lines[i]);
      continue;
    }
    const ReadOutcome& include = page.includes[next];
    const std::string_view content = include.bytes();
    const Directive& directive = page.directives[next++];
    if (directive.markdown) {
      try {
        // The converter's large reservations go on huge pages where the
        // kernel allows: fewer page faults on a large document.
        MarkdownOptions options = markdown;
        options.adviseLarge = adviseHugePages;
        streamMarkdownAsHtml(content, buffer, copyBufferSize, sink, options);  // htmlcontent, through the buffer
      } catch (const std::bad_alloc&) {
        // The buffer is given back first, so that the fatal line can still
        // be made.
        std::string().swap(buffer);
        return fileError("convert", directive.includefile, ENOMEM);
      }
      // What was made of a mapped file that lost bytes on the way is not
      // the file's: the copy stops here, as a failed read would have.
      if (std::optional<Error> cut = cutShortError(include, directive.includefile)) return cut;
      buffer += '\n';
      if (buffer.size() >= copyBufferSize) flush();
      continue;
    }
    put(content);
  }
  flush();
  return std::nullopt;
}

std::string assembleCopyWithOrigins(const Page& page, std::vector<CopySpan>& spans) {
  std::string copy;
  size_t line = 1;
  size_t next = 0;
  for (size_t i = 0; i < page.lines.size(); ++i) {
    if (next == page.directives.size() || page.directives[next].lineNumber != i + 1) {
      copy += page.lines[i];
      copy += '\n';
      if (!spans.empty() && spans.back().directive == ownLines &&
          spans.back().sourceLine + spans.back().lineCount == i + 1)
        ++spans.back().lineCount;
      else
        spans.push_back({line, 1, ownLines, i + 1});
      ++line;
      continue;
    }
    const std::string_view content = page.includes[next].bytes();
    size_t start = copy.size();
    if (page.directives[next].markdown) appendMarkdownAsHtml(content, copy);
    else copy += content;
    copy += '\n';
    size_t count = static_cast<size_t>(std::count(copy.begin() + static_cast<std::ptrdiff_t>(start), copy.end(), '\n'));
    if (next < page.partSpans.size() && !page.partSpans[next].empty()) {
      size_t at = line;
      for (const PartSpan& part : page.partSpans[next]) {
        spans.push_back({at, part.lineCount, next, part.firstLine, &part});
        at += part.lineCount;
      }
    } else {
      spans.push_back({line, count, next, 1});
    }
    ++next;
    line += count;
  }
  return copy;
}

std::string assembleCopy(const Page& page) {
  std::string expanded;
  std::optional<Error> unmade = writeCopy(page, [&](std::string_view bytes) { expanded += bytes; });
  if (unmade) {
    std::string().swap(expanded);
    panic(*unmade);
  }
  return expanded;
}

void printUnreadLine(const IncludeFailure& failure) {
  if (failure.readFailed) printPathLine(Colour::red, failure.path);
}

std::vector<std::string> includePaths(const Page& page, const std::vector<IncludeFailure>& failures) {
  std::vector<std::string> paths;
  std::unordered_set<std::string_view> seen;  // a set, so that a page of many directives stays linear
  auto note = [&](const std::string& path) {
    if (seen.insert(path).second) paths.push_back(path);
  };
  for (const Directive& d : page.directives) note(d.includefile);
  for (const IncludeFailure& failure : failures)
    if (failure.readFailed) note(failure.path);
  return paths;
}
