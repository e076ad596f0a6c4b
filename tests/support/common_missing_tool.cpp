/*
 * Reads the CI environment variable: unset, empty, "0" and "false" give false, anything else true.
 */
#include "support/common_missing_tool.h"

#include <cstdlib>
#include <string_view>

namespace tavrosen::test {

bool missing_tool_fails() {
    const char* ci = std::getenv("CI");
    if (ci == nullptr) return false;
    const std::string_view value(ci);
    return !value.empty() && value != "0" && value != "false";
}

}  // namespace tavrosen::test
