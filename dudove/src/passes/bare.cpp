/*
 * Runs one claude process that may use no tool and turns its output into a BareOutcome. run_bare
 * checks the request, takes the slot for the kind, writes the files the command line names, starts
 * the process and feeds its lines to handle until a result or the deadline. answer_of then builds
 * the text and the flags from what the dialogue gathered. The usage counters take another path: a
 * callback reads them from the raw lines into a shared, locked KeptUsage. Once the process has
 * started, failures are reported inside the outcome, not as an error.
 */
#include "passes/bare.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "store/accounts.hpp"
#include "claude/claude_cli.hpp"
#include "claude/stream.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "base/home.hpp"
#include "passes/oneshot.hpp"
#include "runner/ctx.hpp"
#include "base/checks.hpp"

namespace dudove::oneshot {

namespace log = common::log;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Files of the machine's passes: "~" is kept out of file names.
constexpr std::string_view FILE_AGENT = "_machine";

// The name depends on the kind alone: kind "abc" with "mcp.json" gives
// "_machine-oneshot-abc.mcp.json". Passes of one kind therefore share their files and must not
// overlap.
fs::path machine_file(const home::Home& home, std::string_view kind, std::string_view ext) {
    return home.run_dir() / fmt::format("{}-oneshot-{}.{}", FILE_AGENT, kind, ext);
}

// Shared by the line callback and run_bare; the mutex allows them to be on different threads.
struct KeptUsage {
    std::mutex mu;
    std::optional<json> usage;
};

// What the dialogue gathered.
struct BareDialogue {
    std::vector<std::string> texts;
    std::size_t kept_chars = 0;
    std::uint64_t asks = 0;
    bool rejected = false;
    std::optional<claude_cli::Line::Result> result;
    bool timed_out = false;
};

// Answers under the request's own id. The request is counted before the write, so a refusal that
// could not be sent still shows in `asks`, and the dialogue goes on.
void refuse_tool(const permissions::StdinHandle& in, const Bare& bare, const claude_cli::Line::Permission& p,
                 BareDialogue& d) {
    ++d.asks;
    log::warn("passe de la machine : demande d'outil refusée (aucun outil permis)",
              {{"kind", bare.kind}, {"tool", p.tool_name}});
    auto line = claude_cli::permission_line(p.request_id, false, std::string(NO_TOOL_REFUSAL));
    if (auto w = write_line(in, line); !w)
        log::warn("passe de la machine : refus perdu", {{"kind", bare.kind}, {"error", w.error()}});
}

// false once the result is in.
bool handle(const claude_cli::Line& line, const permissions::StdinHandle& in, const Bare& bare, BareDialogue& d) {
    using Line = claude_cli::Line;
    if (auto t = line.get<Line::Text>()) {
        // Pieces stop being kept once the answer is full; the final cut trims the last one.
        if (d.kept_chars <= bare.max_chars) {
            // With max_chars 10 and pieces of 6, 6 and 3 characters, the second is kept (6 <= 10)
            // and the third dropped (12 > 10).
            d.kept_chars += common::text::scalar_count(t->text);
            d.texts.push_back(t->text);
        }
    } else if (auto rl = line.get<Line::RateLimit>()) {
        // Once set, the mark stays; a later line that is not a rejection does not clear it.
        if (rl->rejected) d.rejected = true;
    } else if (auto p = line.get<Line::Permission>()) {
        refuse_tool(in, bare, *p, d);
    } else if (auto r = line.get<Line::Result>()) {
        d.result = *r;
        return false;
    }
    return true;
}

BareOutcome answer_of(const Bare& bare, const BareDialogue& d) {
    BareOutcome out;
    out.asks = d.asks;
    out.timed_out = d.timed_out;
    if (d.result) {
        const auto& result = d.result->result;
        // A missing or blank final text falls back to the pieces gathered on the way, joined by
        // empty lines.
        bool has_text = result && !common::text::trim(*result).empty();
        out.text = has_text ? *result : common::text::join(d.texts, "\n\n");
        out.is_error = d.result->is_error;
        // A rejection seen during a pass that still succeeded does not count; an error with status
        // 429 counts even without one.
        out.rate_limited = out.is_error && (d.rejected || d.result->api_error_status == 429u);
    } else {
        // Whole minutes, rounded down: 900000 ms gives 15, 90000 ms gives 1.
        auto minutes = std::chrono::duration_cast<std::chrono::minutes>(bare.timeout).count();
        out.text = d.timed_out ? fmt::format("délai dépassé ({} min)", minutes)
                               : std::string("claude s'est arrêté sans résultat");
        out.is_error = true;
        out.rate_limited = d.rejected;
    }
    // Counted in Unicode scalars, as in handle, so a multi-byte character is never split.
    out.text = std::string(common::text::take_scalars(out.text, bare.max_chars));
    if (out.is_error) out.text = common::redact::redact(out.text);
    return out;
}

} // namespace

