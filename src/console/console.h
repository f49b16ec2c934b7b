// Console output: unbuffered writes straight to standard output and standard
// error, and the coloured path line that reports a file read (red, failed) or
// written (green). Whether colour is used is decided once, before any output,
// from TERM and from whether standard output is a terminal; that switch is,
// beside the signal flags of io/replace, the program's only global state. Names quoted in diagnostics can be shown with
// their control bytes escaped.
#pragma once

#include <string>
#include <string_view>

enum class Colour { red = 31, green = 32 };

// Sets the colour switch: off when TERM is exactly "dumb", otherwise on
// exactly when the TCGETS query on standard output succeeds. Call once,
// before anything is written.
void decideColourSwitch();

// Writes all of bytes to fd, continuing after partial writes. A failed write
// is dropped: console output never ends the run (a closed pipe still does,
// through the broken-pipe signal).
void writeConsole(int fd, std::string_view bytes);

// "1 page" or "3 pages": n and the word that fits it, for summary lines.
std::string counted(size_t n, std::string_view one, std::string_view many);

// Path and "\n" (unless the path already ends in one) on standard output,
// between the colour's start and reset sequences when the switch is on.
void printPathLine(Colour colour, std::string_view path);

// bytes with every control byte shown as text: "\r", "\n", or "\x" and two
// lower-case hex digits (escape is "\x1b", delete "\x7f"). Tabs and all
// other bytes stay as they are. For names and lines quoted in diagnostics,
// where a raw escape sequence would retitle, clear or reprogram the terminal
// that shows them.
std::string escapeControlBytes(std::string_view bytes);
