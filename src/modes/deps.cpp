// Make rules from a run's page records. The escaping follows what GNU make
// takes apart when it reads a rule: words end at unescaped blanks, a "#"
// starts a comment, a ":" ends the targets, "$" starts a variable; a
// backslash only escapes the character after it, so a run of backslashes in
// front of such a character (or at the end of a name, where the next
// character is the blank or colon of the rule) is doubled to stay literal.
#include "modes/deps.h"

#include <cerrno>
#include <ctime>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "expand/directive.h"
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

std::string buildDependencyRules(const RunReport& report, std::string_view target) {
  std::string rules = makeEscaped(target);
  rules += ':';
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const std::string& input : report.inputs) {
    std::string name = makeEscaped(input);
    if (!seen.insert(name).second) continue;
    rules += ' ';
    rules += name;
    names.push_back(std::move(name));
  }
  rules += '\n';
  for (const std::string& name : names) {
    rules += '\n';
    rules += name;
    rules += ":\n";
  }
  return rules;
}

namespace {

// Why the file opened as the dependency file must not be overwritten: it is
// a page of the run, a file a page includes, a copy the run wrote or (in a
// build) a file the build read, under another name or its own; or nothing.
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
  for (const std::string& input : report.inputs)
    if (looked.insert(input).second && isTarget(input)) return refused("the file " + input + " that the build reads");
  // The build leaves the dependency file out of the site, so a page named
  // as one is not among the pages it built: what it holds tells.
  if (report.build && S_ISREG(target.mode)) {
    ReadOutcome held = readFileOutcome(path, O_NONBLOCK);
    if (!held.error && holdsIncludeMarker(held.text)) {
      Error e;
      e.text = "dependency file " + path + " holds directives, so it is a page; refusing to overwrite it";
      return e;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> writeDependencyFile(const std::string& path, const RunReport& report) {
  std::string rules = report.build ? buildDependencyRules(report, path) : dependencyRules(report);
  if (std::optional<Error> e =
          writeFileWith(path, fillWith(rules), [&](const FileStamp& target) { return refusal(path, target, report); }))
    return e;
  if (!report.build) return std::nullopt;
  struct stat written {};
  // A device written in place keeps its own times.
  if (stat(path.c_str(), &written) != 0 || !S_ISREG(written.st_mode)) return std::nullopt;
  auto setTime = [&](struct timespec stamp) -> std::optional<Error> {
    struct timespec times[2] = {stamp, stamp};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return fileError("write", path, errno);
    return std::nullopt;
  };
  if (report.failures > 0) return setTime({1, 0});  // far back: the next make runs the build again
  // The file system's own clock, which stamps the sources too, and no
  // older than the newest of them (one dated ahead, or set by hand).
  if (std::optional<Error> e = setTime({0, UTIME_NOW})) return e;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return fileError("write", path, errno);
  if (stampOf(info).mtimeNs >= report.newestInputNs) return std::nullopt;
  return setTime({static_cast<time_t>(report.newestInputNs / 1000000000), report.newestInputNs % 1000000000});
}
