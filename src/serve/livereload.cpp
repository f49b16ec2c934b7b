// The script is one text with two values filled in; it keeps no state the
// server needs, so a page reloaded, a stream reconnected or a second tab
// all start from what the server says when the stream opens. A page whose
// site changed takes the new body in place (a reload costs the browser
// several times as long, and loses the scroll position) when that is the
// same page to the eye: its head unchanged and no script of its own, which
// a body put in place would not run; any other page is reloaded.
#include "serve/livereload.h"

namespace {

constexpr std::string_view scriptHead = "<script>/* tessel preview: live reload */(function(){var since=";
constexpr std::string_view scriptBody =
    R"js(;var stream=new EventSource("/.tessel/events?since="+since),shown=null;
var head=document.head?document.head.innerHTML:null,own=document.currentScript;
function overlay(text){shown=text;var o=document.getElementById("tessel-overlay");
if(text===null){if(o)o.remove();return;}
if(!o){o=document.createElement("pre");o.id="tessel-overlay";
o.setAttribute("style","position:fixed;inset:0;z-index:2147483647;overflow:auto;margin:0;padding:2em;background:rgba(24,24,24,.94);color:#f4f4f4;font:14px/1.5 monospace;white-space:pre-wrap");
(document.body||document.documentElement).appendChild(o);}
o.textContent=text;}
function scripted(body){var s=body.querySelectorAll("script");return s.length>1||(s.length==1&&s[0]!==own&&!/tessel preview/.test(s[0].textContent));}
function reload(){if(errorPage||scripted(document.body)){location.reload();return;}
fetch(location.href,{cache:"no-store"}).then(function(r){return r.text();}).then(function(text){
var next=new DOMParser().parseFromString(text,"text/html");
if(head===null||next.head.innerHTML!==head||scripted(next.body)){location.reload();return;}
var body=document.importNode(next.body,true);body.querySelectorAll("script").forEach(function(s){s.remove();});
body.appendChild(own);var y=scrollY;document.body.replaceWith(body);scrollTo(scrollX,y);if(shown!==null)overlay(shown);
}).catch(function(){location.reload();});}
stream.addEventListener("reload",reload);
stream.addEventListener("styles",function(){document.querySelectorAll('link[rel~="stylesheet"]').forEach(function(l){
var u=new URL(l.href,location.href);if(u.origin!==location.origin)return;u.searchParams.set("tessel",Date.now());
var n=l.cloneNode();n.href=u.href;n.onload=n.onerror=function(){l.remove();};l.after(n);});});
var heard=false;
stream.addEventListener("failed",function(e){if(!errorPage)overlay("tessel: the build failed; this is the last good build\n\n"+e.data);
else if(heard)location.reload();heard=true;});
stream.addEventListener("ok",function(){if(errorPage)location.reload();else overlay(null);});
})();</script>
)js";

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void appendEscapedHtml(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

}  // namespace

std::string liveReloadScript(uint64_t generation, bool errorPage) {
  std::string script(scriptHead);
  script += std::to_string(generation);
  script += ",errorPage=";
  script += errorPage ? "true" : "false";
  script += scriptBody;
  return script;
}

std::string withScript(std::string_view html, std::string_view script) {
  constexpr std::string_view closing = "</body";
  size_t at = html.size();
  for (size_t i = html.size() >= closing.size() ? html.size() - closing.size() + 1 : 0; i-- > 0;) {
    size_t k = 0;
    while (k < closing.size() && lowered(html[i + k]) == closing[k]) ++k;
    if (k == closing.size()) {
      at = i;
      break;
    }
  }
  std::string out;
  out.reserve(html.size() + script.size());
  out += html.substr(0, at);
  out += script;
  out += html.substr(at);
  return out;
}

std::string buildErrorPage(std::string_view report, uint64_t generation) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>tessel: the build failed</title>\n"
      "</head>\n<body>\n<h1>The build failed</h1>\n<p>No build of this site has succeeded yet. This page reloads "
      "by itself once one does.</p>\n<pre>";
  appendEscapedHtml(page, report);
  page += "</pre>\n";
  page += liveReloadScript(generation, true);
  page += "</body>\n</html>\n";
  return page;
}

std::string eventText(std::string_view name, std::string_view data) {
  std::string out = "event: ";
  out += name;
  out += '\n';
  // A line feed, a carriage return or both end a line of the stream; each
  // line of the data is one data line.
  size_t start = 0;
  for (;;) {
    size_t end = data.find_first_of("\r\n", start);
    out += "data: ";
    out += data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n' ? 2 : 1);
    if (start == data.size()) break;
  }
  out += '\n';
  return out;
}
