// The links of one HTML page: its bytes in; out, every reference it makes
// to another resource, with the line it stands on, and every name a
// fragment can point at. The page is read by an HTML5 parser (gumbo), as a
// browser reads it, so a link in a comment, a script or an attribute that
// only looks like one is not taken. Resolving a reference is separate and
// needs no file: the page's path and the reference give the path of the
// site's file it leads to, or say that it leaves the site.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One reference as it stands in the page: the attribute it came from
// ("href", "src", "srcset", "style", ...), its value with character
// references decoded and surrounding blanks taken off (one candidate of a
// srcset, one url() of a style), and the line it starts on, counted from 1.
struct LinkReference {
  std::string attribute;
  std::string value;
  size_t line = 0;
};

struct PageLinks {
  std::vector<LinkReference> references;  // in the order of the page
  std::vector<std::string> anchors;       // every id, and every name of an <a>
  bool hasBase = false;                   // a <base href> changes what relative references mean
  bool tooDeep = false;                   // nested too deeply to be read in bounded time; nothing taken
};

// Reads html; never fails (every byte string is some HTML document).
PageLinks readLinks(std::string_view html);

// The URLs of a srcset value, without their width or density descriptors.
std::vector<std::string_view> srcsetUrls(std::string_view srcset);

// The URLs of the url(...) functions of a style value, quotes taken off.
std::vector<std::string_view> styleUrls(std::string_view style);

// Where a reference leads.
struct LinkTarget {
  bool external = false;  // another scheme (http:, mailto:, data:, ...) or another host (//host/...)
  std::string path;       // the site's file, from the site's root, no leading "/"; a folder's is its index.html
  bool folder = false;    // the reference named a folder (ended in "/")
  bool hasFragment = false;
  std::string fragment;   // after "#", as written
};

// Resolves reference against the page at pagePath (from the site's root, as
// "blog/post.html"): "?query" and "#fragment" split off, %XX decoded,
// relative or from the root ("/about.html"), "." and ".." steps taken (never
// above the root, as a browser takes them), a folder to its index.html. An
// empty reference, or a fragment or query alone, leads to the page itself.
LinkTarget resolveLink(std::string_view pagePath, std::string_view reference);

// The text with every %XX replaced by its byte; a "%" without two
// hexadecimal digits stays.
std::string percentDecoded(std::string_view text);
