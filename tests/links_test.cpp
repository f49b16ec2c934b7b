// The links of a page, called in this process: which references an HTML5
// parser finds and on which line, which names a fragment can point at, and
// where each reference leads from the page that makes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/links.h"

namespace {

// "attribute value line" for each reference, in order.
std::vector<std::string> shown(const PageLinks& links) {
  // Each reference becomes one string, such as "href about.html 3", so a single vector comparison
  // checks the attribute, the value, the line and the order together.
  std::vector<std::string> out;
  for (const LinkReference& r : links.references) out.push_back(r.attribute + " " + r.value + " " + std::to_string(r.line));
  return out;
}

// Rows are filled by position, so the field order matters. The references use the form that
// shown() builds, in the order readLinks gives them.
struct ReadCase {
  const char* what;
  std::string html;
  std::vector<std::string> references;
};

TEST(ReadLinks, FindsEveryReferenceOnItsLine) {
  const ReadCase cases[] = {
      {"the attributes that name a resource",
       "<!doctype html>\n<link rel=stylesheet href=style.css>\n<a href=\"about.html\">About</a>\n"
       "<img src=logo.png>\n<form action=/search><button formaction=go.html>x</button></form>\n"
       "<video poster=p.jpg src=v.mp4></video>\n<object data=map.svg></object>\n",
       {"href style.css 2", "href about.html 3", "src logo.png 4", "action /search 5", "formaction go.html 5",
        "poster p.jpg 6", "src v.mp4 6", "data map.svg 7"}},
      {"srcset with several candidates, across lines",
       "<img srcset=\"a.png 1x,\n  b.png 2x, c,d.png 3x\" src=a.png>",
       {"srcset a.png 1", "srcset b.png 2", "srcset c,d.png 2", "src a.png 2"}},
      {"url() in an inline style", "<div style=\"background: url('bg.png'), URL(x.gif); mask: myurl(no)\"></div>",
       {"style bg.png 1", "style x.gif 1"}},
      {"character references decoded, blanks taken off", "<a href=\" a.html?x=1&amp;y=2 \">a</a>",
       {"href a.html?x=1&y=2 1"}},
      {"nothing in comments, scripts or text",
       "<!-- <a href=gone.html> -->\n<script>var s = '<a href=\"js.html\">';</script>\n<p>href=text.html</p>\n"
       "<a href=real.html>r</a>",
       {"href real.html 4"}},
      {"data only on an object", "<div data=x.html></div><object data=y.svg></object>", {"data y.svg 1"}},
      {"a template's content", "<template><img src=t.png></template>", {"src t.png 1"}},
      {"lines end at line feeds only, as a copy's line map counts them",
       "<p>\r<a href=x.html>x</a>\r\n<img\r\nsrc=y.png>\n<img srcset=\"a.png 1x,\rb.png 2x\">",
       {"href x.html 1", "src y.png 3", "srcset a.png 4", "srcset b.png 4"}},
      {"a page that is only a fragment", "<p>see <a href=x.html>x</a></p>\n<img src=y.png>",
       {"href x.html 1", "src y.png 2"}},
  };
  for (const ReadCase& c : cases) EXPECT_EQ(shown(readLinks(c.html)), c.references) << c.what;
}

TEST(ReadLinks, NamesWhatAFragmentCanPointAt) {
  // An id counts on any of these elements but a name only on the <a>, so the input's q is absent.
  // Values are decoded before they are listed: "s&amp;t" gives "s&t".
  PageLinks links = readLinks("<h1 id=top>T</h1><a name=old></a><input name=q><section id=\"s&amp;t\"></section>");
  EXPECT_EQ(links.anchors, (std::vector<std::string>{"top", "old", "s&t"}));
  EXPECT_FALSE(links.hasBase);
  EXPECT_TRUE(readLinks("<base href=/docs/><a href=x.html>x</a>").hasBase);
}

// A page past the depth limit yields no references even though it holds a link, so tooDeep is what
// tells it from a page without links.
TEST(ReadLinks, SkipsAPageNestedTooDeeplyToReadInBoundedTime) {
  std::string deep;
  // The divs are never closed, so each one nests in the one before and the link ends up 100000
  // levels down.
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  deep += "<a href=x.html>x</a>";
  PageLinks links = readLinks(deep);
  EXPECT_TRUE(links.tooDeep);
  EXPECT_TRUE(links.references.empty());
  // As many elements side by side, or unclosed ones that close each other,
  // are read.
  std::string wide;
  // Each round adds four elements, 80000 in all, yet the depth stays small: a new <li> ends the
  // open <p> and the <li> before it.
  for (int i = 0; i < 20000; ++i) wide += "<div></div><p>x<li>y<br>";
  wide += "<a href=x.html>x</a>";
  EXPECT_FALSE(readLinks(wide).tooDeep);
  EXPECT_EQ(readLinks(wide).references.size(), 1u);
}

struct ResolveCase {
  std::string page;
  std::string reference;
  std::string expected;  // "external", or the path, then "/" when a folder, then "#fragment" when there is one
};

// An external target returns early, so its other fields are not compared. hasFragment is tested
// apart from the text: "about.html#" shows as "about.html #", with an empty fragment.
std::string shown(const LinkTarget& t) {
  if (t.external) return "external";
  return t.path + (t.folder ? " (folder)" : "") + (t.hasFragment ? " #" + t.fragment : "");
}

// Steps above the root stop there: four ".." from blog/deep/ still give x.html. A query is
// dropped, a folder leads to its index.html, and a malformed percent escape stays as written. A
// colon marks a scheme only after a name that starts with a letter and has no slash, so
// "1a:b.html" and "./a:b.html" are paths.
TEST(ResolveLink, LeadsFromThePageToTheSitesFile) {
  const ResolveCase cases[] = {
      {"index.html", "about.html", "about.html"},
      {"blog/post.html", "other.html", "blog/other.html"},
      {"blog/post.html", "../about.html", "about.html"},
      {"blog/post.html", "/about.html", "about.html"},
      {"blog/deep/post.html", "../../../../x.html", "x.html"},
      {"blog/post.html", "./img/./a.png", "blog/img/a.png"},
      {"blog/post.html", "a//b.html", "blog/a/b.html"},
      {"index.html", "about.html?lang=en#team", "about.html #team"},
      {"index.html", "about.html#", "about.html #"},
      {"index.html", "my%20page.html", "my page.html"},
      {"index.html", "100%.html", "100%.html"},
      {"index.html", "%zz%4", "%zz%4"},
      {"index.html", "blog/", "blog/index.html (folder)"},
      {"blog/post.html", "..", "index.html (folder)"},
      {"blog/post.html", "/", "index.html (folder)"},
      {"blog/post.html", ".", "blog/index.html (folder)"},
      {"blog/post.html", "#intro", "blog/post.html #intro"},
      {"blog/post.html", "?page=2", "blog/post.html"},
      {"blog/post.html", "", "blog/post.html"},
      {"index.html", "  about.html\n", "about.html"},
      {"index.html", "http://example.com/", "external"},
      {"index.html", "HTTPS://example.com/a.html", "external"},
      {"index.html", "mailto:me@example.com", "external"},
      {"index.html", "tel:+123", "external"},
      {"index.html", "data:image/png;base64,AAAA", "external"},
      {"index.html", "javascript:void(0)", "external"},
      {"index.html", "//cdn.example.com/x.js", "external"},
      {"index.html", "a:b/c.html", "external"},
      {"index.html", "1a:b.html", "1a:b.html"},
      {"index.html", "./a:b.html", "a:b.html"},
  };
  // Rows have no name, so the page and the reference identify a failing one.
  for (const ResolveCase& c : cases)
    EXPECT_EQ(shown(resolveLink(c.page, c.reference)), c.expected) << c.page << " -> " << c.reference;
}

// In " ,, a.png, b.png," the leading blanks and commas are skipped and the comma ending each URL
// is cut off. Commas inside parentheses do not split: "(x, y) 1x" belongs wholly to a.png.
TEST(SrcsetUrls, SplitsCandidatesAsTheHtmlStandardDoes) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a.png", {"a.png"}},
      {"a.png 1x, b.png 2x", {"a.png", "b.png"}},
      {"a.png 100w,b.png 200w", {"a.png", "b.png"}},
      {" ,, a.png, b.png,", {"a.png", "b.png"}},
      // A comma inside a URL is part of it; only commas at its end separate.
      {"a.png,b.png", {"a.png,b.png"}},
      {"a.png (x, y) 1x, b.png", {"a.png", "b.png"}},
      {"", {}},
  };
  for (const auto& [srcset, urls] : cases) {
    // The result holds views, so strings are built from them to compare with urls; srcset refers
    // to the row itself and outlives them.
    std::vector<std::string_view> got = srcsetUrls(srcset);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), urls) << srcset;
  }
}

}  // namespace
