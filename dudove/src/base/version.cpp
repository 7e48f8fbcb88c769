/*
 * Gives the version constant declared in the header its single definition.
 */
#include "base/version.hpp"

namespace dudove {

const std::string_view VERSION = "2.8.117";

} // namespace dudove
