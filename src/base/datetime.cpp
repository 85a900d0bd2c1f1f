/*
 * Converts between day-count doubles, calendar fields and text by way of whole numbers: a day
 * number since 1970 and the milliseconds of the day. Encoding checks the fields, turns the date
 * into a day number, shifts it by kEpochOffset and adds the time as a fraction; decoding runs the
 * same steps backwards. Formatting goes through DecodeDateTime, and parsing and Now end in
 * TryEncodeDateTime, so both directions share one set of rules.
 */
#include "base/datetime.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <sys/time.h>

namespace vx {
namespace {

// Day number of a civil date since 1970-01-01 (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: 30 December gives (153 * 9 + 2) / 5 + 29 = 304.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, with the same March-based years in eras of 400 years, or 146097 days.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The divisions take out leap days. On the last day of an era, 146096, they give 145999 / 365 =
  // 399; without the last term it would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

// 1899-12-30 relative to 1970-01-01.
const int64_t kEpochOffset = DaysFromCivil(1899, 12, 30);

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// Needs a month of 1 to 12, as it indexes the table directly.
int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

std::string Pad(int v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, v);
  return buf;
}

}  // namespace

TDateTime Now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  tm local{};
  localtime_r(&secs, &local);
  // A leap second (60) is held at 59, since EncodeDateTime would throw on it.
  DateTimeParts p{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min,        local.tm_sec > 59 ? 59 : local.tm_sec,
                  static_cast<int>(tv.tv_usec / 1000)};
  return EncodeDateTime(p);
}

bool TryEncodeDateTime(const DateTimeParts& p, TDateTime& out) {
  // The month is tested before DaysInMonth uses it. On false, `out` is left untouched.
  if (p.year < 1 || p.year > 9999 || p.month < 1 || p.month > 12 || p.day < 1 ||
      p.day > DaysInMonth(p.year, p.month) || p.hour < 0 || p.hour > 23 || p.minute < 0 ||
      p.minute > 59 || p.second < 0 || p.second > 59 || p.millisecond < 0 || p.millisecond > 999)
    return false;
  const int64_t days = DaysFromCivil(p.year, p.month, p.day) - kEpochOffset;
  const int64_t ms = ((p.hour * 60LL + p.minute) * 60 + p.second) * 1000 + p.millisecond;
  out = static_cast<double>(days) + static_cast<double>(ms) / kMsPerDay;
  return true;
}

TDateTime EncodeDateTime(const DateTimeParts& p) {
  TDateTime dt = 0;
  if (!TryEncodeDateTime(p, dt)) throw EConvertError("invalid date-time");
  return dt;
}

DateTimeParts DecodeDateTime(TDateTime dt) {
  if (!std::isfinite(dt)) dt = 0;
  // Rounding before the split lets 23:59:59.9996 carry into the next day instead of showing 60
  // seconds.
  const int64_t total = std::llround(dt * kMsPerDay);
  int64_t days = total / 86400000;
  int64_t ms = total % 86400000;
  // Division truncates towards zero, so times before the epoch borrow a day: -0.75 becomes day -1
  // at 06:00.
  if (ms < 0) {
    ms += 86400000;
    --days;
  }
  DateTimeParts p;
  CivilFromDays(days + kEpochOffset, p.year, p.month, p.day);
  p.millisecond = static_cast<int>(ms % 1000);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.hour = static_cast<int>(ms / 3600000);
  return p;
}

std::string FormatDateTime(std::string_view pattern, TDateTime dt) {
  const DateTimeParts p = DecodeDateTime(dt);
  std::string out;
  size_t i = 0;
  auto starts = [&](std::string_view tok) { return pattern.substr(i, tok.size()) == tok; };
  while (i < pattern.size()) {
    // "yyyy" must be tried before "yy", or it would print the two-digit year twice.
    if (starts("yyyy")) {
      out += Pad(p.year, 4), i += 4;
    } else if (starts("yy")) {
      out += Pad(p.year % 100, 2), i += 2;
    } else if (starts("zzz")) {
      out += Pad(p.millisecond, 3), i += 3;
    } else if (starts("dd")) {
      out += Pad(p.day, 2), i += 2;
    } else if (starts("mm")) {
      out += Pad(p.month, 2), i += 2;
    } else if (starts("hh")) {
      out += Pad(p.hour, 2), i += 2;
    } else if (starts("nn")) {
      out += Pad(p.minute, 2), i += 2;
    } else if (starts("ss")) {
      out += Pad(p.second, 2), i += 2;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

std::string DateTimeToDbText(TDateTime dt) { return FormatDateTime("ddmmyyyyhhnnsszzz", dt); }

TDateTime DbTextToDateTime(std::string_view text) {
  if (text.size() != 17) return 0;
  // Checking digits first keeps std::stoi from accepting signs or blanks, or throwing its own
  // error type.
  for (char c : text)
    if (c < '0' || c > '9') throw EConvertError("invalid date-time text: " + std::string(text));
  auto num = [&](size_t pos, size_t len) { return std::stoi(std::string(text.substr(pos, len))); };
  DateTimeParts p{num(4, 4), num(2, 2), num(0, 2), num(8, 2), num(10, 2), num(12, 2), num(14, 3)};
  TDateTime dt = 0;
  if (!TryEncodeDateTime(p, dt)) throw EConvertError("invalid date-time text: " + std::string(text));
  return dt;
}

int64_t MillisecondsBetween(TDateTime a, TDateTime b) { return std::llround((b - a) * kMsPerDay); }
int64_t SecondsBetween(TDateTime a, TDateTime b) { return std::llround((b - a) * kSecondsPerDay); }

// Example: 90061 seconds gives "1D 01:01:01".
std::string FormatUptime(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t days = seconds / 86400;
  const int hours = static_cast<int>(seconds / 3600 % 24);
  const int minutes = static_cast<int>(seconds / 60 % 60);
  const int secs = static_cast<int>(seconds % 60);
  char buf[64];
  if (days > 0)
    std::snprintf(buf, sizeof buf, "%lldD %2.2d:%2.2d:%2.2d", static_cast<long long>(days), hours, minutes, secs);
  else
    std::snprintf(buf, sizeof buf, "%2.2d:%2.2d:%2.2d", hours, minutes, secs);
  return buf;
}

}  // namespace vx
