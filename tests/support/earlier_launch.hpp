#pragma once
// The owner's change made before the app of a test starts, as an earlier launch of the app made
// it: with a launch key whose app no longer runs, so the app's own key takes its place once it
// is presented.
#include <string>

#include <nlohmann/json.hpp>

namespace test_support {

inline const std::string& earlier_launch_key() {
    static const std::string key(64, 'e');
    return key;
}

// `call(method, path, body)` as the test reaches the daemon.
template <class Call>
auto as_earlier_launch(Call&& call, const std::string& method, const std::string& path, nlohmann::json body) {
    call("POST", "/chief/owner-key", nlohmann::json{{"key", earlier_launch_key()}, {"holder", {{"pid", 0u}, {"start", 0u}}}});
    body["owner_key"] = earlier_launch_key();
    return call(method, path, body);
}

} // namespace test_support
