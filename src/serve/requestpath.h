// From the path of a request to the name of a file below the served folder,
// or a refusal. The path is percent-decoded once, then judged as names: a
// decoded NUL or backslash, a "." or ".." step, or a malformed escape is
// refused outright; a hidden name (one that starts with ".") is refused
// unless the publishing rule the caller gives takes it back; the server's
// own names and the ones the caller never publishes are refused always. A
// refused request is answered "not found" before any file is touched, and
// the same judgement is applied again to where the file really is once
// opened, so a link cannot lead around it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The first step of every path that belongs to the server itself
// ("/.tessel/events"); nothing below it is ever read from the folder.
inline constexpr std::string_view reservedStep = ".tessel";

struct ServeRules {
  // Whether a relative path holding a hidden name is published: the site's
  // rule taking it back ("!.well-known/"). Unset: no hidden name is.
  std::function<bool(std::string_view relative)> hiddenPublished;
  // Relative paths that are never served, nor anything below them (the
  // build's record).
  std::vector<std::string> neverServed;
};

struct RequestTarget {
  std::string relative;        // "blog/post.html"; "" for the folder itself
  bool trailingSlash = false;  // the request named a folder ("/blog/")
};

// The decoded, checked name of what rawPath (the request's path, without
// its query, still percent-encoded) asks for; nothing when it is refused
// for its form alone.
std::optional<RequestTarget> parseRequestPath(std::string_view rawPath);

// Whether relative (steps joined by "/", none empty) may be served by these
// rules.
bool mayServe(std::string_view relative, const ServeRules& rules);
