// Files to Telegram: an agent's workspace file sent to the conversation it belongs to, and the
// attachments of the owner's app messages copied into the owner's private chat.
#include <fcntl.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"
#include "telegram/format.hpp"
#include "base/media.hpp"

namespace dudove::telegram {

namespace log = common::log;
namespace fs = std::filesystem;

namespace {

// Counted in Unicode scalars, not bytes: a caption of 1100 "é", 2200 bytes long, is cut to 1024
// letters, with no character split.
constexpr std::size_t CAPTION_MAX = 1024;
// 200 × 1024 × 1024 bytes. The test is strict, so a file of exactly this size passes. It applies
// to files kept in the app's thread, not to those queued for Telegram.
constexpr std::uint64_t APP_FILE_MAX = 209'715'200;

std::string cut_caption(std::string_view caption) {
    return std::string(common::text::take_scalars(caption, CAPTION_MAX));
}

// Builds the origin for a file that no turn accounts for. Telegram gives groups negative ids and
// users positive ones, so -1001234 becomes a group and 42 a private chat.
events::ShownOrigin shown_chat(std::int64_t chat) {
    events::ShownOrigin shown;
    shown.kind = events::ShownKind::telegram;
    shown.chat = chat <= 0 ? events::ChatKind::group : events::ChatKind::private_chat;
    return shown;
}

} // namespace

// Returns true when the file was queued for Telegram, false when it was kept in the app's thread
// alone, and an error when it was refused. The checks, the choice of chat and the copy come before
// the push, so an error means nothing was queued.
std::expected<bool, common::Error> Gateway::send_file(std::string_view agent, std::string_view path,
                                                      std::optional<std::string> caption, bool task) {
    // Both stay empty for a task, and also when the agent has no runner. A task's file is thus not
    // tied to a conversation that happens to be running at the same time.
    std::optional<events::Origin> origin;
    std::optional<events::MsgOrigin> turn;
    if (!task)
        if (auto runner = runners_->find(agent)) {
            origin = runner->current_origin();
            turn = runner->turn_shown();
        }
    const fs::path workspace = store::workspace(ctx_->home, agent);
    if (caption) caption = cut_caption(*caption);

    const bool from_app = turn && turn->shown() && turn->shown()->kind == events::ShownKind::app;
    // A Telegram origin wins over the app: this branch is taken when the turn came from the app
    // and has no Telegram message to answer. It stands before the has_bot check, so an agent
    // without a bot can still hand files to the app.
    if (!origin && from_app) {
        auto rel = base::media::ws_relative(workspace, path);
        if (!rel) return std::unexpected(rel.error());
        auto opened = base::media::open_confined(workspace, path);
        if (!opened) {
            log::warn(
                "[fil] fichier de l'agent refusé",
                {{"agent", agent}, {"code", common::kind_name(opened.error().kind)}, {"error", opened.error().text}});
            return std::unexpected(opened.error());
        }
        // The size comes from the metadata of the file that was opened, not from a second lookup
        // by path, which could meet another file.
        const auto size = static_cast<std::uint64_t>(opened->meta.st_size);
        if (size > APP_FILE_MAX) return std::unexpected(common::Error::too_large("fichier trop gros (200 Mo au plus)"));
        log::info("[fil] tour de l'app non recopié : fichier gardé au fil de l'app, rien sur Telegram",
                  {{"agent", agent}, {"size", size}});
        thread_file(agent, *rel, size, caption, turn);
        return false;
    }

    if (!has_bot(agent)) return std::unexpected(common::Error::conflict("cet agent n'a pas de bot Telegram"));
    const config::TgSettings settings = settings_snapshot();
    std::optional<std::int64_t> chat;
    std::optional<std::int64_t> reply;
    // An owner id counts when it is also on the allowed list; removing the owner from that list is
    // enough to stop files going there.
    const bool owner_set = settings.owner_user_id && is_allowed(settings, *settings.owner_user_id);
    // A task's file goes to a private chat, not to the group. With no owner configured, a sole
    // allowed user takes that place; with two there is no obvious choice, and the call ends in the
    // conflict below. An owner who is configured but not allowed gets no substitute.
    if (task) {
        if (owner_set)
            chat = settings.owner_user_id;
        else if (!settings.owner_user_id && settings.allowed_users.size() == 1)
            chat = settings.allowed_users.front().id;
    } else if (origin) {
        chat = origin->chat_id;
        reply = origin->message_id;
    } else if (settings.group_chat_id) {
        chat = settings.group_chat_id;
    } else if (owner_set) {
        chat = settings.owner_user_id;
    }
    if (!chat)
        return std::unexpected(
            common::Error::conflict("aucune conversation Telegram en cours, ni groupe, ni propriétaire configuré"));

    const fs::path outfiles = ctx_->home.run_dir() / "outfiles";
    const fs::path trash = ctx_->home.trash_dir() / "telegram-out";
    // The outbox sends later, so it is given a copy under outfiles. The agent can then change or
    // delete the workspace file without affecting the queued item.
    auto copy = base::media::snapshot_for_send(workspace, path, outfiles, trash);
    if (!copy) {
        log::warn("telegram: envoi de fichier refusé",
                  {{"agent", agent}, {"code", common::kind_name(copy.error().kind)}, {"error", copy.error().text}});
        return std::unexpected(copy.error());
    }
    std::error_code ec;
    std::uint64_t size = fs::file_size(*copy, ec);
    // The size serves the thread entry; failing to read it does not hold back the file.
    if (ec) size = 0;
    std::optional<std::string> shown_caption;
    // text_for returns a new text whose length the first cut does not bound, hence the second cut.
    // The thread entry below keeps the caption as it was before text_for.
    if (caption) shown_caption = cut_caption(text_for(*chat, *caption));
    outbox_->push(agent, outbox::File{*chat, copy->native(), shown_caption, reply});
    log::info("telegram: fichier mis en file d'envoi",
              {{"agent", agent}, {"chat", *chat}, {"file", copy->filename().native()}});

    auto rel = base::media::ws_relative(workspace, path);
    // The file is already queued at this point, so a failure to note it in the thread is logged
    // and the result stays true.
    if (!rel) {
        log::warn("[fil] fichier envoyé non noté au fil", {{"agent", agent}, {"error", rel.error().text}});
        return true;
    }
    thread_file(agent, *rel, size, caption, turn ? *turn : events::MsgOrigin(shown_chat(*chat)));
    return true;
}

// Queues one note per attachment in place of the file. The name is put through text_for first and
// escaped last, so that the escaping covers the final text.
void Gateway::mirror_too_big(std::string_view agent, std::int64_t chat, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        log::info("[fil] pièce jointe trop grosse pour Telegram — note envoyée à la place",
                  {{"agent", agent}, {"chat", chat}, {"name", name}});
        const std::string text =
            text_for(chat, fmt::format("📎 {} gardé dans l'app (trop gros pour Telegram)", name));
        outbox_->push(agent, outbox::Send{chat, format::escape(text), true, std::nullopt, std::nullopt, std::nullopt});
    }
}

