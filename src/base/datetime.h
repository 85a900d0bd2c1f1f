// Date-times as the server stores and shows them: a double counting days
// since 1899-12-30 00:00 in local time, the fraction being the time of day;
// 0 means "none". This module is the only place that converts them: to and
// from calendar fields, to the 17-digit database text "ddmmyyyyhhnnsszzz",
// to display patterns, and to seconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace vx {

using TDateTime = double;

struct DateTimeParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// The current local time, to the millisecond.
TDateTime Now();

// Builds a date-time from calendar fields; throws EConvertError for
// impossible values (month 13, 31 February, hour 24, ...).
TDateTime EncodeDateTime(const DateTimeParts& p);
bool TryEncodeDateTime(const DateTimeParts& p, TDateTime& out);

// Splits a date-time into calendar fields, rounded to the millisecond.
DateTimeParts DecodeDateTime(TDateTime dt);

// Formats with the patterns dd, mm, yy, yyyy, hh, nn, ss, zzz (all
// zero-padded); every other character is copied as it stands.
std::string FormatDateTime(std::string_view pattern, TDateTime dt);

// The database form "ddmmyyyyhhnnsszzz".
std::string DateTimeToDbText(TDateTime dt);
// Reads the database form: a text of any length but 17 gives 0; a 17-character
// text that is not a valid date-time throws EConvertError.
TDateTime DbTextToDateTime(std::string_view text);

constexpr double kSecondsPerDay = 86400.0;
constexpr double kMsPerDay = 86400000.0;

// Whole seconds / milliseconds between two date-times (b - a), rounded.
int64_t SecondsBetween(TDateTime a, TDateTime b);
int64_t MillisecondsBetween(TDateTime a, TDateTime b);

// An up-time in whole seconds as the query and the web pages show it:
// "%2.2d:%2.2d:%2.2d" (hours, minutes, seconds) below one day, else
// "%dD %2.2d:%2.2d:%2.2d" (days, then the time of the last day). A
// negative count shows as zero.
std::string FormatUptime(int64_t seconds);
inline TDateTime AddSeconds(TDateTime dt, double seconds) { return dt + seconds / kSecondsPerDay; }

}  // namespace vx
