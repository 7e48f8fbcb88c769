#pragma once
// What the browser manager drives: one backend per platform, and an empty one that does nothing.
#include <string_view>

namespace dudove::browser {

class Backend {
public:
    virtual ~Backend() = default;
    // The name written in logs ("null", …).
    virtual std::string_view name() const = 0;
};

// No browser at all: every site action is unavailable.
class NullBackend final : public Backend {
public:
    std::string_view name() const override { return "null"; }
};

} // namespace dudove::browser
