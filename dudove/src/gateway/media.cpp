// Media sent to the bots: the per-bot queue and thread, downloads into the agent's inbox, voice
// notes made text, and the acknowledgement of a voice note while it is transcribed.
#include "gateway/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/home.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "common/uuid.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "base/media.hpp"

namespace dudove::telegram {

namespace log = common::log;
namespace fs = std::filesystem;
using rules::Incoming;

namespace {

// 20 × 1024 × 1024 bytes. handle_media tests it against the size in the message, then the size
// from get_file, and hands it to the download as a limit.
constexpr std::uint64_t DOWNLOAD_MAX = 20'971'520;
constexpr std::string_view NO_BOT = "📎 pas de bot pour cet agent";
constexpr std::string_view NO_FILE = "📎 aucun fichier";
constexpr std::string_view TOO_BIG = "📎 fichier trop gros (20 Mo au plus)";
constexpr std::string_view NO_TOOLS = "🎤 vocal non transcrit : installe whisper-cpp et ffmpeg";
constexpr std::string_view QUEUE_FULL = "⏳ trop de fichiers en attente — renvoie-le dans un moment.";
constexpr std::string_view MEDIA_STOPPED = "📎 fichier non reçu : bot arrêté";
constexpr std::string_view REACTION = "👀";

// Accepts one to five ASCII letters or digits, such as "ogg" or "m4a". Dots and slashes fail, so
// an extension like "../x" can't lead the recording's path out of its folder.
bool ext_ok(std::string_view ext) {
    return !ext.empty() && ext.size() <= 5 && std::ranges::all_of(ext, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

} // namespace

void DoneFlag::set() {
    {
        std::lock_guard lock(mu_);
        set_ = true;
    }
    cv_.notify_all();
}

bool DoneFlag::is_set() const {
    std::lock_guard lock(mu_);
    return set_;
}

// Returns the flag's value at the end of the wait. A deadline already past gives an immediate
// answer.
bool DoneFlag::wait_until(std::chrono::steady_clock::time_point until) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, until, [&] { return set_; });
}

// The job is taken by value, so one that is refused is destroyed here and its destructor sets
// voice_done.
MediaQueue::Offer MediaQueue::offer(MediaJob job) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return Offer::closed;
        // Counts waiting jobs only; the one being handled has already left the queue, so a bot can
        // hold nine in all.
        if (jobs_.size() >= CAPACITY) return Offer::full;
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return Offer::accepted;
}

// Blocks until a job, a close or a stop. On a stop with jobs still queued and the queue open, it
// keeps handing them out one by one; media_loop tests the token and drops them.
std::optional<MediaJob> MediaQueue::take(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, stop, [&] { return closed_ || !jobs_.empty(); });
    if (closed_ || jobs_.empty()) return std::nullopt;
    MediaJob job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
}

// Closing and emptying happen under one lock, so no offer can slip in behind and wait for a thread
// that has ended.
std::deque<MediaJob> MediaQueue::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    return std::exchange(jobs_, {});
}

namespace inbound {

// The first action is immediate. With a period of 4 s and a maximum of 10 s it acts at 0, 4 and 8
// s, then returns at 10 s, or sooner if `done` is set.
void hold_typing(const DoneFlag& done, std::chrono::milliseconds period, std::chrono::milliseconds max,
                 const std::function<void()>& action) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + max;
    auto next = start;
    while (!done.is_set()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return;
        if (now >= next) {
            action();
            // Counted from before the action, so the time the action takes doesn't stretch the
            // period.
            next = now + period;
        }
        // Waiting only until the nearer of the two times keeps the last wait from running past the
        // maximum.
        if (done.wait_until(std::min(next, end))) return;
    }
}

} // namespace inbound

void Gateway::media_reply(const std::string& agent, const Incoming& m, std::string_view text) {
    send_md_noted(agent, m.chat_id, m.message_id, text);
}

