// Any payload may come from the page (or an appcore line) for any command of the app's table: the
// bridge decodes it against the command's arguments, and what it lets through must be what the
// operation reads (a text is a string, a count fits, an absent optional reads as nothing). Every
// call gets exactly one reply: the operation's, or the bridge's "invalid args" refusal. The
// operations are stand-ins that read every argument, so nothing of the app runs. The first line
// names the command (or, when it names none, its first byte picks one); the rest is its JSON
// arguments, or a raw body when it is not JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/core.hpp"
#include "common/json.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"

namespace sh = app::shell;

namespace {

class NoWindow final : public sh::Shell {
public:
    std::expected<void, std::string> prepare() override { return {}; }
    int run(sh::Host&) override { return 0; }
    std::expected<void, std::string> emit(std::string_view, std::string_view, std::string) override { return {}; }
    std::expected<void, std::string> notify(std::string_view, std::string_view) override { return {}; }
    bool window_exists(std::string_view) override { return true; }
    std::expected<void, std::string> build_window(const sh::WindowSpec&) override { return {}; }
    std::expected<void, std::string> focus_window(std::string_view) override { return {}; }
    std::expected<void, std::string> destroy_window(std::string_view) override { return {}; }
    std::expected<std::optional<std::vector<std::string>>, std::string> pick(sh::Pick) override { return std::nullopt; }
    std::expected<void, std::string> register_shortcut(std::string_view) override { return {}; }
    std::expected<bool, std::string> hold_activity(std::uint64_t, std::string_view) override { return false; }
};

// The real rows without their injected states, every one run on the calling thread.
std::map<std::string_view, const sh::Command*, std::less<>>& real_rows() {
    static std::map<std::string_view, const sh::Command*, std::less<>> rows;
    return rows;
}

sh::Result probe(sh::Ctx& ctx, const sh::Args& args) {
    const sh::Command* row = real_rows().at(ctx.command);
    for (const sh::Arg& a : row->args) {
        if (a.state) continue;
        const auto* v = args.find(a.key);
        if (!a.optional && !v) std::abort();
        if (!v) continue;
        if (a.check == sh::arg::is_text) {
            if (a.optional ? !args.opt_text(a.key) : args.text(a.key).size() != v->get_ref<const std::string&>().size())
                std::abort();
        } else if (a.check == sh::arg::is_bool) {
            if (!args.opt_flag(a.key)) std::abort();
        } else if (a.check == sh::arg::is_u64 || a.check == sh::arg::is_u32 || a.check == sh::arg::is_u16) {
            if (!args.opt_count(a.key)) std::abort();
        } else {
            (void)args.value(a.key);
        }
    }
    return sh::Value(nullptr);
}

const std::vector<sh::Command>& probe_table() {
    static const std::vector<sh::Command> table = [] {
        std::vector<sh::Command> out;
        for (const sh::Command& row : app::table()) {
            real_rows().emplace(row.name, &row);
            sh::Command copy{row.name, sh::Runs::handler, {}, probe};
            for (const sh::Arg& a : row.args)
                if (!a.state) copy.args.push_back(a);
            out.push_back(std::move(copy));
        }
        return out;
    }();
    return table;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static NoWindow shell;
    static const sh::States states;
    static sh::Bridge bridge(probe_table(), shell, states);
    const auto& table = probe_table();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nl = input.find('\n');
    const std::string_view rest = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    const sh::Command* named = bridge.find(input.substr(0, nl));
    const sh::Command& row = named ? *named : table[data[0] % table.size()];

    sh::Call call;
    call.cmd = std::string(row.name);
    if (auto payload = common::json::parse_ordered(rest)) call.payload = std::move(*payload);
    else call.payload = sh::Bytes{std::string(rest)};
    int replies = 0;
    sh::ReplyFn reply = [&](sh::Reply r) {
        ++replies;
        if (!r && !r.error().starts_with("invalid args `")) std::abort();
        if (r && *r != "null") std::abort();
    };
    if (!bridge.dispatch(call, reply) || replies != 1) std::abort();
    return 0;
}
