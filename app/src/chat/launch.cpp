#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "accounts/accounts_rotation.hpp"
#include "accounts/usage_snapshot.hpp"
#include "base/claude_bin.hpp"
#include "base/claude_paths.hpp"
#include "base/config.hpp"
#include "base/engine_bins.hpp"
#include "base/engine_settings.hpp"
#include "base/log.hpp"
#include "base/state.hpp"
#include "base/assistant.hpp"
#include "base/storage.hpp"
#include "chat/chat.hpp"
#include "chat/child_start.hpp"
#include "chat/engine.hpp"
#include "chat/grok_chat.hpp"
#include "chat/launch_options.hpp"
#include "chat/resume_checks.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "engines/engines.hpp"

namespace app::chat {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LAUNCH_LOG = "kestrune::chat";
constexpr auto FALLBACK_WINDOW = std::chrono::seconds(30);

bool is_word(char c, bool underscore) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || (underscore && c == '_');
}

// Both become file names (the MCP configuration, the transcript): one plain component only.
std::expected<void, common::Error> check_names(const ChatSpawnArgs& a) {
    if (a.reuse_term_id) {
        const auto& t = *a.reuse_term_id;
        if (t.empty() || t.size() > 128 || !std::all_of(t.begin(), t.end(), [](char c) { return is_word(c, true); }))
            return std::unexpected(common::Error::invalid("invalid reuse_term_id: " + common::text::cut_with(t, 64)));
    }
    if (a.resume_session_id) {
        const auto& s = *a.resume_session_id;
        if (s.empty() || s.size() > 128 || !std::all_of(s.begin(), s.end(), [](char c) { return is_word(c, false); }))
            return std::unexpected(common::Error::invalid("invalid resume_session_id: " + common::text::cut_with(s, 64)));
    }
    return {};
}

std::string text_of(const fs::path& p) { return common::text::utf8_lossy(p.native()); }

std::optional<fs::path> utf8_home() {
    const char* home = std::getenv("HOME");
    if (!home || !common::text::is_valid_utf8(home)) return std::nullopt;
    return fs::path(home);
}

} // namespace

std::expected<ChatSpawnArgs, common::Error> parse_spawn_args(const nlohmann::ordered_json& j) {
    if (!j.is_object()) return std::unexpected(common::Error::invalid("expected an object"));
    ChatSpawnArgs a;
    auto text = [&](const char* key, std::optional<std::string>& out) -> std::expected<void, common::Error> {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return {};
        if (!it->is_string())
            return std::unexpected(common::Error::invalid(std::string("invalid type for `") + key + "`, expected a string or null"));
        out = it->get<std::string>();
        return {};
    };
    auto flag = [&](const char* key, bool& out) -> std::expected<void, common::Error> {
        auto it = j.find(key);
        if (it == j.end()) return {};
        if (!it->is_boolean()) return std::unexpected(common::Error::invalid(std::string("invalid type for `") + key + "`, expected a boolean"));
        out = it->get<bool>();
        return {};
    };
    std::optional<std::string> cwd;
    if (auto r = text("cwd", cwd); !r) return std::unexpected(r.error());
    if (!cwd) return std::unexpected(common::Error::invalid("missing field `cwd`"));
    a.cwd = *cwd;
    for (auto [key, out] : {std::pair{"resume_session_id", &a.resume_session_id}, {"model", &a.model}, {"effort", &a.effort},
                            {"agent_id", &a.agent_id}, {"org_project", &a.org_project}, {"reuse_term_id", &a.reuse_term_id},
                            {"profile", &a.profile}})
        if (auto r = text(key, *out); !r) return std::unexpected(r.error());
    if (auto r = flag("skip_permissions", a.skip_permissions); !r) return std::unexpected(r.error());
    if (auto r = flag("fast_mode", a.fast_mode); !r) return std::unexpected(r.error());
    return a;
}