// Hands the message to the bot's media thread and returns without waiting for the download. A full
// or closed queue is answered at once, so the sender knows the file was not taken.
void Gateway::offer_media(const std::string& agent, const Incoming& m, std::string text) {
    const std::shared_ptr<MediaQueue> queue = bots_.media(agent);
    if (!queue) {
        log::warn("telegram: média reçu sans bot — ignoré", {{"agent", agent}});
        return;
    }
    std::shared_ptr<DoneFlag> done;
    // Only a voice note that can be transcribed gets a flag, and without a flag there is no
    // acknowledgement. Other media leave it null, which MediaJob's destructor allows for.
    if (std::holds_alternative<rules::Voice>(m.media) && env_.transcriber->usable()) done = std::make_shared<DoneFlag>();
    switch (queue->offer(MediaJob(m, std::move(text), done))) {
    case MediaQueue::Offer::accepted:
        log::debug("telegram: média mis en file de téléchargement", {{"agent", agent}, {"chat", m.chat_id}});
        // Acknowledged only after acceptance, so a refused note gets the refusal alone. If the job
        // is already over by now, its flag is set and the typing loop ends at once.
        if (done) ack_voice(agent, m.chat_id, m.message_id, done);
        return;
    case MediaQueue::Offer::full:
        log::warn("telegram: trop de fichiers en attente — média refusé",
                  {{"agent", agent}, {"chat", m.chat_id}, {"max", MediaQueue::CAPACITY}});
        media_reply(agent, m, QUEUE_FULL);
        return;
    case MediaQueue::Offer::closed:
        log::warn("telegram: fil des médias arrêté — média refusé", {{"agent", agent}, {"chat", m.chat_id}});
        media_reply(agent, m, MEDIA_STOPPED);
        return;
    }
}

// Body of a bot's media thread: one job at a time, in order of arrival, until the queue closes or
// the stop leaves it empty.
void Gateway::media_loop(const std::string& agent, const std::shared_ptr<MediaQueue>& queue,
                         const std::stop_source& stop) {
    const std::stop_token token = stop.get_token();
    // `job` lives for one pass, so its destructor ends the typing for a voice note before the next
    // job is taken, even when handle_media failed.
    while (auto job = queue->take(token)) {
        if (token.stop_requested()) {
            log::info("telegram: bot arrêté — média en attente abandonné", {{"agent", agent}});
            continue;
        }
        // One job's failure never ends the loop.
        common::run_guarded("tg-media-" + agent, [&] { handle_media(agent, *job, token); });
    }
    // What waits behind a stopped bot is never downloaded.
    for (std::size_t i = queue->close().size(); i > 0; --i)
        log::info("telegram: bot arrêté — média en attente abandonné", {{"agent", agent}});
}

