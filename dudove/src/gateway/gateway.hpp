#pragma once
// The daemon's Telegram gateway: the machine-wide Telegram settings in memory, one bot per agent
// with a token polled on its own thread, the inbound filters, and their administration. The
// flags of an approval are computed from its texts alone.
//
// Its state lives in owners of their own locks: the bots (BotTable), the approval cards (CardBook),
// the event relay's turns and chains (RelayBook) and each bot's media queue (MediaQueue); the
// gateway owns the threads and what is left of the machine-wide settings.
//
// Lock order: the bots' operations lock before the bot table and before FILES; settings_ before
// FILES. Every other lock is taken alone, and none is held across a Bot API call except the
// operations lock during a registration.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/home.hpp"
#include "base/settings_files.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/thread.hpp"

#include "events/bus.hpp"
#include "events/msg.hpp"
#include "gateway/bot_table.hpp"
#include "gateway/card_book.hpp"
#include "gateway/media.hpp"
#include "gateway/relay_book.hpp"
#include "gateway/typing.hpp"
#include "policy/approvals.hpp"
#include "store/record.hpp"
#include "tasks/owner_channel.hpp"
#include "tasks/task.hpp"
#include "telegram/bot_api.hpp"
#include "base/media.hpp"
#include "telegram/outbox.hpp"
#include "telegram/profile.hpp"
#include "telegram/updates.hpp"
#include "telegram/voice.hpp"
#include "chief/actions.hpp"

namespace dudove::runner {
struct Ctx;
struct Runners;
class Runner;
} // namespace dudove::runner

