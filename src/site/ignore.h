// What the build leaves out of the site: the lines of .tesselignore at the
// site root, in gitignore's syntax, after a few lines of defaults that every
// site has. In: the file's text once, then one path relative to the site
// root at a time, with whether it is a folder; out: whether a line left it
// out, took it back, or said nothing of it. The one idea: every line becomes
// a list of path segments, an unanchored line gaining a leading "**", so
// that one matcher, with "**" as the only wildcard that crosses a "/",
// answers for anchored and unanchored lines alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view ignoreFileName = ".tesselignore";

struct IgnoreLine {
  std::vector<std::string> segments;  // the pattern split at "/"; "**" a segment of its own
  bool negated = false;               // "!": takes a name back
  bool foldersOnly = false;           // a trailing "/"
};

// In file order: the last line that matches a path decides.
struct IgnoreRules {
  std::vector<IgnoreLine> lines;
};

// The lines of an ignore file: blank lines and "#" comments skipped, "\"
// escaping the next byte (also a leading "#" or "!", or a trailing blank),
// unescaped trailing blanks and a carriage return before the line feed
// dropped.
IgnoreRules parseIgnoreRules(std::string_view text);

// What every site leaves out unless its ignore file takes it back: hidden
// names, editor backups and swap files, Markdown sources.
const IgnoreRules& defaultIgnoreRules();

enum class IgnoreVerdict { unmatched, leftOut, takenBack };

// The verdict of the last line of rules that matches path (relative to the
// site root, segments separated by one "/", no "./").
IgnoreVerdict ignoreVerdict(const IgnoreRules& rules, std::string_view path, bool folder);

// The same for a path already split at its "/" (splitAt in site/path.h).
IgnoreVerdict ignoreVerdict(const IgnoreRules& rules, const std::vector<std::string_view>& segments, bool folder);

// One segment against one segment of a pattern: "*" any run of bytes, "?"
// any one byte, "[...]" a class ("!" or "^" first to negate, "a-z" ranges),
// "\" the next byte as it is. Linear in practice: a "*" is retried from the
// last one only, as a segment holds no "/" for a star to stop at.
bool segmentMatches(std::string_view pattern, std::string_view name);
