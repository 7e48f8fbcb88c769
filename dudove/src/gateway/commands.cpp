// Slash commands: what a user's "/…" to an agent's bot does. Every reply is Markdown queued in the
// outbox as an answer to the command; nothing here waits for Telegram or for a turn.
#include <algorithm>

#include <fmt/format.h>

#include "browser/sites.hpp"
#include "claude/quota.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"
#include "runner/quota_pause.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"
#include "tasks/store.hpp"
#include "telegram/texts.hpp"

namespace dudove::telegram {

namespace log = common::log;
using rules::Command;

namespace {

// A bare clause with no capital or full stop, because quota_override places it both after "aucun —
// " and on its own, where model_command puts it behind "mais".
constexpr std::string_view PAUSED_FOR_QUOTA = "conversation en pause tant que le quota est presque atteint";

// The word written to the log for a command, so what an unknown command's text held stays out of
// that entry. The switch has no default, which lets the compiler warn when a new Kind has no case;
// the last return covers a value outside the enum.
std::string_view command_word(Command::Kind kind) {
    switch (kind) {
    case Command::Kind::Status: return "status";
    case Command::Kind::Stop: return "stop";
    case Command::Kind::New: return "new";
    case Command::Kind::Model: return "model";
    case Command::Kind::Memory: return "memory";
    case Command::Kind::Tasks: return "tasks";
    case Command::Kind::Help: return "help";
    case Command::Kind::Start: return "start";
    case Command::Kind::NavigateurOff: return "navigateur_off";
    case Command::Kind::Unknown: return "inconnue";
    }
    return "inconnue";
}

// The name goes through texts::plain because it lands inside Markdown bold, where its own
// characters could otherwise be read as formatting. The Unknown case appends this same text below
// its error.
std::string help_text(std::string_view name) {
    return fmt::format(
        "Je suis **{}**. Écris-moi simplement ; dans le groupe, mentionne-moi ou réponds à un de mes messages.\n\n"
        "/status — état, modèle, session\n"
        "/stop — interrompre le tour en cours\n"
        "/new — nouvelle session (la mémoire reste)\n"
        "/model sonnet | opus | fable | haiku | identifiant — changer de modèle\n"
        "/memory — ma mémoire et ses jauges (en privé)\n"
        "/tasks — tâches planifiées\n"
        "/navigateur_off — couper toutes les connexions copiées (navigateur des agents)\n\n"
        "ℹ️ {}",
        texts::plain(name), "les vraies demandes de validation ont toujours des boutons");
}

std::string delivery_word(tasks::Deliver d) {
    switch (d) {
    case tasks::Deliver::Private: return "privé";
    case tasks::Deliver::Group: return "groupe";
    case tasks::Deliver::None: return "aucune";
    }
    return "aucune";
}

} // namespace

// Tells whether the quota guard currently puts something else in place of the agent's chosen
// model. An empty result means the choice stands. Otherwise the first string describes what runs
// now, for the "modèle en cours" line, and the second is a clause that fits after "mais" when a
// change is confirmed.
std::optional<std::pair<std::string, std::string>> Gateway::quota_override(const store::AgentConfig& record) {
    // An agent without an account of its own counts against the "machine" subscription, so the
    // activity check needs that name as its fallback.
    const std::string subscription = record.account.value_or("machine");
    if (!ctx_->quota || !ctx_->quota->is_active(subscription)) return std::nullopt;
    // A pause is tested before the fallback model: while the conversation is paused no model runs,
    // so naming one would mislead the user.
    if (runner::quota_pause_decision(*ctx_, record).pause)
        return std::pair{fmt::format("aucun — {}", PAUSED_FOR_QUOTA), std::string(PAUSED_FOR_QUOTA)};
    const std::string running = runner::conversation_model(*ctx_, record);
    if (running == record.model) return std::nullopt;
    const std::string label = rules::model_label(running);
    return std::pair{fmt::format("{} (`{}`), secours tant que le quota est presque atteint", label, running),
                     fmt::format("{} utilisé tant que le quota est presque atteint", label)};
}

// Runs one parsed command to its end and replies through send_md as an answer to the message that
// carried it. An agent without a runner is turned away first, so each case below can use r freely.
void Gateway::on_command(const std::string& agent, const rules::Incoming& m, const Command& command) {
    const auto reply = [&](std::string_view md) { send_md(agent, m.chat_id, m.message_id, md); };
    auto r = runners_->find(agent);
    if (!r) {
        reply("⚠️ agent introuvable");
        return;
    }
    log::info("telegram: commande", {{"agent", agent}, {"user", m.from_id}, {"command", command_word(command.kind)}});
    const auto& home = ctx_->home;
    auto record = store::get(home, agent);
    // An unreadable record does not block the command: the agent's id stands in for its name, and
    // /help and /stop still work. The cases that need the configuration read it themselves and
    // report their own error.
    const std::string name = record ? record->name : agent;
    const bool group = m.chat_kind == rules::ChatKind::Group;

    switch (command.kind) {
    case Command::Kind::Help:
    case Command::Kind::Start: reply(help_text(name)); return;
    case Command::Kind::Unknown:
        reply(fmt::format("commande inconnue : {}\n\n{}", texts::code("/" + command.arg), help_text(name)));
        return;
    case Command::Kind::Status: {
        auto fresh = store::get(home, agent);
        if (!fresh) {
            reply(fmt::format("⚠️ {}", fresh.error().text));
            return;
        }
        // Approvals are listed for all agents together, so the ones of this agent are counted by
        // adding the comparison, 1 for a match and 0 otherwise. Without an approvals object the
        // count stays 0.
        std::size_t pending = 0;
        if (ctx_->approvals)
            for (const auto& p : ctx_->approvals->list()) pending += p.agent == agent;
        std::optional<std::string> session = r->session_id();
        // Everyone in a group reads the reply, so an existing session id is replaced by a
        // placeholder. An absent one stays absent, and the status can still tell the two apart.
        if (group && session) session = "masquée";
        reply(texts::status_md(fresh->name, fresh->model, fresh->effort, runner::name(r->state()), session,
                               r->held_count(), pending));
        return;
    }
    case Command::Kind::Stop: {
        // The state is read once and kept, because stopping changes it: the relay mark and the
        // wording of the reply must both rest on what was true before the stop.
        const bool working = r->state() == runner::State::working;
        // The mark is set before the stop request, since the turn may end while stop_detailed is
        // still running. If nothing was signalled, the mark is taken back, so that it does not
        // outlive this command.
        if (working) relay_.note_stop(agent);
        const runner::StopOutcome outcome = r->stop_detailed();
        if (working && !outcome.signalled) relay_.forget_stop(agent);
        if (working && outcome.signalled)
            reply("⏹ tour interrompu.");
        else if (outcome.wait == true)
            reply("⏹ attente annulée — le message en attente ne sera pas envoyé.");
        else if (outcome.wait)
            reply("⏹ attente de limite d'abonnement annulée.");
        else
            reply("⏹ rien en cours.");
        return;
    }
    case Command::Kind::New:
        // As for /stop, the relay is told before the runner acts, and just when a turn is under
        // way.
        if (r->state() == runner::State::working) relay_.note_stop(agent);
        r->new_session();
        reply("🆕 nouvelle session au prochain message (la mémoire est gardée).");
        return;
    case Command::Kind::Model: model_command(agent, *r, command.arg, reply); return;
    case Command::Kind::Memory: {
        // A private chat needs no setting. For a group the setting is copied out under
        // settings_mu_, and the lock is released before the memory files are read or a reply is
        // queued.
        bool allowed_here = !group;
        if (group) {
            std::lock_guard lock(settings_mu_);
            allowed_here = settings_.memory_in_group;
        }
        if (!allowed_here) {
            log::info("telegram: /memory refusé hors privé", {{"agent", agent}, {"chat", m.chat_id}});
            reply("📒 /memory : en privé seulement");
            return;
        }
        auto view = texts::memory_md(home.agent_dir(agent));
        reply(view ? *view : fmt::format("⚠️ {}", common::redact::redact(view.error())));
        return;
    }
    case Command::Kind::Tasks: {
        auto all = tasks::list(home, agent);
        if (!all) {
            reply(fmt::format("⚠️ {}", common::redact::redact(all.error().text)));
            return;
        }
        // One Local serves both the cadence labels and the table, so that all times in the reply
        // use the same zone rules.
        const clock::Local local;
        std::vector<texts::TaskLine> lines;
        for (const auto& t : *all)
            lines.push_back({t.title, t.cadence.label(local), t.next_run_ms, delivery_word(t.deliver), t.paused});
        reply(texts::tasks_md(lines, local));
        return;
    }
    case Command::Kind::NavigateurOff: {
        // This command cuts connections for the whole machine and not just for this agent, so the
        // sender is checked against the allowed list here. A refused sender gets a log entry and
        // no reply.
        bool allowed = false;
        {
            std::lock_guard lock(settings_mu_);
            allowed = is_allowed(settings_, m.from_id);
        }
        if (!allowed) {
            log::warn("telegram: /navigateur_off d'un compte non autorisé — ignoré",
                      {{"agent", agent}, {"user", m.from_id}});
            return;
        }
        // Without a browser object there is nothing to cut, and a default-built expected<void>
        // counts as success. The sender's id is passed along as the origin of the cut.
        auto cut = ctx_->browser ? ctx_->browser->cut_all(fmt::format("telegram:{}", m.from_id))
                                 : std::expected<void, std::string>();
        if (cut) {
            reply("🔌 Toutes les connexions copiées sont coupées sur cette machine. Les agents devront redemander "
                  "chaque site. Pour fermer aussi la session chez le site, déconnecte-toi depuis ton Chrome.");
            return;
        }
        log::error("telegram: /navigateur_off — coupure incomplète", {{"agent", agent}, {"error", cut.error()}});
        reply(texts::browser_off_incomplete(common::redact::redact(cut.error())));
        return;
    }
    }
}

// Shows the model when the argument is blank, otherwise changes it. The change is stored first,
// and then either left to the relay until the turn ends or given to the runner at once.
void Gateway::model_command(const std::string& agent, runner::Runner& r, std::string_view arg,
                            const std::function<void(std::string_view)>& reply) {
    const auto& home = ctx_->home;
    if (common::text::trim(arg).empty()) {
        auto record = store::get(home, agent);
        if (!record) {
            log::warn("telegram: /model — config illisible", {{"agent", agent}, {"error", record.error().text}});
            reply(rules::MODEL_USAGE);
            return;
        }
        if (auto over = quota_override(*record))
            reply(fmt::format("🧠 modèle en cours : {}\nmodèle choisi : {} (`{}`)\n\n{}", over->first,
                              rules::model_label(record->model), record->model, rules::MODEL_USAGE));
        else
            reply(fmt::format("🧠 modèle actuel : `{}`\n\n{}", record->model, rules::MODEL_USAGE));
        return;
    }
    // On failure the error is itself the text for the user, so it is sent as it stands and nothing
    // is stored.
    auto id = rules::resolve_model(arg);
    if (!id) {
        reply(id.error());
        return;
    }
    // The update returns the changed record, which quota_override takes below. It therefore judges
    // the new model and not the one that was replaced.
    auto updated = store::update(home, agent, [&](store::AgentConfig& c) {
        c.model = *id;
        return c;
    });
    if (!updated) {
        reply(fmt::format("⚠️ modèle non changé : {}", updated.error().message()));
        return;
    }
    std::string shown = fmt::format("`{}`", *id);
    if (auto over = quota_override(*updated)) {
        log::info("telegram: /model — modèle remplacé par le garde-fou quota",
                  {{"agent", agent}, {"model", *id}, {"current", over->first}});
        shown = fmt::format("{} (`{}`), mais {}", rules::model_label(*id), *id, over->second);
    }
    // The state is passed as a function, so the relay can read it at the moment it decides instead
    // of relying on a value taken earlier. When it answers true, model_changed must not be called
    // here, as the turn is still running.
    const bool later = relay_.defer_model(agent, [&] { return r.state() == runner::State::working; });
    if (later) {
        log::info("telegram: modèle changé, appliqué après le tour", {{"agent", agent}, {"model", *id}});
        reply(fmt::format("🧠 modèle → {} — appliqué après le tour en cours.", shown));
        return;
    }
    r.model_changed();
    log::info("telegram: modèle changé", {{"agent", agent}, {"model", *id}});
    reply(fmt::format("🧠 modèle : {} — la conversation continue au prochain message.", shown));
}

} // namespace dudove::telegram