fs::path canonical_lenient(const fs::path& path) {
    std::vector<fs::path> parts(path.begin(), path.end());
    for (std::size_t keep = parts.size(); keep > 0; --keep) {
        fs::path head;
        for (std::size_t i = 0; i < keep; ++i) head /= parts[i];
        std::error_code ec;
        auto canon = fs::canonical(head, ec);
        if (ec) continue;
        for (std::size_t i = keep; i < parts.size(); ++i) {
            if (parts[i] == "..") return path;
            canon /= parts[i];
        }
        return canon;
    }
    return path;
}

std::string tasks_system_prompt(std::string_view project_id, const fs::path& home) {
    const fs::path dir = home / ".kestrune" / "projects" / std::string(project_id);
    const std::string p = text_of(dir / "tasks.json"), d = text_of(dir);
    std::string t =
        "## Kestrune Agent — tableau de tâches du projet (IMPORTANT)\n"
        "L'utilisateur suit ta progression sur un tableau de tâches persistant (onglet TÂCHES, roadmap, barre de titre). C'est un fichier JSON : {0}\n"
        "Schéma : un tableau de {\"id\": string, \"text\": string, \"status\": \"pending\"|\"in_progress\"|\"completed\", \"milestone\"?: string}.\n"
        "Règles — applique-les SANS qu'on te le demande :\n"
        "- Avant tout travail multi-étapes : lis le fichier (Read) puis ajoute tes tâches prévues. AJOUTE seulement — ne supprime jamais les entrées existantes ni leurs champs inconnus.\n"
        "- Pour écrire (ajout ou changement de statut), jamais d'écriture en place — ni Edit ni Write sur tasks.json : l'app lit et écrit ce fichier en même temps que toi. Crée d'abord un temporaire au nom unique, dans le même dossier, avec Bash : mktemp \"{1}/tasks.json.XXXXXX\". Fais Read sur le chemin affiché (Write refuse un fichier existant non lu), écris-y le contenu complet avec Write, puis remplace le fichier avec Bash, chemins entre guillemets : mv \"<chemin affiché>\" \"{0}\" (si tasks.json est un lien symbolique, mv sur sa cible : \"$(realpath \"{0}\")\" — le lien reste).\n"
        "- Passe une tâche à in_progress quand tu la commences, completed quand elle est finie — au fil de l'eau, pas à la fin.\n"
        "- id : n'importe quelle string unique. milestone : phase optionnelle de la roadmap (ex. \"Backend\", \"UI\").\n"
        "- Continue d'utiliser TodoWrite pour tes sous-étapes de session ; le tableau, lui, est le plan durable visible par l'utilisateur.";
    return common::text::replace_all(common::text::replace_all(t, "{0}", p), "{1}", d);
}

// Every launch and relaunch sets them all.
void apply_project_env(common::process::Spec& cmd, const fs::path& cwd, std::optional<std::string_view> profile) {
    const auto home = utf8_home();
    if (!home || profile == launch_options::ASSISTANT) return;
    const std::string id = state::project_id_for_path(cwd);
    const fs::path root = *home / ".kestrune", folder = root / "projects" / id;
    std::error_code ec;
    fs::create_directories(folder, ec);
    cmd.env["KESTRUNE_DASHBOARD_PATH"] = text_of(folder / "dashboard.html");
    cmd.env["KESTRUNE_DASHBOARD_JSON"] = text_of(folder / "dashboard.json");
    cmd.env["KESTRUNE_PROJECT_ID"] = id;
    cmd.env["KESTRUNE_WORKFLOWS_PATH"] = text_of(root / "workflows.json");
    cmd.env["KESTRUNE_TASKS_PATH"] = text_of(folder / "tasks.json");
    cmd.env["KESTRUNE_VARIABLES_PATH"] = text_of(root / "variables.json");
    cmd.args.push_back("--append-system-prompt");
    cmd.args.push_back(tasks_system_prompt(id, *home));
}

