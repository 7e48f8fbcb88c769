// User turns with attached files, and the session state queries of the front end.
#include <algorithm>

#include "accounts/accounts_rotation.hpp"
#include "base/log.hpp"
#include "chat/chat.hpp"
#include "chat/codex_chat.hpp"
#include "chat/engine.hpp"
#include "chat/grok_chat.hpp"
#include "engines/grok.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "common/stream_json.hpp"

namespace app::chat {

namespace {

constexpr std::string_view TURNS_LOG = "kestrune::chat";

// By the last extension alone, ASCII case folded.
std::optional<std::string_view> image_type(std::string_view path) {
    const auto slash = path.rfind('/');
    // Cut to the last path element first, so the dot of a folder such as "shots.png/readme" is not
    // taken for an extension.
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    // A name whose only dot comes first, such as ".png", has no extension. One that ends in a dot
    // yields an empty extension, which matches nothing below.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string ext = common::text::to_lower(name.substr(dot + 1));
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    return std::nullopt;
}

} // namespace

bool is_image_path(std::string_view path) { return image_type(path).has_value(); }

// Builds one user message. Images are embedded as base64 blocks in the order of the paths; other
// files are only named, one per line after the text. "look" with a.png and notes.txt gives a text
// block "look\nnotes.txt" followed by one image block. An image that cannot be read fails the
// whole message, so no partial message results.
std::expected<nlohmann::json, common::Error> attachments_message(std::string_view text, const std::vector<std::string>& paths) {
    std::vector<std::string> lines;
    if (!text.empty()) lines.emplace_back(text);
    nlohmann::json blocks = nlohmann::json::array();
    for (const auto& path : paths) {
        auto media = image_type(path);
        if (!media) {
            // The file is not opened, so a missing one goes unnoticed here.
            lines.push_back(path);
            continue;
        }
        auto bytes = common::file::read(path);
        if (!bytes) return std::unexpected(common::Error::unreadable("read " + path + ": " + common::errno_text(bytes.error())));
        blocks.push_back({{"source", {{"data", common::crypto::base64(*bytes)}, {"media_type", *media}, {"type", "base64"}}}, {"type", "image"}});
    }
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
    // The text block leads but is inserted last, since the names of non-image files are known only
    // after the loop. With images alone there is no text block; the error below needs both parts
    // to be empty.
    if (!joined.empty()) blocks.insert(blocks.begin(), nlohmann::json{{"text", joined}, {"type", "text"}});
    else if (blocks.empty()) return std::unexpected(common::Error::invalid("nothing to send (empty text + no attachments)"));
    return nlohmann::json{{"content", std::move(blocks)}, {"role", "user"}};
}

std::expected<void, common::Error> send_with_attachments(ChatManager& manager, std::string_view term_id, std::string_view text,
                                                       const std::vector<std::string>& paths) {
    auto message = attachments_message(text, paths);
    if (!message) return std::unexpected(message.error());
    const auto& blocks = (*message)["content"];
    // Each path yields either one image block or one text line, so subtracting this count from the
    // number of paths cannot fall below zero.
    const std::size_t images = static_cast<std::size_t>(
        std::count_if(blocks.begin(), blocks.end(), [](const nlohmann::json& b) { return b["type"] == "image"; }));
    // The first block exists: attachments_message returns an error rather than an empty list.
    const std::string joined = blocks[0]["type"] == "text" ? blocks[0]["text"].get<std::string>() : std::string();
    auto line = common::stream_json::user_message_line(*message);
    if (!line) return std::unexpected(std::move(line.error()));
    // Logs counts and not the content. text_chars covers the joined text, so "look" with notes.txt
    // counts 14: 4, the line break and 9.
    log::info(TURNS_LOG, "chat_send_user_with_attachments",
              {{"term_id", term_id}, {"text_chars", common::text::scalar_count(joined)}, {"image_count", images},
               {"other_count", paths.size() - images}, {"line_bytes", line->size()}});
    // Goes through the queue and not straight to the session, so queue mode applies to turns with
    // files too; success may mean that the turn is held.
    return manager.queue.send_or_queue(term_id, std::move(*line), TurnSource::user);
}

shell::Outcome chat_send_user_with_attachments(shell::Ctx& ctx, const shell::Args& args) {
    const auto paths = args.value("paths").get<std::vector<std::string>>();
    // The engine found for the terminal does the sending; success carries no payload, hence the
    // null.
    if (auto sent = engine_for(engine_set(ctx), args.text("termId"))->send_with_attachments(args.text("text"), paths); !sent)
        return std::unexpected(sent.error());
    return shell::Value(nullptr);
}

// Gathers rows from the three engines, sorts them by terminal and turns each into JSON.
nlohmann::ordered_json session_snapshot(ChatManager& manager, engines::grok::GrokRegistry* grok, codex::Engines codex) {
    // Common shape for the engines' sessions. The shared tracker stays alive after the session
    // leaves its list, and fast stays false for rows that do not come from the manager's children.
    struct Row {
        std::string term;
        std::shared_ptr<session_state::Tracker> tracker;
        std::int64_t activity, input;
        bool alive, fast = false;
    };
    std::vector<Row> rows;
    {
        // Held only while the rows are copied; the tracker snapshots and account lookups below run
        // without it.
        std::lock_guard lock(manager.mu);
        for (auto& [term, c] : manager.children)
            rows.push_back({term, c.tracker, c.io->last_output_ms.load(), c.io->last_user_input_ms.load(), !c.process->try_wait(),
                            c.fast_mode});
    }
    // A null registry just adds no rows.
    if (grok)
        for (auto& g : grok_chat::snapshot_rows(*grok)) rows.push_back({g.term, g.tracker, g.activity, g.input, g.alive});
    // These rows have no separate activity time, so the time of the last input stands for both.
    for (auto& c : codex::snapshot_rows(codex)) rows.push_back({c.term, c.tracker, c.input, c.input, c.alive});
    // Gives a list order that does not depend on the engine or on the order of the containers.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.term < b.term; });
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : rows) {
        auto entry = session_state::to_json(r.tracker->snapshot(r.term, r.activity, r.input, r.alive));
        entry["fast_mode"] = r.fast;
        // The key is present in each entry, null when no account is known, so a reader need not
        // tell missing from unknown.
        if (auto told = accounts_rotation::told_account_of(r.term))
            entry["account"] = {{"id", told->id}, {"label", told->label}, {"api_key", told->api_key}};
        else entry["account"] = nullptr;
        // A reloaded page finds in which project each chat runs, whatever its saved tabs say.
        entry["cwd"] = r.tracker->cwd().empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.tracker->cwd().native());
        list.push_back(std::move(entry));
    }
    return list;
}

