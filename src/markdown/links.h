// The inline constructs of links.cpp, which the inline parse tries at their
// trigger bytes: each tries the construct at text[i] of one level and reports
// the bytes it consumes and the element it fills in.
#pragma once

#include "markdown/inlines.h"

Match tryLink(LevelText& t, Pos i, Inline& el);   // '[', "![" and "^["
Match tryAngle(LevelText& t, Pos i, Inline& el);  // '<'
// A bare URL whose scheme ends at the ":" at i and starts at or after
// `from`, the start of the current run: the scan meets URLs at their colon,
// as letters are too common to try each one.
Match tryBareUrl(LevelText& t, Pos i, Pos from, Inline& el);
