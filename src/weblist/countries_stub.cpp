// Stand-in for the country table until the table itself is part of the
// build: every number is unknown. Remove this file when countries.cpp lands.
#include "weblist/countries.h"

namespace vx {

std::string CountryName(uint32_t) { return "Unknown"; }

}  // namespace vx