shell::Outcome chat_session_snapshot(shell::Ctx& ctx, const shell::Args&) {
    return session_snapshot(ctx.state<ChatManager>(), ctx.states.get<engines::GrokRegistry>(), codex::engines_of(ctx.states));
}

// Looks for the terminal's tracker among the manager's children, then Grok, then Codex, and stops
// asking further engines once it has one.
shell::Outcome chat_session_seen(shell::Ctx& ctx, const shell::Args& args) {
    auto& manager = ctx.state<ChatManager>();
    const auto& term = args.text("termId");
    std::shared_ptr<session_state::Tracker> tracker;
    {
        std::lock_guard lock(manager.mu);
        // The shared pointer is copied under the lock, so mark_seen can run after its release even
        // if the child is erased in between.
        if (auto it = manager.children.find(term); it != manager.children.end()) tracker = it->second.tracker;
    }
    // Every terminal the snapshot lists, on whichever engine it runs, is one the person can look at.
    if (!tracker)
        if (auto* grok = ctx.states.get<engines::GrokRegistry>())
            for (auto& g : grok_chat::snapshot_rows(*grok))
                if (g.term == term) tracker = g.tracker;
    if (!tracker)
        for (auto& c : codex::snapshot_rows(codex::engines_of(ctx.states)))
            if (c.term == term) tracker = c.tracker;
    // A terminal found nowhere, perhaps closed meanwhile, is no error: the call still answers
    // null.
    if (tracker) tracker->mark_seen();
    return shell::Value(nullptr);
}

} // namespace app::chat
