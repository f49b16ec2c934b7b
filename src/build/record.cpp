// The build record's text, both ways. Parsing is strict and all or nothing:
// a record that cannot be read exactly as it was written is no record, and
// the build that finds it builds everything, as a wrong skip would publish
// stale pages without a word.
#include "build/record.h"

#include <charconv>

namespace {

bool needsEscape(unsigned char c) { return c <= 0x20 || c == '%' || c == 0x7f; }

// A record holds tens of thousands of paths, nearly all without a byte to
// escape: the bytes between two escapes go in with one append.
void appendPath(std::string& out, std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  size_t plain = 0;  // the start of the bytes not appended yet
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (!needsEscape(c)) continue;
    out.append(path.data() + plain, i - plain);
    const char escaped[3] = {'%', hex[c >> 4], hex[c & 15]};
    out.append(escaped, 3);
    plain = i + 1;
  }
  out.append(path.data() + plain, path.size() - plain);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path as written, decoded; nothing when it is not written as a record
// writes it, or when it holds a NUL (written "%00"), which the system would
// take for the end of the path: "a%00b" would name the file "a".
std::optional<std::string> readPath(std::string_view field) {
  if (field.empty()) return std::nullopt;
  std::string path;
  path.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(field[i]);
    if (c != '%') {
      if (needsEscape(c)) return std::nullopt;  // a byte a record never writes as it is
      path += static_cast<char>(c);
      continue;
    }
    if (i + 2 >= field.size()) return std::nullopt;
    int high = hexValue(field[i + 1]);
    int low = hexValue(field[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return path;
}

template <typename T>
bool readNumber(std::string_view field, T& value, int base = 10) {
  if (field.empty()) return false;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value, base);
  return error == std::errc() && end == field.data() + field.size();
}

// A line's fields; a line with more than any line of the format holds
// comes back with too many to be read as anything.
struct Fields {
  std::string_view items[7];
  size_t count = 0;
  size_t size() const { return count; }
  std::string_view operator[](size_t i) const { return items[i]; }
};

Fields splitFields(std::string_view line) {
  Fields fields;
  size_t start = 0;
  for (;;) {
    size_t blank = line.find(' ', start);
    fields.items[fields.count++] = line.substr(start, blank == std::string_view::npos ? blank : blank - start);
    if (blank == std::string_view::npos || fields.count == 7) return fields;
    start = blank + 1;
  }
}

// "SIZE MTIME" or "absent", from fields[first] on; false when malformed.
bool readStamp(const Fields& fields, size_t first, RecordStamp& stamp, size_t& used) {
  if (fields.size() > first && fields[first] == "absent") {
    stamp = RecordStamp{};
    used = 1;
    return true;
  }
  if (fields.size() < first + 2) return false;
  stamp.present = true;
  used = 2;
  return readNumber(fields[first], stamp.size) && readNumber(fields[first + 1], stamp.mtimeNs);
}

void appendStamp(std::string& out, const RecordStamp& stamp) {
  if (!stamp.present) {
    out += "absent";
    return;
  }
  // Written where they go, without a string of their own each.
  char digits[48];
  char* end = std::to_chars(digits, digits + 24, stamp.size).ptr;
  *end++ = ' ';
  end = std::to_chars(end, digits + sizeof digits, stamp.mtimeNs).ptr;
  out.append(digits, end);
}

// Whether a path relative to DIR stays inside it: not empty, not absolute,
// no empty, "." or ".." component. A hidden name is an output like any
// other once .tesselignore takes it back (.htaccess, .well-known/).
bool isSafeOutputPath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view component = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// A source as the walk names it: "./", then a path that stays in the tree.
bool isWalkPath(std::string_view path) { return path.substr(0, 2) == "./" && isSafeOutputPath(path.substr(2)); }

// "wrote PATH SIZE MTIME" or "made PATH", after the end: what a build that
// did not finish had put in DIR.
bool readJournalLine(std::string_view line, BuildRecord& record) {
  Fields fields = splitFields(line);
  std::optional<std::string> path = fields.size() >= 2 ? readPath(fields[1]) : std::nullopt;
  if (!path || !isSafeOutputPath(*path)) return false;
  if (fields[0] == "made" && fields.size() == 2) {
    record.made.push_back(std::move(*path));
    return true;
  }
  RecordStamp stamp;
  size_t used = 0;
  if (fields[0] != "wrote" || fields.size() != 4 || !readStamp(fields, 2, stamp, used) || !stamp.present) return false;
  record.written.emplace_back(std::move(*path), stamp);
  return true;
}

}  // namespace

std::string journalLine(std::string_view word, std::string_view path, const RecordStamp* stamp) {
  std::string line(word);
  line += ' ';
  appendPath(line, path);
  if (stamp != nullptr) {
    line += ' ';
    appendStamp(line, *stamp);
  }
  line += '\n';
  return line;
}

std::optional<BuildRecord> parseRecord(std::string_view text) {
  BuildRecord record;
  size_t lines = 0;
  bool ended = false;
  RecordOutput* current = nullptr;  // the output that "input" lines belong to
  size_t start = 0;
  while (start < text.size()) {
    size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) {
      // A journal line cut short by a kill: what it announced was never put
      // in place, as the line is written first.
      if (ended) break;
      return std::nullopt;  // cut short
    }
    std::string_view line = text.substr(start, newline - start);
    start = newline + 1;
    if (ended) {
      if (!readJournalLine(line, record)) return std::nullopt;
      continue;
    }
    if (lines++ == 0) {
      if (line != recordHeader) return std::nullopt;
      continue;
    }
    Fields fields = splitFields(line);
    std::string_view word = fields[0];
    size_t used = 0;
    if (word == "end") {
      size_t count = 0;
      if (fields.size() != 2 || !readNumber(fields[1], count) || count != lines - 1) return std::nullopt;
      ended = true;
    } else if (word == "folder") {
      std::optional<std::string> path = fields.size() == 2 ? readPath(fields[1]) : std::nullopt;
      if (!path || !isSafeOutputPath(*path)) return std::nullopt;
      record.folders.insert(std::move(*path));
      current = nullptr;
    } else if (word == "page" || word == "copy") {
      std::optional<std::string> path = fields.size() == 5 ? readPath(fields[1]) : std::nullopt;
      if (!path || !isSafeOutputPath(*path)) return std::nullopt;
      // Written in order, each output sorts after the one before: placed
      // at the end without a search. Out of order means edited: not used.
      if (!record.outputs.empty() && !(record.outputs.rbegin()->first < *path)) return std::nullopt;
      RecordOutput output;
      output.inputs.reserve(4);  // a page, a header, its text, a footer
      output.kind = word == "page" ? OutputKind::page : OutputKind::copy;
      if (!readStamp(fields, 2, output.stamp, used) || used != 2 || !output.stamp.present ||
          !readNumber(fields[4], output.permissions, 8) || output.permissions > 07777)
        return std::nullopt;
      current = &record.outputs.emplace_hint(record.outputs.end(), std::move(*path), std::move(output))->second;
    } else if (word.empty() && fields.size() >= 3 && fields[1] == "input") {
      if (current == nullptr) return std::nullopt;
      RecordInput input;
      std::optional<std::string> path = readPath(fields[2]);
      if (!path || !readStamp(fields, 3, input.stamp, used) || fields.size() != 3 + used) return std::nullopt;
      // The first input of an output is its source as the walk names it;
      // the others are includes as their directives name them, which may
      // lie anywhere.
      if (current->inputs.empty() && !isWalkPath(*path)) return std::nullopt;
      input.path = std::move(*path);
      current->inputs.push_back(std::move(input));
    } else if (word == "plain") {
      std::optional<std::string> path = fields.size() == 4 ? readPath(fields[1]) : std::nullopt;
      RecordStamp stamp;
      if (!path || !isWalkPath(*path) || !readStamp(fields, 2, stamp, used) || !stamp.present) return std::nullopt;
      record.plainPages[std::move(*path)] = stamp;
      current = nullptr;
    } else {
      return std::nullopt;
    }
  }
  if (!ended) return std::nullopt;
  for (const auto& [path, output] : record.outputs)
    if (output.inputs.empty()) return std::nullopt;  // an output made from nothing
  return record;
}

