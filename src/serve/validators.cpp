// Dates are converted by counting days from the epoch (the civil calendar's
// arithmetic), so neither the time zone nor the locale plays a part.
#include "serve/validators.h"

#include <array>

namespace {

// The table starts at Thursday because day 0, 1970-01-01, was one; httpDate indexes it with the
// day count modulo 7.
constexpr std::array<std::string_view, 7> dayNames = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr std::array<std::string_view, 12> monthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a civil date (month 1 to 12), and back.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March here, so the leap day comes last and shifts no month: January and
  // February belong to the year before.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0 for
  // March, 31 for April, 61 for May.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years always has 146097 days, and 719468 days lie between 0000-03-01 and
  // 1970-01-01.
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Taking out the leap days first keeps the division by 365 exact at the edges: the era's last
  // day, 146096, becomes 145999 and gives year 399, where one more would give 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2);
}

// The width is a minimum, and longer numbers are not cut. The value must not be negative, or the
// remainders would give characters below '0'.
void appendNumber(std::string& out, int64_t value, int width) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + value % 10));
    value /= 10;
  } while (value > 0);
  while (static_cast<int>(digits.size()) < width) digits.insert(digits.begin(), '0');
  out += digits;
}

// Reads width digits at text[at], moving at past them.
std::optional<int64_t> readDigits(std::string_view text, size_t& at, size_t width) {
  // On failure the position stays where it was; it moves only once all the digits are read.
  if (at + width > text.size()) return std::nullopt;
  int64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += width;
  return value;
}

bool readLiteral(std::string_view text, size_t& at, std::string_view literal) {
  // The position may equal the text's size, which gives an empty piece and a mismatch, but must
  // not pass it: substr would throw.
  if (text.substr(at, literal.size()) != literal) return false;
  at += literal.size();
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view withoutWeakMark(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

}  // namespace

std::optional<uint64_t> readCount(std::string_view text) {
  // Nineteen nines still fit in 64 bits, so the loop cannot overflow. Leading zeros count towards
  // the limit.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::string httpDate(int64_t seconds) {
  // Rounds down before the epoch too: -1 gives day -1 and 86399 seconds left, so 23:59:59 on 31
  // December 1969.
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  int64_t rest = seconds - days * 86400;
  int64_t y = 0, m = 0, d = 0;
  civilFromDays(days, y, m, d);
  std::string out;
  // The remainder of a negative day is negative, hence the second modulo: day -1 gives index 6,
  // "Wed".
  out += dayNames[static_cast<size_t>(((days % 7) + 7) % 7)];
  out += ", ";
  appendNumber(out, d, 2);
  out += ' ';
  out += monthNames[static_cast<size_t>(m - 1)];
  out += ' ';
  appendNumber(out, y, 4);
  out += ' ';
  appendNumber(out, rest / 3600, 2);
  out += ':';
  appendNumber(out, rest / 60 % 60, 2);
  out += ':';
  appendNumber(out, rest % 60, 2);
  out += " GMT";
  return out;
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
  text = trimmed(text);
  size_t at = 0;
  // The day's name is not checked: the date itself says which day it is.
  if (text.size() < 5 || text[3] != ',' || text[4] != ' ') return std::nullopt;
  at = 5;
  std::optional<int64_t> d = readDigits(text, at, 2);
  if (!d || !readLiteral(text, at, " ")) return std::nullopt;
  int64_t month = 0;
  for (size_t i = 0; i < monthNames.size() && month == 0; ++i)
    if (text.substr(at, 3) == monthNames[i]) month = static_cast<int64_t>(i) + 1;
  if (month == 0) return std::nullopt;
  at += 3;
  std::optional<int64_t> y, hh, mm, ss;
  // Each step reads where the one before stopped, so the order is the format. The assignments test
  // whether a number was read, not its value, so an hour of 00 passes.
  if (!readLiteral(text, at, " ") || !(y = readDigits(text, at, 4)) || !readLiteral(text, at, " ") ||
      !(hh = readDigits(text, at, 2)) || !readLiteral(text, at, ":") || !(mm = readDigits(text, at, 2)) ||
      !readLiteral(text, at, ":") || !(ss = readDigits(text, at, 2)) || !readLiteral(text, at, " GMT") ||
      at != text.size())
    return std::nullopt;
  // Second 60 admits a leap second, which counts as the first second of the next minute.
  if (*d < 1 || *d > 31 || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  return daysFromCivil(*y, month, *d) * 86400 + *hh * 3600 + *mm * 60 + *ss;
}

bool noneMatchHits(std::string_view ifNoneMatch, std::string_view etag) {
  ifNoneMatch = trimmed(ifNoneMatch);
  if (ifNoneMatch == "*") return true;
  std::string_view ours = withoutWeakMark(etag);
  while (!ifNoneMatch.empty()) {
    size_t comma = ifNoneMatch.find(',');
    // Without a comma the length is npos, so this takes the rest of the list.
    std::string_view tag = trimmed(ifNoneMatch.substr(0, comma));
    if (!tag.empty() && withoutWeakMark(tag) == ours) return true;
    if (comma == std::string_view::npos) break;
    ifNoneMatch.remove_prefix(comma + 1);
  }
  return false;
}

ByteRange parseRange(std::string_view range, uint64_t size) {
  range = trimmed(range);
  if (!range.starts_with("bytes=")) return {};
  std::string_view spec = trimmed(range.substr(6));
  if (spec.find(',') != std::string_view::npos) return {};
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view from = trimmed(spec.substr(0, dash));
  std::string_view to = trimmed(spec.substr(dash + 1));
  ByteRange r;
  if (from.empty()) {
    // The last n bytes.
    std::optional<uint64_t> n = readCount(to);
    if (!n) return {};
    // An empty file has to leave here, since size - 1 below would wrap around.
    if (*n == 0 || size == 0) return {ByteRange::unsatisfiable};
    r.kind = ByteRange::part;
    // "-500" of 2000 bytes gives 1500 to 1999; asking for more than the file holds starts at 0.
    r.first = *n >= size ? 0 : size - *n;
    r.last = size - 1;
    return r;
  }
  std::optional<uint64_t> first = readCount(from);
  if (!first) return {};
  std::optional<uint64_t> last;
  if (!to.empty()) {
    last = readCount(to);
    // A reversed range such as "5-2" counts as unreadable, so the answer is the whole file, not
    // unsatisfiable.
    if (!last || *last < *first) return {};
  }
  // This also catches every range of an empty file, so size - 1 below cannot wrap.
  if (*first >= size) return {ByteRange::unsatisfiable};
  r.kind = ByteRange::part;
  r.first = *first;
  // An open or too distant end stops at the last byte: "900-5000" of 1000 bytes gives 900 to 999.
  r.last = last && *last < size ? *last : size - 1;
  return r;
}
