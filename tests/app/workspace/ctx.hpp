#pragma once
// Calls of the workspace commands as the bridge makes them: a recording shell, the shared state
// objects and the arguments by key.
#include <map>
#include <memory>
#include <string>

#include "../shell/fake_shell.hpp"
#include "shell/bridge.hpp"
#include "shell/states.hpp"

namespace app_test {

struct Caller {
    FakeShell shell;
    app::shell::States states;

    app::shell::Outcome call(app::shell::TypedOp op, const nlohmann::ordered_json& args = nlohmann::ordered_json::object()) {
        app::shell::Args decoded;
        for (auto it = args.begin(); it != args.end(); ++it) decoded.put(it.key(), &it.value());
        app::shell::Ctx ctx{shell, states, "test", "main"};
        return op(ctx, decoded);
    }
    std::vector<FakeShell::Emitted> events(std::string_view name) {
        std::lock_guard lock(shell.mu);
        std::vector<FakeShell::Emitted> out;
        for (const auto& e : shell.emitted)
            if (e.event == name) out.push_back(e);
        return out;
    }
};

} // namespace app_test
