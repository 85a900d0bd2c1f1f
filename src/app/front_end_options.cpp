/*
 * Looks for a switch by comparing it with each whole argument in turn, ignoring case.
 */
#include "app/front_end_options.h"

#include "base/text.h"

#include <algorithm>
#include <cctype>

namespace vx {

bool HasOption(const std::vector<std::string>& args, const std::string& option) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& arg) { return EqualsNoCase(arg, option); });
}

}  // namespace vx