accounts_rotation::Pick apply_account(shell::Shell& shell, common::process::Spec& cmd, std::string_view term_id,
                                      const std::optional<std::string>& prior_term) {
    const auto prior = prior_term ? accounts_rotation::account_of(*prior_term) : std::nullopt;
    auto pick = accounts_rotation::pick(prior ? std::optional<std::string_view>(*prior) : std::nullopt);
    if (pick.token) {
        cmd.env["CLAUDE_CODE_OAUTH_TOKEN"] = *pick.token;
        cmd.env["CLAUDE_CODE_SUBPROCESS_ENV_SCRUB"] = "1";
    } else {
        cmd.env["CLAUDE_CODE_OAUTH_TOKEN"] = std::nullopt;
        cmd.env["CLAUDE_CODE_SUBPROCESS_ENV_SCRUB"] = std::nullopt;
    }
    accounts_rotation::remember(shell, term_id, pick, accounts_rotation::api_key_reaches(cmd));
    return pick;
}

namespace {

void on_stderr_line(shell::Shell& shell, ChatManager& manager, std::string_view term_id, std::string_view line) {
    if (!resume_checks::line_reports_missing_conversation("stderr", line)) return;
    auto fallback = manager.take_resume_fallback(term_id);
    if (!fallback) return;
    auto args = std::move(fallback->args);
    const bool retry = args.resume_session_id &&
                       resume_checks::resume_arg_at(claude_paths::predict_jsonl_path(args.cwd, *args.resume_session_id), *args.resume_session_id);
    log::warn(LAUNCH_LOG,
              std::string("claude refused the --resume — respawning this term ONCE (") +
                  (retry ? "with --resume: the transcript is on disk after all" : "fresh: there is no transcript to come back to") + ")",
              {{"term_id", term_id}, {"stream", "stderr"}, {"retry_resumes", retry}});
    {
        std::lock_guard lock(manager.mu);
        if (auto it = manager.children.find(term_id); it != manager.children.end()) it->second.tracker->request_exit();
    }
    if (auto r = chat_spawn(shell, manager, std::move(args)); r)
        log::info(LAUNCH_LOG, "resume recovery: fresh conversation started under the same term", {{"term_id", term_id}});
    else
        log::error(LAUNCH_LOG, "resume recovery failed — the session stays dead (⏎ relance)", {{"term_id", term_id}, {"error", r.error()}});
}

} // namespace

