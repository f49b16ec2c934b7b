// The local date and time, written digit by digit: no locale, no printf.
#include "console/clock.h"

#include <ctime>

namespace {

// Pads with zeros up to width but never cuts: 7 at width 2 gives "07", 123 stays "123"; a negative
// value is written as 0.
void appendDigits(std::string& out, int value, int width) {
  char digits[12];
  int n = 0;
  unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
  // Digits come out lowest first; the body runs once even for 0, which still needs a digit.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 12);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += digits[--n];
}

}  // namespace

std::string localDateTime() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line;
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 give "2024/01".
  appendDigits(line, local.tm_year + 1900, 4);
  line += '/';
  appendDigits(line, local.tm_mon + 1, 2);
  line += '/';
  appendDigits(line, local.tm_mday, 2);
  line += ' ';
  appendDigits(line, local.tm_hour, 2);
  line += ':';
  appendDigits(line, local.tm_min, 2);
  line += ':';
  appendDigits(line, local.tm_sec, 2);
  return line;
}
