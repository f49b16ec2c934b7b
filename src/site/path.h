// The paths of a site's files, in every form the console, the build and the
// watch need: as the walk names them ("./blog/post.html", what the console
// prints and the record keeps), inside the site and DIR ("blog/post.html"),
// in DIR ("public/blog/post.html"), and as a plain chain of names, which is
// how a path the walk built and a path a directive names are compared.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// A path as a plain chain of names, so that a path as the walk builds it
// ("./parts/head.html") and as a directive names it ("parts/head.html") are
// one file: "." steps and doubled slashes go, ".." stays (the name it would
// cancel may be a link). The working folder itself is ".".
std::string plainPath(std::string_view path);

// The folder part of path, before its last "/": "" when there is none, "/"
// for a name right under the root.
std::string_view folderOf(std::string_view path);

// folder, "/" and name, in one allocation.
std::string joinPath(std::string_view folder, std::string_view name);

// A page or file of the site, found by the walk.
struct SitePath {
  std::string walk;  // as the walk names it: the root, "/", the names

  // The path below the root: "blog/post.html" for "./blog/post.html".
  std::string_view rel() const;
  // The same file in folder: "public/blog/post.html".
  std::string in(std::string_view folder) const;
  std::string plain() const { return plainPath(walk); }
};

// text split at every separator, empty pieces kept: "a//b" at "/" gives
// "a", "", "b".
std::vector<std::string_view> splitAt(std::string_view text, char separator);
