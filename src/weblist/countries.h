// The country table: regional country numbers and their names, for the web
// list form and the country choices of the web administration.
#pragma once

#include <cstdint>
#include <string>

namespace vx {

// The name of country `number` (only its low 16 bits count); "Unknown" when
// the table has no such number.
std::string CountryName(uint32_t number);

}  // namespace vx
