// Make rules from a run's page records. The escaping follows what GNU make
// takes apart when it reads a rule: words end at unescaped blanks, a "#"
// starts a comment, a ":" ends the targets, "$" starts a variable; a
// backslash only escapes the character after it, so a run of backslashes in
// front of such a character (or at the end of a name, where the next
// character is the blank or colon of the rule) is doubled to stay literal.
#include "modes/deps.h"

#include <unordered_set>

#include <sys/stat.h>

#include "io/files.h"
#include "io/replace.h"
#include "site/report.h"

std::string makeEscaped(std::string_view path) {
  if (path.substr(0, 2) == "./" && path.size() > 2) path.remove_prefix(2);
  std::string out;
  out.reserve(path.size() + 8);
  size_t backslashes = 0;  // the run of backslashes just copied
  auto special = [](char c) { return c == ' ' || c == '\t' || c == '#' || c == ':'; };
  for (char c : path) {
    if (c == '\\') {
      ++backslashes;
      out += c;
      continue;
    }
    if (special(c)) {
      out.append(backslashes, '\\');
      out += '\\';
    }
    backslashes = 0;
    if (c == '$') out += '$';
    out += c;
  }
  out.append(backslashes, '\\');
  return out;
}

std::string dependencyRules(const RunReport& report) {
  std::string rules;
  std::vector<const std::string*> includes;
  std::unordered_set<std::string_view> seen;
  for (const PageRecord& record : report.pages) {
    if (record.failed) continue;
    rules += makeEscaped(record.output);
    rules += ':';
    rules += ' ';
    rules += makeEscaped(record.page);
    for (const std::string& include : record.includes) {
      rules += ' ';
      rules += makeEscaped(include);
      if (seen.insert(include).second) includes.push_back(&include);
    }
    rules += '\n';
  }
  for (const std::string* include : includes) {
    rules += '\n';
    rules += makeEscaped(*include);
    rules += ":\n";
  }
  return rules;
}

namespace {

// Why the file opened as the dependency file must not be overwritten: it is
// a page of the run, a file a page includes, or a copy the run wrote, under
// another name or its own; or nothing.
std::optional<Error> refusal(const std::string& path, const FileStamp& target, const RunReport& report) {
  auto isTarget = [&target](const std::string& other) {
    struct stat info {};
    return stat(other.c_str(), &info) == 0 && stampOf(info).identity() == target.identity();
  };
  auto refused = [&path](const std::string& what) {
    Error e;
    e.text = "dependency file " + path + " is " + what + "; refusing to overwrite it";
    return e;
  };
  std::unordered_set<std::string_view> looked;  // an include most pages share is looked up once
  for (const PageRecord& record : report.pages) {
    if (isTarget(record.page)) return refused("the page " + record.page);
    for (const std::string& include : record.includes)
      if (looked.insert(include).second && isTarget(include))
        return refused("the file " + include + " that " + record.page + " includes");
    if (!record.failed && isTarget(record.output)) return refused("the copy " + record.output + " of " + record.page);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> writeDependencyFile(const std::string& path, const RunReport& report) {
  std::string rules = dependencyRules(report);
  return writeFileWith(path, fillWith(rules),
                       [&](const FileStamp& target) { return refusal(path, target, report); });
}