// Turns one job into a finish_message call, or into a reply saying why not. A stop is the
// exception: it is only logged.
void Gateway::handle_media(const std::string& agent, const MediaJob& job, const std::stop_token& stop) {
    const Incoming& m = job.incoming;
    // Looked up per job, since the bot may have been removed while the job waited.
    auto api = bot_api(agent);
    if (!api) return media_reply(agent, m, NO_BOT);

    std::string file_id;
    std::optional<std::uint64_t> size;
    std::string name;
    const bool voice = std::holds_alternative<rules::Voice>(m.media);
    if (const auto* photo = std::get_if<rules::Photo>(&m.media)) {
        file_id = photo->file_id;
        size = photo->size;
        name = "photo.jpg";
    } else if (const auto* doc = std::get_if<rules::Document>(&m.media)) {
        file_id = doc->file_id;
        size = doc->size;
        name = doc->file_name.value_or("fichier");
    } else if (const auto* note = std::get_if<rules::Voice>(&m.media)) {
        file_id = note->file_id;
        size = note->size;
        // Tested again because the tools may have gone since the note was queued. A note announced
        // as too big skips this test and gets the size message below instead.
        if ((!size || *size <= DOWNLOAD_MAX) && !env_.transcriber->usable()) {
            log::info("telegram: vocal reçu, outils de transcription absents", {{"agent", agent}});
            return media_reply(agent, m, NO_TOOLS);
        }
    } else {
        return media_reply(agent, m, NO_FILE);
    }
    // The announced size is optional. Without one the job goes on, and the limit is applied by the
    // two later steps.
    if (size && *size > DOWNLOAD_MAX) {
        log::info("telegram: fichier trop gros — non téléchargé", {{"agent", agent}, {"size", *size}});
        return media_reply(agent, m, TOO_BIG);
    }
    auto file = api->get_file(file_id);
    if (!file) return media_reply(agent, m, fmt::format("📎 fichier non reçu : {}", file.error().display()));
    if (file->file_size && *file->file_size > DOWNLOAD_MAX) return media_reply(agent, m, TOO_BIG);
    auto bytes = api->download(file->file_path, DOWNLOAD_MAX, stop);
    // The stop is tested before the error is reported, so an interrupted download isn't announced
    // to the sender as a failure.
    if (!bytes && stop.stop_requested()) {
        // The bot is gone: nobody to answer through.
        log::info("telegram: bot arrêté — média en attente abandonné", {{"agent", agent}});
        return;
    }
    if (!bytes) return media_reply(agent, m, fmt::format("📎 fichier non reçu : {}", bytes.error().display()));

    if (voice) {
        auto transcript = transcribe_voice(agent, *bytes, "ogg", stop);
        if (!transcript && stop.stop_requested()) {
            log::info("telegram: bot arrêté — média en attente abandonné", {{"agent", agent}});
            return;
        }
        if (!transcript) return media_reply(agent, m, transcript.error());
        // The "[vocal]" marker makes finish_message treat the note as an attachment, so even an
        // empty transcript is passed on.
        finish_message(agent, m, job.text, std::string_view("[vocal]"), std::string_view(*transcript));
        return;
    }
    const fs::path workspace = store::workspace(ctx_->home, agent);
    auto saved = base::media::save_inbox(workspace, ctx_->home.trash_dir() / "telegram-in", name, *bytes,
                                   ctx_->clock->now_ms());
    if (!saved) {
        log::warn("telegram: fichier reçu non enregistré", {{"agent", agent}, {"error", saved.error()}});
        return media_reply(agent, m, fmt::format("📎 fichier non enregistré : {}", saved.error()));
    }
    // A file inside the workspace is named by its relative path. From /w/a, /w/a/in/x.pdf gives
    // in/x.pdf, whereas /w/b/x.pdf would give ../b/x.pdf and is named by its full path.
    const fs::path rel = saved->lexically_relative(workspace);
    const bool inside = !rel.empty() && !rel.native().starts_with("..");
    const std::string note =
        fmt::format("[fichier reçu : {}]", common::text::utf8_lossy(inside ? rel.native() : saved->native()));
    finish_message(agent, m, job.text, std::string_view(note), std::nullopt);
}

// Runs on a thread of its own because the reaction is a network call, and the caller must get back
// to its messages.
void Gateway::ack_voice(const std::string& agent, std::int64_t chat, std::int64_t message,
                        std::shared_ptr<DoneFlag> done) {
    auto api = bot_api(agent);
    if (!api) {
        log::warn("telegram: vocal reçu sans bot — aucun retour", {{"agent", agent}});
        return;
    }
    const auto period = env_.voice_typing_period;
    const auto max = env_.voice_typing_max;
    // The closure owns its share of the bot's API and of the flag, so both outlast the bot's
    // removal and the end of the job. It doesn't capture the gateway.
    auto started = threads_.start(
        common::spawn_owned, "tg-voice-ack",
        [agent, api, done, chat, message, period, max](std::stop_token closing) {
            // The gateway's end ends the typing too.
            std::stop_callback end(closing, [done] { done->set(); });
            auto reacted = api->set_reaction(chat, message, REACTION);
            // A reaction stays on the message, so it is enough alone; typing is only the fallback
            // when it is refused.
            if (reacted) {
                log::info("telegram: vocal reçu, réaction posée", {{"agent", agent}, {"chat", chat}});
                return;
            }
            log::warn("telegram: réaction refusée — « écrit… » pendant la transcription",
                      {{"agent", agent}, {"chat", chat}, {"error", reacted.error().display()}});
            // Telegram clears the typing status after a few seconds, hence the repetition until
            // the job's end or the maximum.
            inbound::hold_typing(*done, period, max, [&] {
                if (auto sent = api->send_chat_action(chat); !sent)
                    log::debug("telegram: « typing » refusé", {{"agent", agent}, {"error", sent.error().display()}});
            });
        },
        "passerelle arrêtée");
    // Costs only the acknowledgement; the queued note is still transcribed.
    if (!started) log::error("telegram: fil non lancé", {{"thread", "tg-voice-ack"}, {"error", started.error()}});
}