// Copies each attachment and queues the copy, as send_file does. A file that fails is logged and
// skipped, and the rest still go out.
void Gateway::mirror_app_files(std::string_view agent, std::int64_t chat,
                               const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path outfiles = ctx_->home.run_dir() / "outfiles";
    const fs::path trash = ctx_->home.trash_dir() / "telegram-out";
    for (const auto& [name, path] : files) {
        // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. The copy
        // is then read from this descriptor, not from the path again, and UniqueFd closes it at
        // the end of each round.
        common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        std::expected<fs::path, common::Error> copy =
            file ? base::media::copy_for_send(file.get(), name, outfiles, trash)
                 : std::unexpected(common::Error::io(fmt::format("relecture : {}", common::errno_text(errno))));
        if (!copy) {
            log::warn("[fil] pièce jointe de l'app non recopiée sur Telegram",
                      {{"agent", agent}, {"code", common::kind_name(copy.error().kind)}, {"error", copy.error().text}});
            continue;
        }
        std::error_code ec;
        const std::uint64_t size = fs::file_size(*copy, ec);
        const std::string caption = cut_caption(text_for(chat, fmt::format("🖥 Depuis l'app : {}", name)));
        outbox_->push(agent, outbox::File{chat, copy->native(), caption, std::nullopt});
        log::info("[fil] pièce jointe de l'app recopiée dans le privé du propriétaire",
                  {{"agent", agent}, {"chat", chat}, {"size", ec ? 0 : size}});
    }
}

} // namespace dudove::telegram
