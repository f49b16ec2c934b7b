// The paths of a site's files, in every form the console and the build
// need.
#pragma once

#include <string>
#include <string_view>

// A path as a plain chain of names, so that a path as the walk builds it
// ("./parts/head.html") and as a directive names it ("parts/head.html") are
// one file: "." steps and doubled slashes go, ".." stays (the name it would
// cancel may be a link). The working folder itself is ".".
std::string plainPath(std::string_view path);

// The folder part of path, before its last "/": "" when there is none, "/"
// for a name right under the root.
std::string_view folderOf(std::string_view path);