namespace dudove::telegram {

inline constexpr std::string_view PUBLIC_BOT_API = "https://api.telegram.org";

// Where the Bot API is reached (KESTRUNE_TELEGRAM_API in tests), without trailing "/".
struct TgEnv {
    std::string api_base = std::string(PUBLIC_BOT_API);
    std::uint32_t poll_timeout_s = 50; // the long poll's hold
    // The wait after a failed getMe or getUpdates: doubles from `retry_first` up to `retry_max`.
    std::chrono::milliseconds retry_first{1'000};
    std::chrono::milliseconds retry_max{60'000};
    // Accounts noted as pending are written at most once per gap: a flood of strangers costs a
    // few writes of settings.json.
    std::chrono::milliseconds pending_write_gap{1'000};
    // The voice tools found at start; none looked for unless from_env.
    std::shared_ptr<const voice::Transcriber> transcriber = std::make_shared<const voice::Transcriber>();
    // The voice acknowledgement's "typing" while a transcription runs: its period and its end.
    std::chrono::milliseconds voice_typing_period{4'000};
    std::chrono::milliseconds voice_typing_max{600'000};
    // One second of the profile thread's waits (429 retry_after, network backoff), and the first
    // pause between tries of an action card's part (doubled after the second try).
    std::chrono::milliseconds profile_second{1'000};
    std::chrono::milliseconds card_retry{300};
    // KESTRUNE_TELEGRAM_API as given (not trimmed), or the public endpoint when it is unset,
    // not UTF-8 or blank; an override is logged by its scheme and host only.
    // The transcriber is looked up here.
    static TgEnv from_env();
    // The base with every trailing "/" removed.
    static TgEnv with_base(std::string_view base);
};

// Where a background result goes: the group (when one is set), the owner's private chat, or
// nowhere; a task's own setting.
using tasks::Deliver;

struct AppFlags {
    bool card = false;       // the Telegram card cannot show the request whole
    bool recordable = false; // an "always" answer can record a safe permanent rule
};

// The text with its secrets and e-mail addresses masked, as others than the owner see it.
std::string outgoing_text(std::string_view text);
// The Chief's mail wake-up turn puts this before each chunk of its reply.
std::string mail_header(std::string_view sender);
// The heading (cut to 300 UTF-16 units, escaped, then a blank line) before each HTML chunk of the
// Markdown text; no message goes past 4096 units.
std::vector<std::string> headed_chunks(std::string_view header, std::string_view markdown);
// How a chat is shown in the agent's conversation: group or private, never who wrote in it.
events::ShownOrigin conversation_of(std::int64_t chat);
// Puts a sent copy's folder (or one whose sending was given up) into the trash; a path outside
// the copies' folder is left alone.
void retire_outfile(const home::Home& home, const std::filesystem::path& path);

// A refused bot registration; `error` carries the French text (the store's for UnknownAgent).
struct SetBotError {
    enum class Kind { InvalidToken, ServesOtherAgent, TokenRefused, Unreachable, HasOtherBot, UnknownAgent, Storage };
    Kind kind = Kind::Storage;
    common::Error error;
    std::optional<std::string> username; // HasOtherBot: the running bot's, when known
};

struct SetBotOptions {
    // An agent of this machine whose parked hand-over may hold this very token, taken over then.
    std::optional<std::string> from_handoff;
    // The agent's other token may be replaced.
    bool replace = false;
};

// What a bot handed to another machine leaves behind: its token and what the agent still holds.
struct HandedOff {
    std::string token;
    std::size_t queued = 0;            // held messages that came from Telegram
    std::size_t pending_approvals = 0; // approval cards on Telegram still waiting
};

// What the owner sees of an approval on its card.
struct CardView {
    std::string html;
    bool truncated = false;
    bool invisible = false;
    bool masked = false;
    bool any() const { return truncated || invisible || masked; }
};

// A settings field to keep (nullopt), clear (a null inside) or set.
using Change = std::optional<std::optional<std::int64_t>>;

class Gateway : public tasks::OwnerChannel, public std::enable_shared_from_this<Gateway> {
public:
    // Loads the settings, opens the outbox and starts one bot per stored token. Never fails.
    static std::shared_ptr<Gateway> start(std::shared_ptr<runner::Ctx> ctx, std::shared_ptr<runner::Runners> runners,
                                          TgEnv env);
    // Stops every bot and joins their threads.
    ~Gateway() override;
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // The agent's bot client; none without a running bot.
    std::shared_ptr<BotApi> bot_api(std::string_view agent) const;
    config::TgSettings settings_snapshot() const;
    // Changes the bot's status only while `stop` is still the registered bot's: a thread of a
    // replaced bot never overwrites its successor's status.
    void set_bot_status(std::string_view agent, const std::stop_source& stop, std::string_view status,
                        std::optional<std::string> detail);
    // (agent, username in ASCII lower case) of every bot whose username is known; agent order.
    std::vector<std::pair<std::string, std::string>> bot_usernames() const;

    // Bot administration.
    // The view after the change; an owner outside the allowed accounts is refused (invalid).
    std::expected<Json, common::Error> update_settings(Change group, std::optional<std::vector<config::TgUser>> allowed,
                                                       Change owner);
    // The allowed account and whether it was allowed before.
    std::expected<std::pair<config::TgUser, bool>, common::Error> allow_pending(std::int64_t user);
    // Whether the account was refused before.
    std::expected<bool, common::Error> deny_pending(std::int64_t user);
    // Checks, stores and starts the agent's bot; the bot's identity from getMe.
    std::expected<BotMe, SetBotError> set_bot_with(std::string_view agent, std::string_view token,
                                                   const SetBotOptions& options);
    // The live diagnosis of every running bot against Telegram, with the owner's hints.
    Json check() const;
    // The whole Telegram configuration as the app shows it; tokens masked.
    Json view() const;
    // Stops the agent's bot, confirms its processed updates to Telegram and parks its token for
    // another machine; none when the agent has neither a bot token nor a parked hand-over.
    std::expected<std::optional<HandedOff>, common::Error> handoff_bot_to(std::string_view agent,
                                                                          std::optional<std::string_view> to);
    // Ends the parked hand-over with its token; whether there was one.
    std::expected<bool, common::Error> handoff_confirm(std::string_view agent);
    // Puts the parked token back and restarts the bot here; whether it was restarted.
    std::expected<bool, common::Error> handoff_cancel(std::string_view agent);
    // The parked hand-overs as the view lists them (no token); warns once about a forgotten one.
    Json pending_handoffs(std::int64_t now_ms) const;

    AppFlags app_flags(const permissions::Pending& p) const;

    // Removes the agent's bot, its token and its parked hand-over; whether a bot was running.
    std::expected<bool, common::Error> remove_bot(std::string_view agent);
    // Stops the agent's bot in memory; its token stays. Whether a bot was running.
    bool stop_bot(std::string_view agent);

    // Commands and notices
    // A slash command sent to the agent's bot; every answer is a reply queued in the chat.
    void on_command(const std::string& agent, const rules::Incoming& m, const rules::Command& command);
    // What the quota guard runs instead of the agent's model now: (what runs, a note on the chosen
    // model); none when it leaves the model alone.
    std::optional<std::pair<std::string, std::string>> quota_override(const store::AgentConfig& record);
    // The owner's private chat with the agent's bot: the owner's id, when the agent has a bot and
    // the owner is an allowed user.
    std::optional<std::int64_t> owner_private_chat(std::string_view agent) const;
    // Each returns whether something was queued; a notice or result that finds no chat is kept in
    // the agent's conversation instead. A notice is plain text; the others are Markdown.
    bool notify_owner(std::string_view agent, std::string_view text);
    bool deliver_owner(std::string_view agent, std::string_view md) override;
    bool deliver_background(std::string_view agent, Deliver deliver, std::string_view md) override;
    // Where an app message to the agent is copied on Telegram: the owner's private chat, never
    // for a team member.
    std::optional<events::Origin> app_mirror_target(std::string_view agent) const;
    void app_mirror_send(std::string_view agent, std::int64_t chat, std::string_view text);

    // Copies of the owner's app files to the agent's Telegram conversation, queued in the outbox:
    // a note for each file too big for Telegram, a private copy sent for each of the others.
    void mirror_too_big(std::string_view agent, std::int64_t chat, const std::vector<std::string>& names);
    void mirror_app_files(std::string_view agent, std::int64_t chat,
                          const std::vector<std::pair<std::string, std::string>>& files);

    // The text as the chat shows it: secrets masked everywhere, e-mail addresses too except in
    // the owner's own private chat.
    std::string text_for(std::int64_t chat, std::string_view text) const;
    // Event relay. Every sender only queues in the outbox, and masks the text before it leaves.
    void on_notice(std::string_view agent, std::string_view text, const std::optional<events::Origin>& origin);
    void send_md(std::string_view agent, std::int64_t chat, std::optional<std::int64_t> reply, std::string_view md);
    void send_md_headed(std::string_view agent, std::int64_t chat, std::optional<std::int64_t> reply,
                        std::string_view header, std::string_view md);
    // send_md, and the text kept in the agent's conversation as a notice.
    void send_md_noted(std::string_view agent, std::int64_t chat, std::optional<std::int64_t> reply,
                       std::string_view md);
    void thread_notice(std::string_view agent, std::string_view text, std::optional<events::ShownOrigin> shown);
    void thread_file(std::string_view agent, std::string_view path, std::uint64_t size,
                     std::optional<std::string> caption, std::optional<events::MsgOrigin> origin);
    // One outbox item through the agent's bot; run by the outbox thread.
    outbox::SendResult send_item(const outbox::Item& item);
    // Stores the identity getMe gave, while `api` is still the agent's bot client.
    bool set_bot_identity(std::string_view agent, const std::shared_ptr<BotApi>& api, const BotMe& me);

    // Relays between agents' bots: an agent's reply in the group that names other bots.
    void after_agent_text(std::string_view agent, const events::Origin& origin, std::string_view text);
    void post_chain_limit(std::string_view agent, std::int64_t chat, std::int64_t root);
    // Runs `use` on the chain's record under its lock, creating it (after pruning) when absent.
    void with_chain(std::int64_t chat, std::int64_t root, const std::function<void(Chain&)>& use);
    // Hands a text from Telegram (or relayed in the group) to the agent's runner.
    void deliver(const std::string& agent, std::string text, events::Origin origin);

    // Media and files.
    // The recording saved in a voice folder of its own, transcribed, the folder then put in the
    // trash; the text, or the message for the owner. A stop on `cancel` gives the transcription up.
    std::expected<std::string, std::string> transcribe_voice(std::string_view agent, std::string_view bytes,
                                                             std::string_view ext, std::stop_token cancel = {});
    // The same for an audio file attached in the app.
    std::expected<std::string, std::string> transcribe_app_audio(std::string_view agent, std::string_view bytes,
                                                                 std::string_view ext);
    void retire_voice_dir(std::string_view agent, const std::filesystem::path& dir);
    // A 👀 reaction on the voice note, or "typing" until `done` when the reaction is refused.
    void ack_voice(const std::string& agent, std::int64_t chat, std::int64_t message, std::shared_ptr<DoneFlag> done);
    // A workspace file to Telegram (true), or kept in the app's conversation only (false).
    std::expected<bool, common::Error> send_file(std::string_view agent, std::string_view path,
                                                 std::optional<std::string> caption, bool task);
    // Cards, buttons, profile
    // Approval cards, from the bus thread; the outbox thread tracks a card once it is sent.
    void on_approval_asked(const events::Ordered& pending);
    void on_approval_resolved(const events::Event::ApprovalResolved& event);
    void track_approval_msg(const outbox::Item& item, std::int64_t message_id);
    CardView approval_view(std::string_view id, std::string_view agent, std::string_view tool,
                           std::string_view summary, std::string_view detail) const;
    // A bot-less member's request that its lead may decide, handed to the lead: no card then.
    bool lead_takes(std::string_view id, std::int64_t now_ms);
    // Whether an "always" answer could record a rule for this request.
    bool recordable_pending(const permissions::Pending& p) const;
    // A shared write the card cannot show whole: only the app may answer it.
    bool app_only_by_content(const permissions::Pending& p) const;
    // Closes the card in the mode it was sent in: its text, the line (in bold), no buttons.
    void edit_approval(const ApprovalMsg& msg, std::string_view line);
    void mark_decided(std::string_view id);
    bool recently_decided(std::string_view id) const;
    void note_lead_decision(std::string_view id);
    void forget_lead_decision(std::string_view id);
    // One button press, on the polling thread of the bot that showed the card.
    void on_callback(const std::string& agent, const rules::Callback& press);
    // The Chief's agent id and the owner's chat, when the Chief has a bot and the owner is set.
    std::optional<std::pair<std::string, std::int64_t>> chief_owner() const;
    // True when the line went to the owner through the Chief's bot.
    bool chief_line(std::string_view text);
    // An owner decision card on a request (the request as filed) in the owner's private chat with
    // the Chief's bot; true when it was queued. Never tracked nor edited afterwards.
    bool chief_card(std::string_view card_id, const Json& request);
    // An action card sent at once in the owner's private chat with the agent's bot, cut in
    // numbered parts when long, buttons on the last part; none without bot or owner.
    std::expected<std::optional<chief::actions::TgCard>, std::string>
    action_card(std::string_view agent, std::string_view prefix, std::string_view card_id, std::string_view text);
    std::expected<std::optional<chief::actions::TgCard>, std::string>
    team_action_card(std::string_view lead, std::string_view card_id, std::string_view text);
    std::expected<std::optional<chief::actions::TgCard>, std::string> chief_action_card(std::string_view card_id,
                                                                                        std::string_view text);
    void team_action_card_closed(std::string_view lead, const chief::actions::TgCard& card, std::string_view note);
    void chief_action_card_closed(const chief::actions::TgCard& card, std::string_view note);
    // Queues the change for the agent's bot (the newest per field wins); without a bot, nothing.
    void push_profile(std::string_view agent, const profile::Change& change);

private:
    void media_loop(const std::string& agent, const std::shared_ptr<MediaQueue>& queue, const std::stop_source& stop);
    // A stop of the bot cuts the job's download short.
    void handle_media(const std::string& agent, const MediaJob& job, const std::stop_token& stop);
    void offer_media(const std::string& agent, const rules::Incoming& m, std::string text);
    void media_reply(const std::string& agent, const rules::Incoming& m, std::string_view text);

    Gateway(std::shared_ptr<runner::Ctx> ctx, std::shared_ptr<runner::Runners> runners, TgEnv env)
        : ctx_(std::move(ctx)), runners_(std::move(runners)), env_(std::move(env)) {}

    // Registers the agent's bot (replacing a running one) and starts its thread. The caller has
    // checked the token; `known`, the identity its check just read, is listed at once rather than
    // once the thread's own check comes back.
    void start_bot(const std::string& agent, const std::string& token, const std::optional<BotMe>& known = std::nullopt);

    // Polling (polling.cpp): the bot thread's body, and one update's dispatch on it.
    void poll_loop(const std::string& agent, const std::shared_ptr<BotApi>& api, const std::stop_source& source);
    void park(const std::string& agent, const std::stop_source& source, std::string_view method, const TgError& error);
    void handle_update(const std::string& agent, const BotMe& me, const Json& update);

    // Inbound messages (inbound.cpp), on the polling thread.
    // `update`: the message as Telegram gave it, held for the owner when its sender is unknown.
    void on_message(const std::string& agent, const BotMe& me, const rules::Incoming& m, const Json& update);
    void note_pending(const std::string& agent, const rules::Incoming& m, const Json& update);
    // The first message of an account the owner just let in, through the filters again as if it
    // came now; dropped with a warning when its bot is gone. Takes no lock of the caller's.
    void let_in(const config::HeldMessage& held);
    void note_group(const rules::Incoming& m);
    void migrate_group(const rules::Incoming& m);
    void finish_message(const std::string& agent, const rules::Incoming& m, std::string_view text,
                        std::optional<std::string_view> attachment, std::optional<std::string_view> transcript);
    // /model, with or without its argument (commands.cpp).
    void model_command(const std::string& agent, runner::Runner& r, std::string_view arg,
                       const std::function<void(std::string_view)>& reply);
    // A plain answer of the agent's bot in the chat, replying to the message.
    void answer(const std::string& agent, std::int64_t chat, std::int64_t reply_to, std::string_view text);

    // settings.json writes. Each change of `settings_` counts one generation; a write never puts
    // back an older generation than the last one written. `settings_mu_` held by the caller.
    std::expected<void, common::Error> save_settings_locked(const config::TgSettings& next);
    // The accounts noted as pending are written by "tg-settings", off the polling threads:
    // a flood of new accounts costs a few writes, not one fsync per message. A failed write is
    // tried again after the same gap until it succeeds or the gateway stops.
    void settings_writer(std::stop_token stop);
    // Writes the settings when they changed since the last write; false when the write failed.
    bool write_settings_once();
    // After a write of generation `gen` holding `written`: the accounts noted up to it are
    // announced, those it still lists as pending. `settings_write_mu_` held.
    void announce_written(std::uint64_t gen, const config::TgSettings& written);
    // Takes the agent's bot out and asks it to stop; whether there was one. Operations lock held.
    bool drop_bot(std::string_view agent);
    Json bot_view_entries() const;

    // Starts "tg-bus", "tg-outbox" and "tg-typing"; stops and joins them.
    void start_threads();
    void stop_threads();
    void bus_loop(const std::stop_token& stop, events::Subscription subscription);
    void on_bus(const events::Event& event);
    void on_bus_lost();
    void on_turn_start(const events::Event::TurnStart& event);
    void on_turn_end(const events::Event::TurnEnd& event);
    void typing_loop();
    void push_chunks(std::string_view agent, std::int64_t chat, std::optional<std::int64_t> reply,
                     const std::vector<std::string>& chunks);
    bool has_bot(std::string_view agent) const;

    std::shared_ptr<runner::Ctx> ctx_;
    std::shared_ptr<runner::Runners> runners_;
    TgEnv env_;
    mutable std::mutex settings_mu_;
    config::TgSettings settings_;
    BotTable bots_;
    std::shared_ptr<outbox::Outbox> outbox_;
    std::uint64_t settings_gen_ = 0; // settings_mu_
    std::mutex settings_write_mu_;    // after settings_mu_
    std::uint64_t written_gen_ = 0;   // settings_write_mu_
    std::optional<std::string> write_failure_; // settings_write_mu_: the last failed write's error
    // Accounts noted as pending and not yet announced: (generation that holds them, id, username).
    struct Noted {
        std::uint64_t gen = 0;
        std::int64_t user = 0;
        std::optional<std::string> username;
    };
    std::mutex noted_mu_; // after settings_mu_ and settings_write_mu_
    std::vector<Noted> noted_;
    std::mutex writer_mu_;
    std::condition_variable writer_wake_;
    bool writer_dirty_ = false; // writer_mu_
    mutable std::mutex rate_mu_;
    rules::RateLimiter rate_;
    mutable std::mutex seen_groups_mu_;
    Json seen_groups_ = Json::array();
    std::atomic<bool> stopping_{false};
    mutable std::mutex handoff_warned_mu_;
    mutable std::set<std::pair<std::string, std::int64_t>> handoff_warned_;
    RelayBook relay_;
    std::shared_ptr<typing::Channel> typing_ = std::make_shared<typing::Channel>();

    // Cards, buttons, profile. Lock order: profile_mu_ before profile_running_mu_.
    void on_team_card_tap(const std::string& agent, const rules::Callback& press, std::string_view rest,
                          const std::shared_ptr<BotApi>& api);
    void on_approval_tap(const std::string& agent, const rules::Callback& press, const std::shared_ptr<BotApi>& api);
    // The member's card came through this bot because the member has none and this is its lead.
    bool routed_by_lead(std::string_view member, std::string_view bot_agent) const;
    void close_action_card(std::string_view agent, std::string_view label, const chief::actions::TgCard& card,
                           std::string_view note);
    void profile_loop(const std::string& agent, const std::stop_token& closing);
    CardBook cards_;
    std::mutex profile_mu_; // the waiting changes: agent → field index → change
    std::map<std::string, std::map<int, profile::Change>, std::less<>> profile_pending_;
    std::condition_variable_any profile_wake_; // a newer change, or the gateway going
    std::mutex profile_running_mu_;
    std::set<std::string, std::less<>> profile_running_;
    common::ThreadGroup threads_; // the bots' threads; closed first when the gateway goes
    std::unique_ptr<outbox::Worker> sender_; // "tg-outbox"
    std::jthread bus_thread_;                // "tg-bus"
    std::jthread typing_thread_;             // "tg-typing"
};


// Whether the account is among the allowed ones.
bool is_allowed(const config::TgSettings& s, std::int64_t user);
// The owner's id when it is set and the owner is an allowed account; none otherwise.
std::optional<std::int64_t> allowed_owner(const config::TgSettings& s);

// The token's public part (before the first ":") as a signed 64-bit number; none otherwise.
std::optional<std::int64_t> public_bot_id(std::string_view token);

// The card's detail is cut past this many characters.
inline constexpr std::size_t CARD_DETAIL_MAX = 600;

} // namespace dudove::telegram
