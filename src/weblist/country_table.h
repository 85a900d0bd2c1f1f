// The country table: the hosting provider's country as a number, the name
// the web list form shows for it, and the choices of the basic-settings page.
//
// Numbers are regional: the thousands digit is the continent (1 Africa,
// 2 Americas, 3 Asia, 4 Europe, 5 Oceania, 6 Antarctic), the hundreds digit
// the region within it. Numbers divisible by 1000 name a continent and those
// divisible by 100 a region; these 27 heading rows are valid keys but never
// offered as a choice. The other 240 rows are countries and territories.
//
// Names are Windows-1252 bytes ("R\xE9union") and are used exactly as they
// stand, quirks included: 1541 is "venezuela" in lower case, in Western
// Africa, beside 2360 "Venezuela" in South America, and 6000 is spelled
// "Antartica". Web list readers key on these exact texts.
//
// The table is a constant array, so any thread may read it at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vx {

struct TCountryRow {
  uint16_t Number;
  const char* Name;
};

constexpr size_t kCountryTableSize = 267;

// Every row, headings included, in ascending number order (which is also the
// order of the "number=name" texts, all numbers having four digits).
std::span<const TCountryRow> CountryTable();

// The name for a number; only its low 16 bits count (65536 + 1116 is
// Burundi). A number that is no key gives "Unknown".
std::string CountryName(int64_t number);

// True when the low 16 bits of the number are not divisible by 100, i.e. the
// number is not a continent or region heading.
bool IsCountry(int64_t number);

}  // namespace vx