std::string formatRecord(const BuildRecord& record) {
  std::string out;
  // About 60 bytes a line (see recordfile.h): one reservation, not the
  // doublings of a text of megabytes.
  size_t inputs = 0;
  for (const auto& [path, output] : record.outputs) inputs += output.inputs.size();
  out.reserve(64 * (1 + record.folders.size() + record.outputs.size() + inputs + record.plainPages.size()));
  size_t lines = 1;
  out += recordHeader;
  out += '\n';
  for (const std::string& folder : record.folders) {
    out += "folder ";
    appendPath(out, folder);
    out += '\n';
    ++lines;
  }
  char permissions[8];
  for (const auto& [path, output] : record.outputs) {
    out += output.kind == OutputKind::page ? "page " : "copy ";
    appendPath(out, path);
    out += ' ';
    appendStamp(out, output.stamp);
    auto [end, error] = std::to_chars(permissions, permissions + sizeof permissions, output.permissions, 8);
    (void)error;
    out += ' ';
    out.append(permissions, end);
    out += '\n';
    ++lines;
    for (const RecordInput& input : output.inputs) {
      out += " input ";
      appendPath(out, input.path);
      out += ' ';
      appendStamp(out, input.stamp);
      out += '\n';
      ++lines;
    }
  }
  for (const auto& [path, stamp] : record.plainPages) {
    out += "plain ";
    appendPath(out, path);
    out += ' ';
    appendStamp(out, stamp);
    out += '\n';
    ++lines;
  }
  out += "end ";
  out += std::to_string(lines);
  out += '\n';
  return out;
}
