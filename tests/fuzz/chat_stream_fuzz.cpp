// Any bytes may come out of a chat's child (claude, or grok speaking the same stream-json): the
// app's reader cuts them into lines, feeds its tracker and forwards each line to the page. It
// must never crash or hang, and every event it emits carries a JSON payload. The first byte
// picks the engine (bit 0: grok), the stream (bit 1: stderr) and whether the owner opened the
// turn (bit 2).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "chat/session_state.hpp"
#include "common/clock.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "fuzz_home.hpp"
#include "shell/shell.hpp"

namespace {

namespace ss = app::session_state;

// A window-less shell that checks each payload the core hands it.
class CheckingShell final : public app::shell::Shell {
public:
    std::expected<void, std::string> prepare() override { return {}; }
    int run(app::shell::Host&) override { return 0; }
    std::expected<void, std::string> emit(std::string_view event, std::string_view, std::string payload) override {
        if (!common::json::parse(payload)) {
            std::fprintf(stderr, "chat_stream_fuzz: %.*s carries no JSON:\n%s\n", static_cast<int>(event.size()), event.data(),
                         payload.c_str());
            std::abort();
        }
        return {};
    }
    std::expected<void, std::string> notify(std::string_view, std::string_view) override { return {}; }
    bool window_exists(std::string_view) override { return true; }
    std::expected<void, std::string> build_window(const app::shell::WindowSpec&) override { return {}; }
    std::expected<void, std::string> focus_window(std::string_view) override { return {}; }
    std::expected<void, std::string> destroy_window(std::string_view) override { return {}; }
    std::expected<std::optional<std::vector<std::string>>, std::string> pick(app::shell::Pick) override {
        return std::nullopt;
    }
    std::expected<void, std::string> register_shortcut(std::string_view) override { return {}; }
    std::expected<bool, std::string> hold_activity(std::uint64_t, std::string_view) override { return false; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::filesystem::path& home = test_support::fuzz_home("chat-stream-fuzz");
    static CheckingShell shell;
    static common::ManualClock clock;
    static const auto emitter = std::make_shared<ss::Emitter>(shell);
    const bool grok = data[0] & 1, is_stdout = !(data[0] & 2), user_turn = data[0] & 4;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    auto tracker = std::make_shared<ss::Tracker>(
        emitter, ss::Tracker::Options{.provider = grok ? ss::Provider::grok : ss::Provider::claude, .cwd = home, .clock = &clock});
    tracker->emit_for("t", ss::edge::Spawned{.model = grok ? "grok-4" : "claude-opus-4-5"});
    if (user_turn) tracker->emit_for("t", ss::edge::TurnStart{ss::TurnSource::user});

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    common::UniqueFd read_end(fds[0]), write_end(fds[1]);
    auto shared = std::make_shared<ss::ReaderShared>();
    auto reader = ss::spawn_reader(shell, "t", std::move(read_end), is_stdout, -1, shared, tracker, {}, clock);
    if (!reader) std::abort();
    if (!common::file::write_all(write_end.get(), bytes)) std::abort();
    write_end.reset();
    if (!shared->wait_drained(std::chrono::seconds(10))) std::abort();
    reader->reset();
    clock.advance_ms(1000);
    tracker->tick_heartbeat("t");
    (void)tracker->snapshot("t", clock.now_ms(), clock.now_ms(), true);
    tracker->turn_abort("t", "fin du fuzz");
    emitter->flush();
    return 0;
}
