#include "process/version.h"

namespace vx {

std::string PlatformTag;

namespace {
// "Linux", each byte XOR 0x5A. The scrambling only keeps the tag from being
// edited in the binary by a plain text replace; it protects nothing.
constexpr unsigned char kScrambledTag[] = {0x16, 0x33, 0x34, 0x2f, 0x22};
constexpr unsigned char kScrambleKey = 0x5A;
}  // namespace

std::string VersionNumberText() {
  return std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
         std::to_string(kVersionRelease) + "." + std::to_string(kVersionBuild);
}

std::string VersionLabelText() {
  return "v" + std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + ".r" +
         std::to_string(kVersionRelease) + ".b" + std::to_string(kVersionBuild) + " " + PlatformTag;
}

void DescramblePlatformTag() {
  PlatformTag.clear();
  for (unsigned char c : kScrambledTag) PlatformTag += static_cast<char>(c ^ kScrambleKey);
}

}  // namespace vx
