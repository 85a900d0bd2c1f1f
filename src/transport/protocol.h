// Names of the voice protocol that more than the listener needs.
#pragma once

#include <cstdint>

namespace vx {

// Reasons of the left-scope notification.
constexpr uint16_t kLeftReasonLeft = 1;
constexpr uint16_t kLeftReasonKicked = 2;
constexpr uint16_t kLeftReasonMovedOut = 6;

}  // namespace vx
