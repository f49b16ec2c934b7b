// The Content-Type of a served file, from its name alone: the extension,
// compared without regard to case, picks one entry of a fixed table; a name
// the table does not know is served as plain bytes. Text types say UTF-8,
// which is what a hand-written site is saved in.
#pragma once

#include <string_view>

// "text/css; charset=utf-8" for "site/style.CSS", "application/octet-stream"
// for "archive.tar.xz" or "README".
std::string_view contentTypeFor(std::string_view name);

// Whether a file of this name is a page: its answers get the live-reload
// script.
bool isHtmlName(std::string_view name);