std::expected<nlohmann::ordered_json, common::Error> chat_spawn(shell::Shell& shell, ChatManager& manager, ChatSpawnArgs args,
                                                              codex::Engines engines, GrokContext grok_context) {
    manager.attach(shell);
    if (auto ok = check_names(args); !ok) return std::unexpected(ok.error());
    // 1-3: the profile.
    std::optional<std::string> prior_profile;
    if (args.reuse_term_id) {
        std::lock_guard lock(manager.mu);
        if (auto it = manager.children.find(*args.reuse_term_id); it != manager.children.end()) prior_profile = it->second.profile;
        else if (term_is_locked(*args.reuse_term_id)) prior_profile = std::string(launch_options::ASSISTANT);
    }
    if (args.profile && *args.profile != launch_options::ASSISTANT) return std::unexpected(common::Error::invalid("profil de session inconnu : " + *args.profile));
    bool by_cwd = false;
    if (auto dir = assistant::system_dir()) by_cwd = storage::under(canonical_lenient(args.cwd), canonical_lenient(*dir));
    std::optional<std::string> profile;
    if (args.profile || by_cwd || prior_profile == launch_options::ASSISTANT) {
        profile = std::string(launch_options::ASSISTANT);
        log::info(LAUNCH_LOG, "profil assistant du Mode Agents imposé",
                  {{"requested", args.profile.has_value()}, {"by_cwd", by_cwd}, {"had_prior", prior_profile == launch_options::ASSISTANT}});
    }
    const bool grok = args.model && engines::is_grok_model(*args.model);
    const bool codex = args.model && !grok && engines::is_codex_model(*args.model);
    if (profile && (grok || codex)) return std::unexpected(common::Error::invalid("l'assistant du Mode Agents ne tourne que sur Claude"));
    const std::string term_id = args.reuse_term_id ? *args.reuse_term_id : "chat-" + common::uuid::hex(32);
    // One claude per conversation: opening one that a chat runs, or starts, is that chat.
    ConversationClaim claim;
    if (args.resume_session_id && (grok || codex))
        if (auto live = term_running({shell, manager, engines, grok_context.registry}, *args.resume_session_id,
                                     args.reuse_term_id.value_or(""))) {
            log::info(LAUNCH_LOG, "conversation already runs in a chat: its terminal is answered",
                      {{"term_id", *live}, {"session_id", *args.resume_session_id}});
            return nlohmann::ordered_json{{"term_id", *live}, {"session_id", *args.resume_session_id}, {"resumed", true}};
        }
    if (!grok && !codex && args.resume_session_id)
        if (auto refused = manager.held_elsewhere(*args.resume_session_id)) return std::unexpected(std::move(*refused));
    if (!grok && !codex) {
        auto held = manager.claim({args.resume_session_id, profile.has_value()}, term_id);
        if (auto* live = std::get_if<LiveChat>(&held)) {
            if (profile) log::info(LAUNCH_LOG, "assistant déjà ouvert : son terminal est rendu", {{"term_id", live->term_id}});
            else log::info(LAUNCH_LOG, "conversation already runs in a chat: its terminal is answered",
                           {{"term_id", live->term_id}, {"session_id", live->session_id}});
            return nlohmann::ordered_json{{"term_id", live->term_id},
                                          {"session_id", live->session_id ? nlohmann::ordered_json(*live->session_id) : nullptr},
                                          {"resumed", true}};
        }
        claim = std::get<ConversationClaim>(std::move(held));
    }
    // 4: retire what served the reused terminal.
    std::shared_ptr<session_state::Tracker> reusable;
    if (args.reuse_term_id) reusable = retire_term({shell, manager, engines, grok_context.registry}, *args.reuse_term_id);
    // 5-7.
    if (profile) lock_term(term_id);
    log::info(LAUNCH_LOG, "chat_spawn",
              {{"term_id", term_id}, {"cwd", args.cwd}, {"resume", args.resume_session_id}, {"skip", args.skip_permissions},
               {"reuse", args.reuse_term_id.has_value()}});
    // 8-10: the other engines come with their own modules.
    if (grok) {
        auto spawned = grok_chat::spawn(shell, grok_context, args, term_id, std::move(reusable));
        if (spawned && engines.registry) engines.registry->register_term(term_id, engines::EngineId::Grok);
        return spawned;
    }
    if (codex) return codex::spawn(shell, engines, term_id, args, reusable);
    // 11: Claude.
    (void)usage_snapshot::ensure_installed();
    auto program = claude_bin::resolve_opt();
    if (!program)
        return std::unexpected(common::Error::not_found(std::string(MISSING_CLAUDE)));
    common::process::Spec cmd{.program = program->native()};
    const auto pick = apply_account(shell, cmd, term_id, args.reuse_term_id);
    cmd.cwd = fs::path(args.cwd);
    cmd.args = fixed_arguments();
    launch_options::apply_permission_flags(cmd, args.skip_permissions, profile);
    launch_options::apply_fast_mode(cmd, args.fast_mode);
    launch_options::apply_project_trust(cmd, args.cwd, profile);
    std::optional<std::string> resume_id;
    if (args.resume_session_id) resume_id = resume_checks::resume_arg_for(args.cwd, *args.resume_session_id);
    if (resume_id) {
        cmd.args.push_back("--resume");
        cmd.args.push_back(*resume_id);
    }
    if (args.model) {
        cmd.args.push_back("--model");
        cmd.args.push_back(*args.model);
    }
    auto config = config::read_global_config();
    const auto& global = config ? *config : config::GlobalConfig{};
    apply_effort(cmd, term_id, args.effort, global.claude_engine_settings());
    const auto mcp_file = launch_options::apply_mcp_config(cmd, term_id, resume_id, profile);
    engine_settings::apply_engine_settings(cmd, engine_settings::Engine::claude, global);
    engine_settings::keep_own_keys(cmd, engine_settings::Engine::claude);
    apply_project_env(cmd, args.cwd, profile);
    std::shared_ptr<session_state::Tracker> tracker;
    if (reusable && reusable->provider() == session_state::Provider::claude) tracker = reusable;
    else tracker = session_state::Tracker::create(shell, {.provider = session_state::Provider::claude, .agent_id = args.agent_id,
                                                          .org_project = args.org_project, .cwd = args.cwd});
    if (resume_id) tracker->set_session_id(*resume_id);
    ChatSpawnArgs copy = args;
    copy.profile = profile;
    ChildStart start{.term_id = term_id,
                     .record = {.cwd = args.cwd, .session_id = resume_id, .profile = profile, .effort = args.effort, .account = pick.id,
                                .agent_id = args.agent_id, .org_project = args.org_project,
                                .resume_fallback = arm_resume_fallback(resume_id, term_id, std::move(copy), manager.clock()),
                                .tracker = tracker, .skip_permissions = args.skip_permissions, .fast_mode = args.fast_mode},
                     .spawned = {.resume = resume_id.has_value(), .reuse = args.reuse_term_id.has_value(),
                                 .skip_permissions = args.skip_permissions, .model = args.model, .effort = args.effort},
                     .spawn_error = "spawn claude: "};
    if (auto started = start_child(shell, manager, std::move(cmd), std::move(start)); !started) {
        discard_mcp_file(term_id, mcp_file);
        return std::unexpected(started.error());
    }
    if (engines.registry) engines.registry->register_term(term_id, engines::EngineId::Claude);
    return nlohmann::ordered_json{{"term_id", term_id}, {"session_id", nullptr}, {"resumed", resume_id.has_value()}};
}

