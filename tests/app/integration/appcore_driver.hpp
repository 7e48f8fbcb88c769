#pragma once
// appcore driven as core_driver drives it, for the tests that read a missing reply as none and
// give the app a minute by default.
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "core_driver.hpp"

namespace appcore_test {

class Driver : public core_driver::Core {
public:
    using Json = nlohmann::json;
    using Core::Core;
    std::optional<Json> reply(int id, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return wait([id](const Json& l) { return l.contains("id") && l["id"] == id; }, limit);
    }
    std::optional<Json> event(std::string_view name, const std::function<bool(const Json&)>& pred,
                              std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return Core::event(name, pred, limit);
    }
};

} // namespace appcore_test
