/*
 * Turns a voice recording into text by running outside programs and reading back the file they
 * write. detect finds the programs; transcribe waits for its turn in a queue shared by the whole
 * process, has ffmpeg write a WAV, sizes the engine's time limit from that WAV and runs
 * faster-whisper, whisper-cli, or the second after the first. The programs go through run_bounded,
 * which tells apart a failed start, a cancel, a timeout and a plain bad exit. The text file must
 * be emptied before an engine runs, since its content decides the result.
 */
#include "telegram/voice.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"

namespace dudove::telegram::voice {

namespace log = common::log;
namespace text = common::text;
using namespace std::chrono_literals;

namespace {

// Used when the variable is unset. A variable set to an empty string gives no prompt at all, not
// this one.
constexpr std::string_view DEFAULT_PROMPT =
    "Vocabulaire : Kestrune, Claude, Claude Code, Telegram, GitHub, agent, Chef, inbox, dossier de travail, "
    "commit, branche, pull request, déploiement, serveur, tâche.";
constexpr std::size_t PROMPT_MAX = 600;
constexpr std::size_t TAIL_READ = 65'536;
constexpr std::size_t TAIL_CHARS = 200;
constexpr std::size_t TEXT_READ = 1'048'576;
constexpr std::uint64_t WAV_MIN = 1024;
// 16,000 samples per second × 2 bytes × 1 channel. It must change together with the -ar, -ac and
// -c:a arguments given to ffmpeg, or the time limits come out wrong.
constexpr std::uint64_t WAV_BYTES_PER_S = 32'000;
constexpr auto FFMPEG_LIMIT = 60s;

// What a tool child gets instead of the daemon's environment: no token, no key, nothing of ours.
const std::map<std::string, std::optional<std::string>>& tool_env() {
    static const std::map<std::string, std::optional<std::string>> env{
        {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", "/nonexistent"}, {"LANG", "C.UTF-8"}};
    return env;
}

// The file's first `max` bytes; nothing when it cannot be read.
std::string read_head(const fs::path& p, std::size_t max) {
    common::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    return common::file::read_up_to(fd.get(), max).value_or(std::string());
}

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec); // follows links
}

log::Field path_field(std::string_view key, const std::optional<fs::path>& p) {
    return p ? log::Field(key, p->native()) : log::Field(key, log::Bare{"none"});
}

// Transcriptions of the whole daemon, one at a time, first come first served.
class OneAtATime {
public:
    static OneAtATime& instance() {
        static OneAtATime one;
        return one;
    }
    // False when `cancel` came first: the place is given up and the queue goes on without it.
    bool take(std::stop_token cancel) {
        std::unique_lock lock(mu_);
        // Numbers are handed out under the lock, so they follow arrival order. With nobody ahead,
        // next_ticket_ equals now_serving_ and the caller goes straight on without looking at
        // `cancel`.
        const std::uint64_t ticket = next_ticket_++;
        if (ticket == now_serving_) return true;
        log::info("telegram: vocal en file — une transcription à la fois", {{"ahead", ticket - now_serving_}});
        // The wait returns the predicate's value, so a turn that has come wins over a cancel
        // arriving at the same time, and true obliges the caller to release.
        if (turn_.wait(lock, cancel, [&] { return now_serving_ == ticket; })) return true;
        // Still under the lock and still ahead of now_serving_, so a later release will meet this
        // number and skip it. Without the record the queue would stop at a ticket nobody holds.
        abandoned_.insert(ticket);
        return false;
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            // Moves past the finished ticket, then past those given up: serving 3 with 4 and 5
            // abandoned, it ends at 6. Erasing on the way keeps the set small.
            ++now_serving_;
            while (abandoned_.erase(now_serving_) > 0) ++now_serving_;
        }
        // Waiters share one condition but want different numbers; waking just one could wake the
        // wrong one and leave the right one asleep.
        turn_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable_any turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t now_serving_ = 0;
    std::set<std::uint64_t> abandoned_; // tickets whose holders left before their turn
};

// Holds a turn for a scope, so that an early return of transcribe still hands it on. Building it
// may block while others transcribe; test it afterwards, since a cancelled wait gives an empty
// one.
class Ticket {
public:
    explicit Ticket(std::stop_token cancel) : taken_(OneAtATime::instance().take(std::move(cancel))) {}
    ~Ticket() {
        // A ticket that never got its turn must not release: that would advance the queue while
        // another transcription is running.
        if (taken_) OneAtATime::instance().release();
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    explicit operator bool() const { return taken_; }

private:
    bool taken_;
};

constexpr std::string_view ABANDONED = "transcription abandonnée";

Failure failed(std::string message) { return Failure{false, std::move(message)}; }
Failure final_failure(std::string message) { return Failure{false, std::move(message), true}; }

// Runs the tool to its end or its limit with standard error in `error_file`; whether it exited 0.
std::expected<bool, Failure> run_bounded(common::process::Spec command, std::string_view tool,
                                         std::chrono::milliseconds limit, const fs::path& error_file,
                                         std::stop_token cancel) {
    // Truncated before the tool starts, so stderr_tail cannot show what an earlier tool left in
    // the same file.
    common::UniqueFd err(::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!err) return std::unexpected(failed(fmt::format("{} : préparation : {}", tool, common::errno_text(errno))));
    command.in = common::process::Stdio::Null;
    command.out = common::process::Stdio::Null;
    command.err = common::process::Stdio::Pipe;
    command.new_process_group = true;
    auto ran = common::process::run(std::move(command), limit, {}, TAIL_READ, std::move(cancel));
    if (!ran) return std::unexpected(failed(fmt::format("{} : {}", tool, ran.error())));
    if (ran->cancelled) {
        log::info("telegram: outil de transcription arrêté (vocal abandonné)", {{"tool", tool}});
        return std::unexpected(final_failure(std::string(ABANDONED)));
    }
    // An error file that cannot be filled only leaves the message without its tail.
    (void)common::file::write_all(err.get(), ran->err);
    // Tested after the error file is written, so what the tool said before its limit stays on
    // disk. Being final, a faster-whisper timeout is not followed by a second full wait on
    // whisper-cli.
    if (ran->timed_out) {
        log::warn("telegram: outil de transcription tué (délai dépassé)",
                  {{"tool", tool}, {"secs", std::chrono::duration_cast<std::chrono::seconds>(limit).count()}});
        return std::unexpected(final_failure(fmt::format("{} : délai dépassé", tool)));
    }
    // A bad exit is a value here, not a Failure, because the callers judge it differently: ffmpeg
    // and faster-whisper must exit 0, whereas whisper-cli is believed if it left a text.
    return ran->status == 0;
}

unsigned thread_count() {
    // hardware_concurrency returns 0 when the count is unknown. Otherwise half the CPUs are used,
    // but at least 2: 8 gives 4, 3 gives 2.
    const unsigned cpus = std::jthread::hardware_concurrency();
    return cpus == 0 ? 2 : std::max(2U, cpus / 2);
}

std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Creates or empties the transcript file, so that text from an earlier run cannot pass for this
// one's. `error` is set on failure only.
bool empty_file(const fs::path& p, std::string& error) {
    common::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) error = common::errno_text(errno);
    return static_cast<bool>(fd);
}

// The view points into `holder`, which must outlive it and stay unchanged while it is used.
std::string_view to_text(const std::optional<std::string>& value, std::string& holder) {
    holder = value ? text::utf8_lossy(*value) : std::string();
    return holder;
}

Outcome run_faster_whisper(const FasterWhisper& fw, const fs::path& wav, const fs::path& txt, const fs::path& err,
                           unsigned threads, const std::string& lang, std::chrono::milliseconds deadline,
                           std::stop_token cancel) {
    common::process::Spec command;
    command.program = fw.python.native();
    // -I is Python's isolated mode: it ignores PYTHON* variables and keeps the script's folder and
    // the user's site-packages out of the import path.
    command.args = {"-I", fw.script.native(), "--model", fw.model_dir.native(), "--wav", wav.native(), "--out",
                 txt.native(), "--language", lang, "--threads", std::to_string(threads)};
    command.cwd = fs::path("/");
    command.clear_env = true;
    // Not tool_env: there is no PATH here, and HF_HUB_OFFLINE keeps the hub library from fetching
    // a model, which has to be on disk already.
    command.env = {{"HOME", "/nonexistent"},
                {"LANG", "C.UTF-8"},
                {"HF_HUB_OFFLINE", "1"},
                {"HF_HUB_DISABLE_TELEMETRY", "1"},
                {"TOKENIZERS_PARALLELISM", "false"}};
    auto ran = run_bounded(std::move(command), "faster-whisper", deadline, err, std::move(cancel));
    if (!ran) return std::unexpected(ran.error());
    if (!*ran) return std::unexpected(failed(fmt::format("faster-whisper : {}", stderr_tail(err))));
    std::string out = read_text(txt);
    if (out.empty()) return std::unexpected(final_failure("transcription vide"));
    return out;
}

} // namespace

EnvLookup process_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

std::optional<fs::path> env_tool(std::string_view var, const std::optional<std::string>& value) {
    // Unset, empty, relative and missing all give nullopt. detect then searches for ffmpeg,
    // whisper-cli or the model, but has no search for the faster-whisper files, so that engine
    // stays off.
    if (!value || value->empty()) return std::nullopt;
    fs::path p(*value);
    if (!p.is_absolute()) {
        log::warn("telegram: chemin d'outil non absolu — ignoré", {{"var", var}});
        return std::nullopt;
    }
    if (!regular_file(p)) {
        log::info("telegram: outil nommé absent — recherche ordinaire", {{"var", var}, {"path", p.native()}});
        return std::nullopt;
    }
    return p;
}

std::optional<fs::path> which(std::string_view program, const std::optional<std::string>& path_var) {
    // These folders come before PATH, so a program found both here and in a PATH folder is taken
    // from here. PATH entries without a leading slash depend on the working directory and are
    // dropped: "/a:bin:/b" adds /a and /b.
    std::vector<std::string> dirs{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
    if (path_var)
        for (std::string_view entry : text::split(*path_var, ':'))
            if (entry.starts_with('/')) dirs.emplace_back(entry);
    for (const auto& dir : dirs)
        if (fs::path p = fs::path(dir) / program; regular_file(p)) return p;
    return std::nullopt;
}

std::optional<fs::path> find_model(const std::optional<std::string>& home) {
    if (!home || home->empty()) return std::nullopt;
    // Not sorted by size: the small models are preferred for speed, the big ones taken last.
    static const std::pair<std::string_view, std::uintmax_t> MODELS[] = {
        {"ggml-small.bin", 400'000'000},         {"ggml-base.bin", 130'000'000},
        {"ggml-tiny.bin", 70'000'000},           {"ggml-large-v3-turbo.bin", 1'500'000'000},
        {"ggml-large-v3.bin", 2'800'000'000},    {"ggml-large-v2.bin", 2'800'000'000},
        {"ggml-medium.bin", 1'400'000'000},
    };
    const fs::path dir = fs::path(*home) / ".cache" / "whisper";
    for (const auto& [name, min] : MODELS) {
        const fs::path p = dir / name;
        // On error file_size returns the largest uintmax_t, which would pass the minimum; the !ec
        // test is what turns such a file away.
        std::error_code ec;
        // A download cut short leaves a file too small to be the model.
        if (regular_file(p) && fs::file_size(p, ec) >= min && !ec) return p;
    }
    return std::nullopt;
}

Transcriber Transcriber::detect(const EnvLookup& env) {
    Transcriber t;
    t.ffmpeg = env_tool("KESTRUNE_FFMPEG_BIN", env("KESTRUNE_FFMPEG_BIN"));
    if (!t.ffmpeg) t.ffmpeg = which("ffmpeg", env("PATH"));
    t.whisper = env_tool("KESTRUNE_WHISPER_BIN", env("KESTRUNE_WHISPER_BIN"));
    if (!t.whisper) t.whisper = which("whisper-cli", env("PATH"));
    t.model = env_tool("KESTRUNE_WHISPER_MODEL", env("KESTRUNE_WHISPER_MODEL"));
    if (!t.model) t.model = find_model(env("HOME"));
    std::string engine;
    if (text::trim(to_text(env("KESTRUNE_STT_ENGINE"), engine)) == "faster-whisper") {
        auto python = env_tool("KESTRUNE_FW_PYTHON", env("KESTRUNE_FW_PYTHON"));
        auto script = env_tool("KESTRUNE_FW_SCRIPT", env("KESTRUNE_FW_SCRIPT"));
        // Names a regular file inside the model folder, because env_tool refuses folders; the
        // script receives the folder: /m/fw/model.bin gives /m/fw.
        auto model = env_tool("KESTRUNE_FW_MODEL", env("KESTRUNE_FW_MODEL"));
        if (python && script && model && model->has_parent_path())
            t.faster_whisper = FasterWhisper{*python, *script, model->parent_path()};
    }
    log::info("telegram: outils de transcription vocale",
              {path_field("ffmpeg", t.ffmpeg), path_field("whisper", t.whisper), path_field("model", t.model),
               {"faster_whisper", t.faster_whisper.has_value()}});
    return t;
}

bool Transcriber::usable() const { return ffmpeg && (faster_whisper || (whisper && model)); }

std::string input_format(const fs::path& recording) {
    // The extension keeps its dot, so ".MP3" becomes "mp3" after substr(1). A bare dot or no
    // extension at all falls back to ogg.
    const std::string ext = recording.extension().native();
    if (ext.size() < 2 || !text::is_valid_utf8(ext)) return "ogg";
    const std::string e = text::ascii_lower(std::string_view(ext).substr(1));
    static const std::pair<std::string_view, std::string_view> FORMATS[] = {
        {"wav", "wav"},      {"wave", "wav"},     {"mp3", "mp3"},      {"m4a", "mov"},  {"mp4", "mov"},
        {"mov", "mov"},      {"3gp", "mov"},      {"aac", "aac"},      {"caf", "caf"},  {"amr", "amr"},
        {"mka", "matroska"}, {"mkv", "matroska"}, {"webm", "matroska"}, {"weba", "matroska"},
        {"flac", "flac"},    {"aif", "aiff"},     {"aiff", "aiff"},
    };
    for (const auto& [extension, format] : FORMATS)
        if (e == extension) return std::string(format);
    return "ogg";
}

std::string whisper_lang(const std::optional<std::string>& value) {
    if (!value) return "fr";
    const std::string lang = text::ascii_lower(text::trim(text::utf8_lossy(*value)));
    // " EN " ends as "en"; "french" is too long and becomes "fr". Plain letters also mean the
    // value cannot be taken for an option on a command line.
    const bool letters = lang.size() >= 2 && lang.size() <= 3 &&
                         std::ranges::all_of(lang, [](char c) { return c >= 'a' && c <= 'z'; });
    if (lang == "auto" || letters) return lang;
    log::warn("telegram: KESTRUNE_WHISPER_LANG invalide — fr gardé");
    return "fr";
}

std::optional<std::string> whisper_prompt(const std::optional<std::string>& value) {
    const std::string raw = value ? text::utf8_lossy(*value) : std::string(DEFAULT_PROMPT);
    std::string kept;
    std::size_t count = 0;
    // Dropped control characters, newlines and tabs among them, do not use up the count, which is
    // in scalars and not bytes.
    for (std::size_t pos = 0; pos < raw.size() && count < PROMPT_MAX;) {
        const char32_t c = text::next_scalar(raw, pos);
        if (c < 32 || (c >= 127 && c <= 159)) continue;
        text::append_utf8(kept, c);
        ++count;
    }
    std::string out(text::trim(kept));
    if (out.empty()) return std::nullopt;
    return out;
}

std::vector<std::string> whisper_args(const fs::path& model, const fs::path& wav, const fs::path& recording,
                                      unsigned threads, std::string_view lang,
                                      const std::optional<std::string>& prompt) {
    // whisper-cli adds .txt itself to the name after -of: /d/v.ogg gives /d/v, hence /d/v.txt, the
    // path transcribe empties and reads. The two derivations must stay in step.
    fs::path stem = recording;
    stem.replace_extension();
    std::vector<std::string> args{"-m",  model.native(),   wav.native(), "-ng",           "--no-prints",
                                  "--output-txt", "-of", stem.native(), "--threads", std::to_string(threads),
                                  "-l",  std::string(lang)};
    if (prompt) {
        args.emplace_back("--prompt");
        args.push_back(*prompt);
    }
    return args;
}

std::uint64_t engine_deadline_s(std::uint64_t bytes) {
    // Rounds up: a WAV of 320,044 bytes counts as 11 seconds, so 33 + 180 = 213. From 240 seconds
    // of audio on, the limit stays at 900.
    const std::uint64_t started = (bytes + WAV_BYTES_PER_S - 1) / WAV_BYTES_PER_S;
    return std::min<std::uint64_t>(3 * started, 720) + 180;
}

bool falls_back(const Failure& failure) {
    return !failure.unavailable && !failure.final;
}

std::string stderr_tail(const fs::path& error_file) {
    const std::string bytes = read_head(error_file, TAIL_READ);
    // Masked before the cut: cutting first could leave part of a secret too short to be
    // recognised.
    const std::string masked = common::redact::redact(text::trim(text::utf8_lossy(bytes)));
    return std::string(text::take_scalars(masked, TAIL_CHARS));
}

std::string read_text(const fs::path& path) {
    const std::string bytes = read_head(path, TEXT_READ);
    if (!text::is_valid_utf8(bytes)) return {};
    return std::string(text::trim(bytes));
}

// The order matters: the cheap checks, then the queue, then the files, so a note refused or
// abandoned while waiting creates nothing on disk.
Outcome Transcriber::transcribe(const fs::path& recording, const EnvLookup& env, std::stop_token cancel) const {
    if (!usable()) return std::unexpected(Failure{true, {}});
    std::vector<const fs::path*> paths{&*ffmpeg, &recording};
    if (whisper && model) paths.insert(paths.end(), {&*whisper, &*model});
    if (faster_whisper)
        paths.insert(paths.end(), {&faster_whisper->python, &faster_whisper->script, &faster_whisper->model_dir});
    // The fields are public, so a Transcriber need not come from detect. An absolute path also
    // starts with a slash and cannot be read as an option by the tools.
    if (!std::ranges::all_of(paths, [](const fs::path* p) { return p->is_absolute(); }))
        return std::unexpected(failed("chemins d'outils non absolus — refusé"));

    Ticket ticket(cancel);
    if (!ticket) return std::unexpected(final_failure(std::string(ABANDONED)));
    fs::path wav = recording;
    // v.ogg gives v.wav. A recording named v.wav would give itself, and ffmpeg would be writing
    // over its own input; v.16k.wav avoids that.
    wav.replace_extension("wav");
    // A WAV recording is converted too, into a file of its own.
    if (wav == recording) wav.replace_extension("16k.wav");
    fs::path txt = recording;
    txt.replace_extension("txt");
    fs::path err = recording;
    err.replace_extension("err");

    std::string io;
    if (!empty_file(txt, io)) return std::unexpected(failed(fmt::format("préparation : {}", io)));

    common::process::Spec convert;
    convert.program = ffmpeg->native();
    // Options before -i apply to the input: the format is imposed, and the whitelist limits ffmpeg
    // to local files, so a recording that refers to a network address is not followed. The output
    // options give the layout WAV_BYTES_PER_S assumes.
    convert.args = {"-y",  "-loglevel",           "error", "-protocol_whitelist", "file",    "-f",
                    input_format(recording), "-i", recording.native(), "-ar", "16000", "-ac",
                    "1",   "-c:a",               "pcm_s16le", wav.native()};
    convert.clear_env = true;
    convert.env = tool_env();
    auto converted = run_bounded(std::move(convert), "ffmpeg", FFMPEG_LIMIT, err, cancel);
    if (!converted) return std::unexpected(converted.error());
    if (!*converted) return std::unexpected(failed(fmt::format("ffmpeg : {}", stderr_tail(err))));

    std::error_code ec;
    const std::uintmax_t bytes = fs::file_size(wav, ec);
    if (ec || bytes < WAV_MIN) return std::unexpected(failed("audio trop court"));
    const std::uint64_t deadline_s = engine_deadline_s(bytes);
    log::info("telegram: transcription — délai de whisper",
              {{"audio_secs", bytes / WAV_BYTES_PER_S}, {"deadline_secs", deadline_s}});
    const std::chrono::milliseconds deadline = std::chrono::seconds(deadline_s);
    const unsigned threads = thread_count();
    const std::string lang = whisper_lang(env("KESTRUNE_WHISPER_LANG"));
    log::info("telegram: transcription — langue", {{"lang", lang}});

    if (faster_whisper) {
        const auto start = std::chrono::steady_clock::now();
        auto out = run_faster_whisper(*faster_whisper, wav, txt, err, threads, lang, deadline, cancel);
        if (out) {
            log::info("telegram: vocal transcrit",
                      {{"engine", "faster-whisper"}, {"ms", ms_since(start)}, {"chars", text::scalar_count(*out)}});
            return out;
        }
        if (!(whisper && model && falls_back(out.error()))) {
            log::warn("telegram: vocal non transcrit", {{"engine", "faster-whisper"}, {"ms", ms_since(start)}});
            return out;
        }
        log::warn("telegram: faster-whisper en échec — repli sur whisper-cli",
                  {{"engine", "faster-whisper"}, {"ms", ms_since(start)}});
        // faster-whisper may have written part of a text before failing; left there, it would be
        // read below as whisper-cli's result.
        if (!empty_file(txt, io)) return std::unexpected(failed(fmt::format("préparation : {}", io)));
    }

    const auto start = std::chrono::steady_clock::now();
    const auto prompt = whisper_prompt(env("KESTRUNE_WHISPER_PROMPT"));
    log::info("telegram: transcription — vocabulaire de whisper-cli",
              {{"prompt_chars", prompt ? text::scalar_count(*prompt) : 0}});
    common::process::Spec run;
    run.program = whisper->native();
    run.args = whisper_args(*model, wav, recording, threads, lang, prompt);
    run.clear_env = true;
    run.env = tool_env();
    auto ran = run_bounded(std::move(run), "whisper-cli", deadline, err, cancel);
    if (!ran) return std::unexpected(ran.error());
    // The text counts more than the exit status: a transcript left by a run that exited non-zero
    // is returned, with whisper_ok logged as false.
    std::string out = read_text(txt);
    if (!out.empty()) {
        log::info("telegram: vocal transcrit", {{"engine", "whisper-cli"},
                                                {"ms", ms_since(start)},
                                                {"chars", text::scalar_count(out)},
                                                {"whisper_ok", *ran}});
        return out;
    }
    if (*ran) return std::unexpected(final_failure("transcription vide"));
    return std::unexpected(failed(fmt::format("whisper-cli : {}", stderr_tail(err))));
}

} // namespace dudove::telegram::voice
