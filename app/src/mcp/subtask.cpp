#include "mcp/subtask.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/claude_bin.hpp"
#include "base/engine_settings.hpp"
#include "base/project_trust.hpp"
#include "common/file.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "mcp/sessions.hpp"

namespace app::mcp {

namespace fs = std::filesystem;

namespace {

constexpr int MAX_RUNNING = 3;
constexpr std::size_t MAX_PROMPT = 200'000, OUTPUT_CHARS = 50'000, LABEL_BYTES = 60, ERR_LINES = 20;
// What a reply may hold before the rest is dropped: far above any answer, short of exhausting memory.
constexpr std::size_t MAX_OUTPUT_BYTES = 256u << 20;

std::atomic<int> SUBTASK_COUNT{0};

// Taken when a sub-task starts, given back on every way out.
struct Slot {
    int before = SUBTASK_COUNT.fetch_add(1);
    ~Slot() { SUBTASK_COUNT.fetch_sub(1); }
};

std::string label_of(const std::string& description) {
    if (description.size() <= LABEL_BYTES) return description;
    std::size_t end = LABEL_BYTES;
    while (end > 0 && (static_cast<unsigned char>(description[end]) & 0xC0) == 0x80) --end;
    return description.substr(0, end) + "…";
}

std::string arg_string(const Json& args, const char* key) {
    auto it = args.find(key);
    return it->get<std::string>();
}
bool has_string(const Json& args, const char* key) {
    if (!args.is_object()) return false;
    auto it = args.find(key);
    return it != args.end() && it->is_string();
}

// Whether the calling session itself runs without permission prompts: its saved tab says so.
bool caller_skips_permissions() {
    auto session = env_text("KESTRUNE_SESSION_ID");
    if (!session) return false;
    auto tab = saved_session(*session);
    if (!tab) return false;
    auto it = tab->find("skip_permissions");
    return it != tab->end() && it->is_boolean() && it->get<bool>();
}

// The first 20 lines of the child's standard error, line feeds between them.
std::string first_lines(const std::string& err) {
    const std::string text = common::text::utf8_lossy(err);
    std::vector<std::string> lines;
    std::string_view rest = text;
    while (!rest.empty() && lines.size() < ERR_LINES) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return common::text::join(lines, "\n");
}

// The whole reply, kept private under the data root's logs when the answer is cut.
std::optional<fs::path> keep_full_output(std::string_view output) {
    auto root = kestrune_dir();
    if (!root) return std::nullopt;
    const fs::path dir = *root / "logs";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::nullopt;
    static std::atomic<unsigned> seq{0};
    const fs::path file = dir / fmt::format("subtask-{}-{}-{}.txt", now_ms(), ::getpid(), seq++);
    if (!common::file::write_atomic(file, output, {.mode = 0600, .place = common::file::Place::Create})) return std::nullopt;
    return file;
}

} // namespace

std::expected<fs::path, std::string> subtask_folder(const std::optional<std::string>& cwd) {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (ec) return std::unexpected("the caller's folder cannot be read: " + ec.message());
    if (cwd && cwd->empty()) return std::unexpected(std::string("cwd cannot be empty"));
    const fs::path asked = cwd ? here / fs::path(*cwd) : here;
    fs::path folder = fs::canonical(asked, ec);
    if (ec || !fs::is_directory(folder, ec)) return std::unexpected("no such folder: " + common::text::utf8_lossy(asked.native()));
    return folder;
}

int running_subtasks() { return SUBTASK_COUNT.load(); }

Result<Json> tool_run_subtask(const Json& args, const SubtaskOptions& options) {
    if (!has_string(args, "prompt")) return std::unexpected("missing prompt");
    const std::string prompt(common::text::trim(arg_string(args, "prompt")));
    if (prompt.empty()) return std::unexpected("prompt cannot be empty");
    if (const auto n = common::text::scalar_count(prompt); n > MAX_PROMPT)
        return std::unexpected(fmt::format("prompt too large ({} chars > {})", n, MAX_PROMPT));
    const std::string description =
        has_string(args, "description") ? std::string(common::text::trim(arg_string(args, "description"))) : "subtask";
    const std::optional<std::string> cwd = has_string(args, "cwd") ? std::optional(arg_string(args, "cwd")) : std::nullopt;
    const std::optional<std::string> model =
        has_string(args, "model") ? std::optional(arg_string(args, "model")) : std::nullopt;

    Slot slot;
    if (slot.before >= MAX_RUNNING)
        return std::unexpected(fmt::format(
            "Too many concurrent sub-tasks ({}/{}). Wait for one to finish before launching another.", slot.before,
            MAX_RUNNING));
    // Found as the chats find it: the program the owner named first.
    auto claude = claude_bin::resolve_opt();
    if (!claude) return std::unexpected("claude CLI not found in PATH or fallback paths");

    auto folder = subtask_folder(cwd);
    if (!folder) return std::unexpected(folder.error());
    const std::string workdir = common::text::utf8_lossy(folder->native());
    // The prompt goes on standard input: an argument is capped at 128 KiB, and a prompt that
    // begins with "-" would read as an option.
    common::process::Spec spec{.program = claude->string(), .args = {"--print"}, .cwd = *folder};
    if (caller_skips_permissions()) spec.args.push_back("--dangerously-skip-permissions");
    // The folder it runs in is judged as a chat of that folder is, whoever asked.
    const auto trust = project_trust::launch(*folder);
    for (const auto& a : trust.claude_args) spec.args.push_back(a);
    for (const auto& [k, v] : trust.claude_env) spec.env[k] = v;
    engine_settings::keep_own_keys(spec, engine_settings::Engine::claude);
    if (model) {
        spec.args.push_back("--model");
        spec.args.push_back(*model);
    }
    spec.in = common::process::Stdio::Pipe;
    spec.new_process_group = true; // the time limit ends what the sub-task started too

    const std::string label = label_of(description);
    std::fprintf(stderr, "[kestrune-mcp] subtask START — \"%s\" cwd=%s trusted=%s\n", label.c_str(), workdir.c_str(),
                 trust.trusted ? "yes" : "no");
    const auto started = std::chrono::steady_clock::now();
    auto ran = common::process::run(spec, options.limit, prompt, MAX_OUTPUT_BYTES);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                             .count();
    if (!ran) return std::unexpected("spawn claude --print -p: " + ran.error());
    if (ran->timed_out) {
        std::fprintf(stderr, "[kestrune-mcp] subtask FAILED — \"%s\" exit=-1 elapsed=%lldms\n", label.c_str(),
                     static_cast<long long>(elapsed));
        // The limit the catalogue announces, whatever a test sets.
        return std::unexpected("sub-task timed out after 30 min");
    }
    if (ran->status != 0) {
        const int code = ran->signal != 0 ? -1 : ran->status;
        std::fprintf(stderr, "[kestrune-mcp] subtask FAILED — \"%s\" exit=%d elapsed=%lldms\n", label.c_str(), code,
                     static_cast<long long>(elapsed));
        return std::unexpected(fmt::format("sub-task exited {}: {}", code, first_lines(ran->err)));
    }
    const std::string output = common::text::utf8_lossy(ran->out);
    const std::size_t chars = common::text::scalar_count(output);
    const bool truncated = chars > OUTPUT_CHARS;
    std::string answer = output;
    std::string kept;
    if (truncated) {
        answer = std::string(common::text::take_scalars(output, OUTPUT_CHARS)) +
                 "\n\n…(truncated, full output in kestrune-mcp logs)";
        auto file = keep_full_output(output);
        kept = file ? " output=" + file->string() : " output not kept";
    }
    std::fprintf(stderr, "[kestrune-mcp] subtask DONE — \"%s\" elapsed=%lldms chars=%zu%s%s\n", label.c_str(),
                 static_cast<long long>(elapsed), chars, truncated ? " (truncated)" : "", kept.c_str());
    return Json{{"ok", true},
                {"description", description},
                {"elapsed_ms", static_cast<std::uint64_t>(elapsed)},
                {"chars", chars},
                {"truncated", truncated},
                {"output", std::move(answer)}};
}

} // namespace app::mcp
