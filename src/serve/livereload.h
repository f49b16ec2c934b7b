// What the browser side of live reload is made of: the script put into
// every page the server answers (never into the file), the events it
// listens for on the server's event stream, and the page shown while no
// build has succeeded yet. A page carries the generation of the site it was
// served from, so a change made between its answer and its stream's start
// still reaches it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The path of the event stream: Server-Sent Events, one stream per open page.
inline constexpr std::string_view eventsPath = "/.tessel/events";

// The script element for a page served at generation, or for the error
// page (which reloads once a build succeeds, instead of hiding an overlay).
std::string liveReloadScript(uint64_t generation, bool errorPage);

// html with script put before its last "</body>" (in any case), or at its
// end when it has none.
std::string withScript(std::string_view html, std::string_view script);

// The page answered, with status 500, while the first build has failed:
// the fatal line and its diagnostics, and the script.
std::string buildErrorPage(std::string_view report, uint64_t generation);

// One event of the stream: "event: NAME", one "data: " line per line of
// data (an empty data gives one empty line), and the blank line that ends it.
std::string eventText(std::string_view name, std::string_view data);

// The events the script acts on.
inline constexpr std::string_view reloadEvent = "reload";   // the site changed: show the page anew
inline constexpr std::string_view stylesEvent = "styles";   // only stylesheets changed: fetch them again
inline constexpr std::string_view failedEvent = "failed";   // a build failed: data is its report
inline constexpr std::string_view goodEvent = "ok";         // the latest build succeeded
