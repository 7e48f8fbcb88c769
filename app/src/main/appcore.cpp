// The app's core behind a JSON-lines shell, for tests: `appcore` reads calls on its standard input;
// `appcore call CMD 'JSON'` sends one call, writes its reply and the events of the next 500 ms.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "app/core.hpp"
#include "common/json.hpp"
#include "headless/headless.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    app::headless::Shell shell(std::cin, stdout);
    if (argc >= 3 && std::string_view(argv[1]) == "call") {
        app::shell::Call call;
        call.cmd = argv[2];
        if (argc >= 4) {
            auto args = common::json::parse_ordered(argv[3]);
            if (!args) {
                std::fprintf(stderr, "appcore: the arguments are not JSON: %s\n", args.error().c_str());
                return 2;
            }
            call.payload = std::move(*args);
        }
        shell.call_once(std::move(call), std::chrono::milliseconds(500));
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: appcore [call CMD 'JSON']\n");
        return 2;
    }
    return app::run(shell);
}