// Audio from the app takes the same path as a Telegram note but passes no stop token of its own.
std::expected<std::string, std::string> Gateway::transcribe_app_audio(std::string_view agent, std::string_view bytes,
                                                                      std::string_view ext) {
    log::info("[fil] transcription d'un audio joint dans l'app", {{"agent", agent}, {"ext", ext}});
    return transcribe_voice(agent, bytes, ext);
}

// Writes the audio to a private folder, runs the transcriber on it, then moves the folder to the
// trash. The error is a sentence ready to show the user, which handle_media sends as it is.
std::expected<std::string, std::string> Gateway::transcribe_voice(std::string_view agent, std::string_view bytes,
                                                                  std::string_view ext, std::stop_token cancel) {
    if (!env_.transcriber->usable()) {
        log::info("telegram: outils de transcription absents", {{"agent", agent}});
        return std::unexpected(std::string(NO_TOOLS));
    }
    const std::string name = fmt::format("vocal.{}", ext_ok(ext) ? ext : "ogg");
    const fs::path voices = ctx_->home.run_dir() / "voice";
    const fs::path dir =
        voices / fmt::format("{}-{}", std::max<std::int64_t>(home::now_ms(), 0), common::uuid::hex(8));
    const fs::path recording = dir / name;

    // Returns 0 or an errno value, so each failed step can leave early and be reported in one
    // place.
    const auto save = [&]() -> int {
        std::error_code ec;
        fs::create_directories(ctx_->home.run_dir(), ec);
        if (ec) return ec.value();
        // Recordings are private: the folder is the owner's alone from its creation.
        if (::mkdir(voices.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        // An existing folder is accepted for the shared parent above but not here: each recording
        // needs a new folder, so two can never mix.
        if (::mkdir(dir.c_str(), 0700) != 0) return errno;
        // O_EXCL and O_NOFOLLOW make the open fail on an existing file or link instead of writing
        // through it. The descriptor closes when the lambda returns, before the transcriber opens
        // the file.
        common::UniqueFd out(::open(recording.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) return errno;
        if (!common::file::write_all(out.get(), bytes)) return errno;
        return 0;
    };
    if (int err = save(); err != 0) {
        const std::string error = common::errno_text(err);
        log::warn("telegram: vocal non enregistré", {{"agent", agent}, {"error", error}});
        // The failure may have come after the folder was made, so what exists of it is put away
        // too.
        retire_voice_dir(agent, dir);
        return std::unexpected(fmt::format("🎤 vocal non enregistré : {}", error));
    }
    auto outcome = env_.transcriber->transcribe(recording, voice::process_env(), std::move(cancel));
    // Done before the outcome is looked at, so success and failure both clear the recording.
    retire_voice_dir(agent, dir);
    if (outcome) return std::move(*outcome);
    if (outcome.error().unavailable) return std::unexpected(std::string(NO_TOOLS));
    log::warn("telegram: transcription en échec", {{"agent", agent}, {"error", outcome.error().message}});
    return std::unexpected(fmt::format("🎤 vocal non transcrit : {}", outcome.error().message));
}

// Moves the folder instead of deleting it. A failure here is only logged and doesn't change the
// transcription's result.
void Gateway::retire_voice_dir(std::string_view agent, const fs::path& dir) {
    std::error_code ec;
    // Nothing to move when saving failed before the folder was created. symlink_status looks at
    // the entry itself, not at what a link points to.
    if (!fs::exists(fs::symlink_status(dir, ec))) return;
    const fs::path trash = ctx_->home.trash_dir() / "telegram-voice";
    fs::create_directories(trash, ec);
    // Skipped if the trash folder couldn't be made; `ec` then still holds that first error for the
    // warning below.
    if (!ec) fs::rename(dir, trash / dir.filename(), ec);
    if (ec) log::warn("telegram: fichiers du vocal non rangés", {{"agent", agent}, {"error", ec.message()}});
}

} // namespace dudove::telegram
