/*
 * Carries out what a lead asks for its team, an edit of a member's field or the creation of an
 * agent, and enters it in that lead's journal. gate tells the caller whether the owner must agree
 * and which version of a shared skill was looked at; the action then reaches apply through
 * apply_free, which draws on a daily allowance, or through settle, which acts on the owner's
 * answer to a card. An edit is entered as pending before it is made, then withdrawn, amended or
 * settled, whereas a creation is entered afterwards. Errors carry a flag saying whether the change
 * was made all the same, and that flag decides whether the allowance is returned and what the lead
 * is told.
 */
#include "team/apply.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "base/checks.hpp"
#include "events/msg.hpp"
#include "skills/library.hpp"
#include "store/memory.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "skills/skill_usage.hpp"
#include "tasks/skill_users.hpp"
#include "team/journal.hpp"

namespace dudove::team::apply {

namespace log = common::log;
using chief::actions::Board;
using chief::mail::Out;

namespace {

// Opens the error text of a change that did take effect. It goes with made_but, so that the
// wording and the flag agree.
constexpr std::string_view MADE_BUT = "appliqué, mais";

using common::json::text_at;

// The lead hears of its cards through its points inbox; a lost note is only logged.
void tell(const home::Home& home, std::string_view lead, std::string text, std::int64_t now_ms) {
    team::inbox::tell(home, lead, text, now_ms);
}

// What went wrong after the change was made: the lead hears it was made all the same.
Unapplied made_but(Error error) { return {std::move(error), true}; }

// What a change replaced and what it left in place; before is empty when there was nothing
// earlier, as for a skill that did not exist yet. planned_change and the change_ functions must
// fill it the same way, because apply_edit compares the two to decide whether the journal entry
// needs amending.
struct Change {
    std::optional<std::string> before;
    std::string after;
};

// The old value is taken inside the update, from the record being changed and not from the copy
// the caller read earlier, so a write that came in between shows up in before. Any champ other
// than the first three lands on effort, so callers must pass one of the four record fields, as
// apply_edit does.
std::expected<Change, Error> change_record(const home::Home& home, const std::string& member, const std::string& champ,
                                           const std::string& text) {
    Change change{std::nullopt, text};
    auto updated = store::update(home, member, [&](store::AgentConfig& c) {
        if (champ == "nom") change.before = std::exchange(c.name, text);
        else if (champ == "consignes") change.before = std::exchange(c.role, text);
        else if (champ == "modele") change.before = std::exchange(c.model, text);
        else change.before = std::exchange(c.effort, text);
    });
    if (!updated) {
        // An error flagged as a read becomes not_found; any other is passed on as the store
        // reports it.
        if (updated.error().is_read()) return std::unexpected(Error::not_found(updated.error().message()));
        return std::unexpected(updated.error().failure());
    }
    return change;
}

std::expected<Change, Error> change_soul(const home::Home& home, const std::string& member, const std::string& text) {
    const auto path = home.agent_dir(member) / "SOUL.md";
    auto old = common::file::read_if_exists(path);
    // Stops before the write: without the old text the journal could not say what was replaced.
    if (!old) return std::unexpected(Error::io(fmt::format("SOUL.md illisible : {}", common::errno_text(old.error()))));
    if (auto written = home::write_private(path, text); !written) return std::unexpected(Error::io(written.error()));
    return Change{std::move(*old), text};
}

// The memory is replaced on condition that it still equals the text read on the first line. If
// another writer got in between, nothing is overwritten and the lead is asked to try again.
std::expected<Change, Error> change_memory(const home::Home& home, const std::string& member, const std::string& text) {
    auto before = journal::memory_text(home, member);
    if (!before) return std::unexpected(Error::io(before.error().text));
    auto written = memory::replace_all_if(home.agent_dir(member), memory::Target::Memory, text, *before);
    if (!written) {
        const auto& e = written.error();
        // Each case returns. A kind added to the enum without a case here would drop out of the
        // switch and go on to the code below as if the write had succeeded.
        switch (e.kind) {
        case memory::ReplaceError::Kind::Refused: return std::unexpected(Error::invalid(e.text));
        case memory::ReplaceError::Kind::Busy: return std::unexpected(Error::busy(std::string(memory::BUSY_MESSAGE)));
        case memory::ReplaceError::Kind::Failed: return std::unexpected(Error::io(e.text));
        case memory::ReplaceError::Kind::Changed:
            return std::unexpected(Error::conflict("la mémoire a changé pendant l'écriture : réessaie"));
        }
    }
    // Read back because the memory may keep the entries in another form than the text asked for,
    // and the journal has to hold what is really stored.
    auto after = journal::memory_text(home, member);
    if (!after) return std::unexpected(Error::io(after.error().text));
    return Change{std::move(*before), std::move(*after)};
}

// The shared skill rewritten only while it is still the version the action was checked against.
std::expected<Change, Error> change_skill(const home::Home& home, const store::AgentConfig& lead,
                                          const std::string& skill, const std::string& text, std::string_view via,
                                          const std::optional<std::string>& base_sha, std::int64_t now_ms) {
    // The message names the moment the skill was last known: the owner's agreement for a "tap",
    // the lead's own reading for a free edit.
    const std::string moved =
        fmt::format("le skill a changé depuis {} : rien n'a été fait", via == "tap" ? "l'accord" : "sa lecture");
    Change change;
    std::optional<std::string> read_sha;
    // No base_sha means the skill did not exist when the action was checked. The guard then
    // expects the marker for an absent skill, so one created in the meantime is a conflict and is
    // not overwritten.
    const std::string base = base_sha.value_or(std::string(skills::ABSENT));
    if (base_sha) {
        auto current = skills::read(home, skill);
        if (!current) return std::unexpected(Error::conflict(moved));
        // The digest of the very text that goes into before. The guard compares it again at the
        // write, so that the journal cannot hold an old text other than the one replaced.
        read_sha = skills::sha256_hex(*current);
        change.before = std::move(*current);
    }
    const auto op = skills::WriteOp::full(text);
    auto preview = skills::preview(home, skill, op);
    if (!preview) return std::unexpected(Error::invalid(std::move(preview.error().text)));
    // The text as the skill library would store it, not the raw text of the action; planned_change
    // takes it from the same preview.
    change.after = preview->text;
    // Set by the guard through its reference capture. The error from the write alone does not tell
    // a refusal by the guard from another failure, and the two are reported differently.
    bool moved_under = false;
    const skills::Check guard = [&](std::string_view now_sha, std::string_view) -> std::expected<void, Error> {
        // Both digests must agree with the one found at the write. If the action was checked
        // against A, the read above gave B and the file is back at A by now, the write is still
        // refused, because before holds B.
        if (now_sha == base && (!read_sha || now_sha == *read_sha)) return {};
        moved_under = true;
        return std::unexpected(Error::conflict(moved));
    };
    auto written = skills::apply(home, skill, op, lead.id, guard, now_ms);
    if (!written) {
        // With the flag unset, the library itself refused or failed, and its own text is passed on
        // as invalid.
        if (!moved_under) return std::unexpected(Error::invalid(std::move(written.error().text)));
        log::warn("[team] skill changé entre le contrôle et l'écriture : rien n'a été fait",
                  {{"lead", lead.id}, {"skill", skill}, {"via", via}});
        return std::unexpected(Error::conflict(moved));
    }
    return change;
}

// What the change will be, read before it is made so that its entry is on disk first.
std::expected<Change, Error> planned_change(const home::Home& home, const store::AgentConfig& member,
                                            const std::string& champ, const Out& action,
                                            const std::optional<std::string>& base_sha) {
    // For the record fields the plan pairs the value just read with the text asked for. When
    // nobody else writes in between, change_record finds the same pair and the entry needs no
    // amending.
    if (champ == "nom") return Change{member.name, action.text};
    if (champ == "consignes") return Change{member.role, action.text};
    if (champ == "modele") return Change{member.model, action.text};
    if (champ == "effort") return Change{member.effort, action.text};
    if (champ == "ame") {
        auto old = common::file::read_if_exists(home.agent_dir(member.id) / "SOUL.md");
        if (!old) return std::unexpected(Error::io(fmt::format("SOUL.md illisible : {}", common::errno_text(old.error()))));
        return Change{std::move(*old), action.text};
    }
    if (champ == "memoire") {
        auto before = journal::memory_text(home, member.id);
        if (!before) return std::unexpected(Error::io(before.error().text));
        // The entries as the memory keeps them; a refused one fails the change itself.
        std::vector<std::string> kept;
        for (const auto& piece : memory::split_entries(action.text))
            if (auto checked = memory::check_text(piece)) kept.push_back(std::move(*checked));
        // Splitting, checking and joining again brings the plan close to what change_memory reads
        // back. A remaining difference costs no more than an amended entry.
        return Change{std::move(*before), memory::join_entries(kept)};
    }
    if (champ == "skills") {
        const std::string skill = text_at(action.args, "skill");
        Change change;
        // A failed read leaves before empty and is not an error here: change_skill reads the skill
        // again and answers with a conflict, after which the entry is withdrawn.
        if (base_sha)
            if (auto current = skills::read(home, skill)) change.before = std::move(*current);
        auto preview = skills::preview(home, skill, skills::WriteOp::full(action.text));
        // The raw text stands in when the preview is refused. change_skill makes the same preview
        // and reports the refusal itself.
        change.after = preview ? preview->text : action.text;
        return change;
    }
    // An unknown field ends here, before anything is entered in the journal.
    return std::unexpected(Error::invalid(fmt::format("champ « {} » : pas un champ d'équipe", champ)));
}

// Checks the link to the lead, plans the change, enters it as pending, makes it, then brings the
// entry into line with the outcome. A failure before the change is made leaves the member as it
// was.
std::expected<std::string, Unapplied> apply_edit(const home::Home& home, const store::AgentConfig& lead,
                                                 const Out& action, std::string_view via,
                                                 const std::optional<std::string>& base_sha, std::int64_t now_ms,
                                                 const Hooks& hooks) {
    const std::string display = events::clean_session_name(action.to).value_or("?");
    // Looked up again because the team may have changed since the action was asked for, for
    // instance while a card waited for the owner. A member with no lead and one with another lead
    // get the same refusal.
    auto lead_now = team::lead_of(home, action.to);
    if (!lead_now || lead_now->id != lead.id)
        return std::unexpected(
            Unapplied{Error::conflict(fmt::format("« {} » n'est plus dans ton équipe : rien n'a été fait", display))});
    auto member = store::get(home, action.to);
    if (!member) return std::unexpected(Unapplied{Error::not_found(member.error().text)});
    const std::string champ = text_at(action.args, "champ");

    // The entry goes first: a crash between the two leaves an entry whose change was not made
    // (its undo finds nothing to put back), never a change the owner can neither see nor undo.
    auto planned = planned_change(home, *member, champ, action, base_sha);
    if (!planned) return std::unexpected(Unapplied{planned.error()});
    journal::Entry entry;
    entry.ms = now_ms;
    entry.agent = member->id;
    // The name from before the change, also when the change is a renaming.
    entry.agent_name = member->name;
    entry.champ = champ;
    if (champ == "skills") entry.skill = text_at(action.args, "skill");
    entry.before = planned->before;
    entry.after = planned->after;
    entry.via = std::string(via);
    // Marks an entry whose change is not confirmed yet. One of withdraw, amend or settle follows
    // below; after a crash in between, the mark is what remains.
    entry.pending = true;
    auto id = journal::record(home, lead.id, std::move(entry));
    if (!id)
        return std::unexpected(
            Unapplied{Error::io(fmt::format("journal de l'équipe non écrit : rien n'a été fait ({})", id.error()))});

    // Starts as an error, so a branch added later that forgets to assign cannot pass for a
    // success.
    std::expected<Change, Error> change = std::unexpected(Error{});
    if (champ == "nom" || champ == "consignes" || champ == "modele" || champ == "effort")
        change = change_record(home, member->id, champ, action.text);
    else if (champ == "ame")
        change = change_soul(home, member->id, action.text);
    else if (champ == "memoire")
        change = change_memory(home, member->id, action.text);
    else if (champ == "skills")
        change = change_skill(home, lead, text_at(action.args, "skill"), action.text, via, base_sha, now_ms);
    else
        change = std::unexpected(Error::invalid(fmt::format("champ « {} » : pas un champ d'équipe", champ)));
    if (!change) {
        // The change failed, so its entry must not stay behind as something the owner could undo.
        journal::withdraw(home, lead.id, *id);
        return std::unexpected(Unapplied{change.error()});
    }
    // Another writer moved the value in between: the entry takes what the change really did.
    if (change->before != planned->before || change->after != planned->after) {
        // With a plan of "A" to "C" and another writer setting "B" meanwhile, change_record
        // reports "B" to "C"; the entry takes "B", so an undo would not bring back "A". If this
        // write fails the change still stands, hence made_but.
        if (auto amended = journal::amend(home, lead.id, *id, std::move(change->before), std::move(change->after));
            !amended)
            return std::unexpected(
                made_but(Error::io(fmt::format("{} journal non corrigé : {}", MADE_BUT, amended.error()))));
    } else {
        // The plan held, so the texts in the entry are already right and it only has to stop being
        // pending.
        journal::settle(home, lead.id, *id);
    }
    if (hooks.changed) hooks.changed(member->id, champ);
    // For an edit the caller gets the id of the journal entry; apply_create returns the new
    // agent's id.
    return *id;
}

// Everything that can be refused from the request alone is tested before store::create. Once the
// agent exists nothing here removes it, so later failures are reported through made_but.
std::expected<std::string, Unapplied> apply_create(const home::Home& home, const store::AgentConfig& lead,
                                                   const Out& action, std::string_view via, std::int64_t now_ms,
                                                   const Hooks& hooks) {
    const std::string name = text_at(action.args, "nom");
    // Emptiness is judged on the trimmed name, length on the raw one: 80 letters and a trailing
    // space count 81 and are refused.
    if (common::text::trim(name).empty() || common::text::scalar_count(name) > 80)
        return std::unexpected(Unapplied{Error::invalid("name : 1 à 80 caractères")});
    if (auto reserved = store::check_reserved(name); !reserved)
        return std::unexpected(Unapplied{Error::invalid(reserved.error())});
    std::optional<std::string> model;
    // contains comes before the lookup because nlohmann's operator[] on a const object must not be
    // asked for a missing key. A modele that is not a string is treated as if none had been given.
    if (action.args.is_object() && action.args.contains("modele") && action.args["modele"].is_string()) {
        model = action.args["modele"].get<std::string>();
        if (auto valid = store::validate_model(*model); !valid)
            return std::unexpected(Unapplied{Error::invalid(valid.error())});
    }
    auto members = team::members(home, lead.id);
    if (!members) return std::unexpected(Unapplied{Error::io(members.error().text)});
    // Tested before the creation, so that a team already full does not leave an unlinked agent
    // behind.
    if (members->size() >= team::MAX_MEMBERS)
        return std::unexpected(
            Unapplied{Error::conflict(fmt::format("équipe complète : {} membres au plus", team::MAX_MEMBERS))});
    // An empty text means no soul was given, and is passed on as absent and not as an empty soul.
    std::optional<std::string> soul;
    if (!action.text.empty()) soul = action.text;
    auto made = store::create(home, {name, text_at(action.args, "role"), model, soul});
    if (!made) return std::unexpected(Unapplied{Error::io(made.error().text)});
    const std::string id = made->id;
    // Called as soon as the agent exists, before it belongs to the team; the created hook waits
    // until the link has been tried.
    if (hooks.made) hooks.made(id);

    // The link is checked inside the update, against the record about to be written, and the team
    // is set only if the check passes. The lead is read afresh because the caller's copy may be
    // old; if it cannot be read, check_link gets an empty value and decides.
    auto linked = store::update(home, id, [&](store::AgentConfig& c) -> std::expected<void, common::Error> {
        std::optional<store::AgentConfig> lead_now;
        if (auto r = store::get(home, lead.id)) lead_now = std::move(*r);
        if (auto ok = team::check_link(home, c, lead_now); !ok) return std::unexpected(ok.error());
        c.team = lead.id;
        return {};
    });
    // Runs even when the link failed, since the agent exists either way.
    if (hooks.created) hooks.created(id);
    // The agent is kept without a team and the error says so. With the made flag set, apply_free
    // does not return the allowance.
    if (!linked) {
        const Error why =
            linked.error().is_read() ? Error::not_found(linked.error().message()) : linked.error().into_error();
        log::error("[team] agent créé mais non lié à l'équipe",
                   {{"lead", lead.id}, {"agent", id}, {"code", common::kind_name(why.kind)}, {"why", why.text}});
        return std::unexpected(made_but({why.kind, fmt::format("{} l'agent « {} » créé n'est pas dans ton équipe : {}",
                                                               MADE_BUT, name, why.text)}));
    }
    // Entered without the pending mark, because the creation is already done and the entry needs
    // the id it produced. before stays empty, as there was no earlier value.
    journal::Entry entry;
    entry.ms = now_ms;
    entry.agent = id;
    entry.agent_name = name;
    entry.champ = "agent_create";
    entry.after = id;
    entry.via = std::string(via);
    if (auto recorded = journal::record(home, lead.id, std::move(entry)); !recorded)
        return std::unexpected(
            made_but(Error::io(fmt::format("{} agent créé non journalisé : {}", MADE_BUT, recorded.error()))));
    return id;
}

} // namespace

// The single way in for both kinds of action. The outcome is collected in one variable so that
// success and refusal are each logged once at the end, whichever branch produced them.
std::expected<std::string, Unapplied> apply(const home::Home& home, const store::AgentConfig& lead, const Out& action,
                                            std::string_view via, const std::optional<std::string>& base_sha,
                                            std::int64_t now_ms, const Hooks& hooks) {
    std::expected<std::string, Unapplied> result = std::unexpected(Unapplied{});
    // An edit would meet a broken journal at its own first entry, but a creation writes its entry
    // only after the agent exists, so the journal is tested here for both.
    if (auto readable = journal::check_readable(home, lead.id); !readable) {
        log::error("[team] journal illisible : action refusée avant toute écriture",
                   {{"lead", lead.id}, {"kind", action.kind}, {"error", readable.error()}});
        result = std::unexpected(Unapplied{
            Error::io(fmt::format("journal de l'équipe illisible : rien n'a été fait ({})", readable.error()))});
    } else if (action.kind == "agent_edit") {
        result = apply_edit(home, lead, action, via, base_sha, now_ms, hooks);
    } else if (action.kind == "agent_create") {
        result = apply_create(home, lead, action, via, now_ms, hooks);
    } else {
        result =
            std::unexpected(Unapplied{Error::invalid(fmt::format("action {} : pas une action d'équipe", action.kind))});
    }
    const std::string champ = text_at(action.args, "champ");
    // The log gets a short hash of the action's text and not the text itself.
    if (result)
        log::info("[team] action appliquée", {{"lead", lead.id},
                                             {"kind", action.kind},
                                             {"champ", champ},
                                             {"agent", action.to},
                                             {"via", via},
                                             {"id", *result},
                                             {"fp", chief::actions::short_hash(action.text)}});
    else
        log::warn("[team] action non appliquée", {{"lead", lead.id},
                                                  {"kind", action.kind},
                                                  {"champ", champ},
                                                  {"agent", action.to},
                                                  {"via", via},
                                                  {"code", common::kind_name(result.error().error.kind)},
                                                  {"why", result.error().error.text}});
    return result;
}

// The first part of the result is the reason the owner must agree, empty when the lead may act
// alone; the second is the version of the skill that was judged, for change_skill to compare at
// the write.
std::expected<Gated, Error> gate(const home::Home& home, std::string_view lead, const Out& action) {
    // Anything but a skill edit follows the general rule and carries no version.
    if (action.kind != "agent_edit" || text_at(action.args, "champ") != "skills")
        return Gated{chief::actions::needs_owner(action.kind, action.args, false), std::nullopt};
    const std::string skill = text_at(action.args, "skill");
    auto preview = skills::preview(home, skill, skills::WriteOp::full(action.text));
    // A text the skill library refuses fails here already, before an answer on the owner's
    // agreement is given.
    if (!preview) return std::unexpected(Error::invalid(std::move(preview.error().text)));
    // A failure is only logged; the decision is left to team_only below.
    if (auto since = skill_usage::tracked_since(home); !since)
        log::warn("[team] suivi des usages illisible", {{"lead", lead}, {"skill", skill}, {"error", since.error()}});
    // A new skill has no text to overwrite, so no agreement is asked. The missing version is
    // meaningful: change_skill reads it as "must still be absent".
    if (preview->base_sha == skills::ABSENT) return Gated{};
    // Success brings the list of known users, all within the team. An error means either an
    // outside user or that the question could not be settled.
    auto only = skill_usage::team_only(home, skill, lead, tasks::skill_reader(home));
    if (only) {
        std::string users;
        for (const auto& user : *only) users += (users.empty() ? "" : ",") + user;
        log::info("[team] skill partagé : à l'équipe seule, modification libre",
                  {{"lead", lead}, {"skill", skill}, {"outside", 0}, {"known", only->size()}, {"users", users}});
        // The version goes along even though the edit is free, so that a skill changed after this
        // point is not overwritten.
        return Gated{std::nullopt, preview->base_sha};
    }
    // Told apart for the log alone: both a known outside user and a failed lookup end in asking
    // the owner, so doubt counts against a free edit.
    const bool outside = only.error().kind == common::ErrorKind::forbidden;
    log::info("[team] skill partagé : tap exigé",
              {{"lead", lead}, {"skill", skill}, {"outside", outside}, {"why", only.error().text}});
    return Gated{std::string(SHARED_SKILL), preview->base_sha};
}

// Takes one from the day's allowance, applies the action, and returns the one taken if nothing
// came of it.
std::expected<std::string, Error> apply_free(const home::Home& home, const store::AgentConfig& lead, const Out& action,
                                             const std::optional<std::string>& base_sha, std::string_view day,
                                             std::int64_t now_ms, const Hooks& hooks) {
    // Taken before the write, so an edit beyond the cap is refused without touching anything.
    auto taken = journal::take_counted(home, lead.id, day, journal::FREE_EDITS, journal::FREE_EDITS_CAP,
                                       journal::FREE_EDITS_REFUSAL);
    if (!taken) return std::unexpected(taken.error());
    auto applied = apply(home, lead, action, "libre", base_sha, now_ms, hooks);
    if (applied) return *applied;
    // With 3 edits counted, this one makes 4. A conflict that changed nothing brings the count
    // back to 3; an error after the change was made, such as a journal that could not be
    // corrected, leaves it at 4.
    if (!applied.error().made) {
        journal::give_back(home, lead.id, day, journal::FREE_EDITS);
    } else {
        log::warn("[team] écriture libre faite malgré l'erreur : prise gardée",
                  {{"lead", lead.id}, {"code", common::kind_name(applied.error().error.kind)}});
    }
    return std::unexpected(applied.error().error);
}

// Acts on the owner's answer to a card. A refusal removes the action and tells the lead; an
// acceptance takes the action, applies it, marks it delivered and reports a failure to the lead.
std::expected<Settled, Error> settle(const home::Home& home, const store::AgentConfig& lead, std::string_view card,
                                     bool accept, std::int64_t now_ms, const std::optional<std::string>& by,
                                     const Hooks& hooks) {
    const Board board = Board::of_lead(lead.id);
    auto found = chief::actions::card_out_on(board, home, card);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(Error::not_found("action inconnue"));
    const Out action = std::move(**found);
    // Made up front, while the action is at hand, since each message to the lead below quotes it.
    const std::string line = chief::actions::summary(action);

    if (!accept) {
        // Removed before the lead is told: if the removal fails, the lead does not hear of a
        // refusal while the card is still open.
        if (auto removed = chief::actions::remove_on(board, home, action.id); !removed)
            return std::unexpected(removed.error());
        tell(home, lead.id, fmt::format("action {} ({}) refusée par le propriétaire : rien n'a été fait", action.id, line),
             now_ms);
        log::info("[team] carte refusée : retirée, dite au sous-chef", {{"lead", lead.id}, {"id", action.id}, {"card", card}});
        return Settled{false, action.kind, {}};
    }
    // Tested for acceptances only; a refusal changes nothing in the team and can go through for a
    // former lead as well.
    if (!team::is_lead(home, lead.id)) {
        close_stale_card(home, lead, card);
        return std::unexpected(Error::conflict("cet agent n'est plus sous-chef : carte fermée, rien n'a été fait"));
    }
    // The action is taken before it is applied. If that fails nothing is applied, and the lead
    // learns that the agreement had no effect.
    auto taken = chief::actions::take_on(board, home, action.id, now_ms);
    if (!taken) {
        tell(home, lead.id,
             fmt::format("action {} ({}) acceptée mais non appliquée : {}", action.id, line, taken.error().text), now_ms);
        return std::unexpected(taken.error());
    }
    // The version of the skill the gate stored with the card. An action without a gate has none,
    // which matters for skill edits alone.
    const std::optional<std::string> base = action.gate ? action.gate->base_sha : std::nullopt;
    auto applied = apply(home, lead, action, "tap", base, now_ms, hooks);
    // Done before the result is looked at, so a failed action is closed too. A failure to note it
    // is only logged, because by now the change may already be made.
    if (auto delivered = chief::actions::delivered_on(board, home, action.id, taken->lease.value_or("")); !delivered)
        log::warn("[team] action prise mais non notée remise", {{"lead", lead.id},
                                                                {"id", action.id},
                                                                {"code", common::kind_name(delivered.error().kind)},
                                                                {"why", delivered.error().text}});
    if (!applied) {
        const Unapplied& why = applied.error();
        // The made flag chooses the wording, so the lead does not ask again for a change that is
        // already in place.
        tell(home, lead.id,
             fmt::format("action {} ({}) {} : {}", action.id, line,
                         why.made ? "acceptée et appliquée" : "acceptée mais non appliquée", why.error.text),
             now_ms);
        return std::unexpected(why.error);
    }
    if (by) journal::mark_by(home, lead.id, *applied, *by);
    log::info("[team] carte acceptée et appliquée", {{"lead", lead.id},
                                                    {"id", action.id},
                                                    {"card", card},
                                                    {"kind", action.kind},
                                                    {"by", by.value_or("propriétaire")}});
    return Settled{true, action.kind, *applied};
}

// Closes a card whose agent no longer leads a team, without applying anything. Failures are logged
// and not returned, so the caller can carry on with its refusal whatever happens here.
std::optional<chief::actions::TgCard> close_stale_card(const home::Home& home, const store::AgentConfig& lead,
                                                       std::string_view card) {
    const Board board = Board::of_lead(lead.id);
    // Fetched before the removal, while the card can still be looked up, and returned on every
    // path, even when the removal failed.
    auto tg = chief::actions::card_tg_on(board, home, card);
    auto found = chief::actions::card_out_on(board, home, card);
    if (!found) {
        log::warn("[team] sortie d'un ex-sous-chef illisible", {{"lead", lead.id}, {"card", card}, {"error", found.error()}});
    } else if (!*found) {
        log::info("[team] carte d'un ex-sous-chef introuvable", {{"lead", lead.id}, {"card", card}});
    } else if (auto removed = chief::actions::remove_on(board, home, (*found)->id); !removed) {
        log::warn("[team] carte d'un ex-sous-chef non retirée (refusée quand même)",
                  {{"lead", lead.id}, {"card", card}, {"error", removed.error()}});
    } else {
        log::info("[team] carte d'un agent qui n'est plus sous-chef : fermée, rien appliqué",
                  {{"lead", lead.id}, {"card", card}, {"id", (*found)->id}});
    }
    return tg;
}

} // namespace dudove::team::apply
