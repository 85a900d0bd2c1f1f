// Version constants of the server and the platform tag shown after them.
#pragma once

#include <cstdint>
#include <string>

namespace vx {

constexpr uint16_t kVersionMajor = 2;
constexpr uint16_t kVersionMinor = 0;
constexpr uint16_t kVersionRelease = 23;
constexpr uint16_t kVersionBuild = 19;

// "2.0.23.19"
std::string VersionNumberText();
// The label form on the splash window, with the platform tag:
// "v2.0.r23.b19 Linux".
std::string VersionLabelText();

// Short build-platform text ("Linux"). Held scrambled in the binary and
// descrambled once by DescramblePlatformTag() at the very start.
extern std::string PlatformTag;
void DescramblePlatformTag();

}  // namespace vx