std::optional<json> result_usage(std::string_view line) {
    // A cheap test that spares parsing a line that cannot match. The word may also appear
    // elsewhere in a line, so the parsed "type" decides.
    if (line.find("\"result\"") == std::string_view::npos) return std::nullopt;
    auto parsed = common::json::parse(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto type = parsed->find("type");
    if (type == parsed->end() || *type != "result") return std::nullopt;
    auto usage = parsed->find("usage");
    if (usage == parsed->end() || !usage->is_object()) return std::nullopt;
    json kept = json::object();
    // The limit counts the counters kept, not the entries looked at: fractions, strings, nested
    // objects and negative numbers are passed over without using a place. If nothing qualifies,
    // the result is an empty object, not none.
    for (auto it = usage->begin(); it != usage->end() && kept.size() < MAX_USAGE_COUNTERS; ++it) {
        const json& v = it.value();
        if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) kept[it.key()] = v;
    }
    return kept;
}

std::expected<BareOutcome, std::string> run_bare(runner::Ctx& ctx, const Bare& bare) {
    // Checked first because the kind becomes part of file names.
    if (auto k = check_kind(bare.kind); !k) return std::unexpected(k.error());
    if (auto refusal = ctx.claude_refusal()) {
        log::warn("passe de la machine refusée : CLI trop ancienne", {{"kind", bare.kind}});
        return std::unexpected(*refusal);
    }
    if (auto v = store::validate_model(bare.model); !v) return std::unexpected(v.error());
    // Must come before the files are written: a second pass of the same kind would otherwise
    // overwrite those of the running one.
    auto slot = RunSlot::take(ctx.home.root, MACHINE_AGENT, bare.kind);
    if (!slot) return std::unexpected(slot.error());

    const fs::path system_file = machine_file(ctx.home, bare.kind, "system.md");
    const fs::path mcp_file = machine_file(ctx.home, bare.kind, "mcp.json");
    const fs::path settings_file = machine_file(ctx.home, bare.kind, "settings.json");
    if (auto w = home::write_private(system_file, bare.system); !w) return std::unexpected(w.error());
    if (auto w = home::write_private(mcp_file, common::json::compact(json{{"mcpServers", json::object()}})); !w)
        return std::unexpected(w.error());
    if (auto w = home::write_private(settings_file, "{}"); !w) return std::unexpected(w.error());

    std::error_code ec;
    fs::create_directories(bare.dir, ec);
    if (ec) return std::unexpected(fmt::format("dossier de la passe : {}", ec.message()));
    ::chmod(bare.dir.c_str(), 0700); // best effort: the pass still runs in a wider folder

    common::process::Spec command;
    command.program = ctx.claude.string();
    command.args = claude_cli::build_bare_args(bare.model, system_file, mcp_file, settings_file);
    command.cwd = bare.dir;
    command.in = command.out = command.err = common::process::Stdio::Pipe;
    command.new_process_group = true; // a stop reaches whatever it started
    // The id becomes a folder name under accounts/.
    if (bare.account && !accounts::valid_id(*bare.account))
        return std::unexpected(accounts::invalid_id_message(*bare.account));
    auto launch = accounts::launch_for(ctx.home, bare.account);
    if (!launch) return std::unexpected(std::move(launch.error().text));
    accounts::apply(command, *launch);
    // Set after apply, so nothing apply puts in the environment can replace it.
    command.env["CLAUDE_CODE_DISABLE_CLAUDE_MDS"] = "1";

    // The callback holds its own reference, so the storage stays valid for as long as the callback
    // exists, even past this function's return.
    auto kept = std::make_shared<KeptUsage>();
    auto on_line = [kept](std::string_view line) {
        if (auto usage = result_usage(line)) {
            std::lock_guard lock(kept->mu);
            kept->usage = std::move(*usage);
        }
    };
    // The log entry gives the prompt's length, never its text.
    auto started = start_pass(command, *slot, std::string(MACHINE_AGENT), std::move(on_line), [&] {
        log::info("passe de la machine lancée (sans outil)",
                  {{"kind", bare.kind},
                   {"model", bare.model},
                   {"prompt_chars", static_cast<std::uint64_t>(common::text::scalar_count(bare.prompt))}});
    }, claude_cli::user_line(bare.prompt));
    if (!started) return std::unexpected(started.error());
    // References into `started`, which must stay alive until the dialogue and end_pass are over.
    auto& in = started->in;
    auto& items = started->items;

    BareDialogue d;
    // One deadline covers the whole dialogue, not each line, on a steady clock that changes to the
    // system time do not move. If the output ends early without a result, timed_out stays false
    // and answer_of reports a stop instead of a delay.
    if (items->feed_until(Clock::now() + bare.timeout, [&](const Line& line) { return handle(line, in, bare, d); }))
        d.timed_out = true;

    end_pass(*started, *slot, d.result.has_value(), MACHINE_AGENT, ctx.pass_end);

    BareOutcome out = answer_of(bare, d);
    {
        // Copied after end_pass, under the same lock as the callback; it stays none if no result
        // line carried a usage object.
        std::lock_guard lock(kept->mu);
        out.usage = kept->usage;
    }
    log::info("passe de la machine terminée",
              {{"kind", bare.kind},
               {"is_error", out.is_error},
               {"timed_out", out.timed_out},
               {"rate_limited", out.rate_limited},
               {"asks", out.asks},
               {"chars", static_cast<std::uint64_t>(common::text::scalar_count(out.text))}});
    return out;
}

} // namespace dudove::oneshot
