#include "app/front_end_options.h"

#include <algorithm>
#include <cctype>

namespace vx {

bool HasOption(const std::vector<std::string>& args, const std::string& option) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& arg) {
    return arg.size() == option.size() &&
           std::equal(arg.begin(), arg.end(), option.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

}  // namespace vx