std::vector<std::string> fixed_arguments() {
    return {"--print", "--output-format", "stream-json", "--input-format", "stream-json", "--verbose", "--include-partial-messages"};
}

void apply_effort(common::process::Spec& cmd, std::string_view term_id, const std::optional<std::string>& effort,
                  const config::ClaudeEngineSettings& settings) {
    auto chosen = engine_settings::effort_for_spawn(effort, settings);
    if (!chosen) return;
    const bool asked = effort && !common::text::trim(*effort).empty();
    log::info(LAUNCH_LOG, "effort flag", {{"term_id", term_id}, {"effort", *chosen}, {"source", asked ? "session" : "settings-default"}});
    cmd.args.push_back("--effort");
    cmd.args.push_back(*chosen);
}

std::optional<ResumeFallback> arm_resume_fallback(const std::optional<std::string>& resume_id, std::string_view term_id,
                                                  ChatSpawnArgs args, const common::Clock& clock) {
    if (!resume_id || args.fallback_respawn) return std::nullopt;
    if (args.resume_session_id) args.resume_session_id = resume_id;
    args.reuse_term_id = std::string(term_id);
    args.fallback_respawn = true;
    return ResumeFallback{std::move(args), clock.steady_now() + FALLBACK_WINDOW};
}

void discard_mcp_file(std::string_view term_id, const std::optional<fs::path>& file) {
    if (!file) return;
    std::error_code ec;
    fs::remove(*file, ec);
    if (ec) log::warn(LAUNCH_LOG, "config MCP de session non retirée après un lancement échoué",
                      {{"term_id", term_id}, {"e", ec.message()}});
    else log::info(LAUNCH_LOG, "config MCP de session retirée : lancement échoué", {{"term_id", term_id}});
}

