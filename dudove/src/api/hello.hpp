#pragma once
// The identity proof of GET /hello: the one the app checks, from the label both are built with.
#include "common/hello.hpp"

namespace dudove::hello {

using common::hello::LABEL;
using common::hello::proof;

} // namespace dudove::hello