std::expected<void, common::Error> start_child(shell::Shell& shell, ChatManager& manager, common::process::Spec cmd, ChildStart start) {
    cmd.in = cmd.out = cmd.err = common::process::Stdio::Pipe;
    // Its own group, and a mark of its own on all it starts: the CLI's Bash tools run in sessions
    // of their own, out of the group's reach, and end with the chat too.
    cmd.new_process_group = true;
    cmd.whole_tree = true;
    auto spawned = common::process::spawn(cmd);
    if (!spawned) return std::unexpected(common::Error::io(std::string(start.spawn_error) + spawned.error()));
    auto process = std::make_shared<common::process::Child>(std::move(*spawned));
    for (auto [pipe, missing] : {std::pair{&process->stdin_pipe(), "claude stdin missing"}, {&process->stdout_pipe(), "claude stdout missing"},
                                 {&process->stderr_pipe(), "claude stderr missing"}}) {
        if (*pipe) continue;
        (void)process->kill_group(SIGKILL);
        manager.reap_in_background(process);
        return std::unexpected(common::Error::io(missing));
    }
    common::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, process->pid(), 0)));
    auto io = std::make_shared<ChildIo>();
    const auto now = std::max<std::int64_t>(0, manager.clock().now_ms());
    io->last_output_ms = now;
    io->last_user_input_ms = now;
    io->stdin_fd = std::move(process->stdin_pipe());
    common::UniqueFd out = std::move(process->stdout_pipe()), err = std::move(process->stderr_pipe());
    auto tracker = start.record.tracker;
    const std::string term_id = start.term_id;
    // The heartbeats run only while a turn is open: the watcher is woken when one opens.
    tracker->on_turn_open(manager.waker());
    // "spawned" first: the readers take the tracker's generation it starts.
    start.record.generation = tracker->spawn(term_id, std::move(start.spawned));
    start.record.process = process;
    start.record.io = io;
    {
        std::lock_guard lock(manager.mu);
        auto [it, fresh] = manager.children.try_emplace(term_id);
        if (!fresh) {
            // A child registered meanwhile under this id: it goes, its tracker is ours now.
            if (it->second.tracker != tracker) it->second.tracker->request_exit();
            it->second.io->in_flight = false;
            (void)it->second.process->kill_group(SIGKILL);
            manager.reap_in_background(it->second.process);
        }
        it->second = std::move(start.record);
        manager.claims_end_locked(term_id);
    }
    session_state::ReaderHooks out_hooks{.session_id = [&manager](std::string_view term, std::string_view sid) {
        manager.set_session_id_once(term, sid);
    }};
    session_state::ReaderHooks err_hooks{.stderr_line = [&shell, &manager](std::string_view term, std::string_view line) {
        on_stderr_line(shell, manager, term, line);
    }};
    for (bool is_out : {true, false}) {
        auto reader = session_state::spawn_reader(shell, term_id, std::move(is_out ? out : err), is_out, pidfd.get(), io, tracker,
                                                  is_out ? std::move(out_hooks) : std::move(err_hooks), manager.clock());
        if (reader) manager.keep_reader(std::move(*reader));
        else log::error(LAUNCH_LOG, "failed to spawn thread", {{"term_id", term_id}, {"error", reader.error()}});
    }
    if (pidfd) manager.watch(term_id, process, std::move(pidfd));
    return {};
}

shell::Outcome chat_spawn_command(shell::Ctx& ctx, const shell::Args& args) {
    auto parsed = parse_spawn_args(args.value("args"));
    if (!parsed) return std::unexpected(common::Error::invalid(shell::invalid_args("args", ctx.command, parsed.error().text)));
    return chat_spawn(ctx.shell, ctx.state<ChatManager>(), std::move(*parsed), codex::engines_of(ctx.states),
                      GrokContext{ctx.states.get<engines::GrokRegistry>()});
}

shell::Outcome chat_send_user_text(shell::Ctx& ctx, const shell::Args& args) {
    const auto& term = args.text("termId");
    const auto& text = args.text("text");
    log::debug(LAUNCH_LOG, "chat_send_user_text", {{"term_id", term}, {"chars", common::text::scalar_count(text)}});
    if (auto sent = engine_for(engine_set(ctx), term)->send_text(text); !sent) return std::unexpected(sent.error());
    return shell::Value(nullptr);
}

shell::Outcome chat_send_tool_result(shell::Ctx& ctx, const shell::Args& args) {
    const auto& term = args.text("termId");
    const auto& content = args.text("content");
    log::debug(LAUNCH_LOG, "chat_send_tool_result",
               {{"term_id", term}, {"tool_use_id", args.text("toolUseId")}, {"chars", common::text::scalar_count(content)}});
    if (auto sent = engine_for(engine_set(ctx), term)->send_tool_result(args.text("toolUseId"), content); !sent)
        return std::unexpected(sent.error());
    return shell::Value(nullptr);
}

shell::Outcome chat_kill(shell::Ctx& ctx, const shell::Args& args) {
    const auto& term = args.text("termId");
    log::info(LAUNCH_LOG, "chat_kill", {{"term_id", term}});
    (void)retire_term(engine_set(ctx), term);
    return shell::Value(nullptr);
}

} // namespace app::chat
