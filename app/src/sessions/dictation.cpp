/*
 * Turns a base64 recording into text by running two local programs one after the other.
 * transcribe_audio finds the programs and a model, writes the decoded audio to a temporary file,
 * has ffmpeg convert it to WAV and then reads the text file that whisper-cli leaves. The file
 * names of one call share a random id, so calls running at the same time don't collide, and a
 * cleanup object removes them on return. The order matters, since each program reads what the step
 * before it wrote.
 */
#include "sessions/dictation.hpp"

#include <cstdlib>
#include <thread>

#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace app::sessions::dictation {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view VOX_LOG = "kestrune::dictation";
constexpr std::uint64_t PREFERRED_MIN = 50'000'000;
// At 16,000 samples a second and 2 bytes a sample, one second is 32,000 bytes. Less the usual
// 44-byte header, 1,024 bytes hold about 30 milliseconds of sound.
constexpr std::uintmax_t WAV_MIN = 1'024;

struct Model {
    std::string_view file;
    std::uint64_t min;
};
// In order of preference: pick_model takes the first file that is large enough, so moving an entry
// changes which model is used. The number is the least size in bytes for the file to count as
// complete.
constexpr Model MODELS[] = {{"ggml-small.bin", 400'000'000},         {"ggml-base.bin", 130'000'000},  {"ggml-tiny.bin", 70'000'000},
                            {"ggml-large-v3-turbo.bin", 1'500'000'000}, {"ggml-large-v3.bin", 2'800'000'000},
                            {"ggml-large-v2.bin", 2'800'000'000}, {"ggml-medium.bin", 1'400'000'000}};

bool regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// A missing or unreadable file counts as 0 bytes, so the callers' minimum-size tests also cover a
// file that was never written.
std::uintmax_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto s = fs::file_size(p, ec);
    return ec ? 0 : s;
}

// Deletes the call's files however it ends.
struct TmpCleanup {
    std::vector<fs::path> paths;
    // The error code overload keeps remove from throwing in a destructor. A path that was never
    // created is no error, so paths can be listed before the files exist.
    ~TmpCleanup() {
        std::error_code ec;
        for (const auto& p : paths) fs::remove(p, ec);
    }
};

} // namespace

nlohmann::ordered_json to_json(const TranscribeResult& r) { return {{"text", r.text}, {"elapsed_ms", r.elapsed_ms}}; }

std::optional<fs::path> which(std::string_view program) {
    // Fixed folders come first because an app started from the macOS desktop usually has a short
    // PATH without Homebrew's folder.
    for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"})
        if (const fs::path p = fs::path(dir) / std::string(program); regular(p)) return p;
    common::process::Spec cmd{.program = "which", .args = {std::string(program)}};
    cmd.in = common::process::Stdio::Null;
    auto out = common::process::run(cmd, std::chrono::seconds(10));
    if (!out || out->timed_out || out->status != 0) return std::nullopt;
    // The output of which ends in a newline, which would otherwise become part of the path.
    const std::string path(common::text::trim(common::text::utf8_lossy(out->out)));
    if (path.empty()) return std::nullopt;
    return fs::path(path);
}

std::optional<fs::path> pick_model() {
    auto home = storage::home_dir();
    if (!home) return std::nullopt;
    const fs::path dir = *home / ".cache" / "whisper";
    // The variable holds the bare model name: "base" means ggml-base.bin. A file that is missing
    // or under 50,000,000 bytes isn't an error; the search goes on with the table.
    if (const char* preferred = std::getenv("KESTRUNE_VOX_MODEL")) {
        const fs::path p = dir / ("ggml-" + std::string(preferred) + ".bin");
        if (regular(p) && size_or_zero(p) >= PREFERRED_MIN) return p;
    }
    for (const auto& m : MODELS) {
        const fs::path p = dir / std::string(m.file);
        std::error_code ec;
        // Models that aren't there are passed over silently. The warning below is for files that
        // are present but too small, such as a download that was cut off.
        if (!fs::exists(p, ec)) continue;
        const std::uintmax_t size = size_or_zero(p);
        if (regular(p) && size >= m.min) return p;
        std::string_view name = m.file;
        // Removes "ggml-" and ".bin", so ggml-small.bin gives "small" for the command in the
        // message. Each name in the table must keep this prefix and suffix.
        name.remove_prefix(5);
        name.remove_suffix(4);
        log::warn(VOX_LOG, "skipping truncated/corrupt model — re-download with: whisper --model " + std::string(name) + " --download-only",
                  {{"path", p.native()}, {"size", size}, {"min", m.min}});
    }
    return std::nullopt;
}

// Searches for a part of the type, so parameters don't matter: "audio/webm;codecs=opus" gives
// webm. The first match wins, and an unknown type is treated as webm.
std::string extension_for(std::string_view mime) {
    for (auto [needle, ext] : {std::pair{"webm", "webm"}, {"ogg", "ogg"}, {"mp4", "m4a"}, {"mpeg", "m4a"}, {"aac", "m4a"}, {"wav", "wav"},
                               {"mp3", "mp3"}})
        if (mime.find(needle) != std::string_view::npos) return ext;
    return "webm";
}

// 8 cores give 4 threads, 2 give 2, and 0, which the standard library returns when it can't tell,
// gives 4.
unsigned thread_count(unsigned parallelism) { return parallelism == 0 ? 4 : std::max(2u, parallelism / 2); }

std::expected<TranscribeResult, common::Error> transcribe_audio(std::string_view audio_base64, std::optional<std::string> mime,
                                                              std::optional<std::string> lang) {
    const auto started = std::chrono::steady_clock::now();
    // Programs and model are looked up before the audio is decoded, so an incomplete installation
    // is reported first and no file has been written.
    auto whisper = which("whisper-cli");
    if (!whisper) return std::unexpected(common::Error::not_found("whisper-cli not found. Install with: brew install whisper-cpp"));
    auto ffmpeg = which("ffmpeg");
    if (!ffmpeg) return std::unexpected(common::Error::not_found("ffmpeg not found. Install with: brew install ffmpeg"));
    auto model = pick_model();
    if (!model) return std::unexpected(common::Error::not_found("no whisper model in ~/.cache/whisper/. Download with: whisper --model base --download-only"));
    auto audio = common::crypto::base64_decode(audio_base64);
    if (!audio) return std::unexpected(common::Error::invalid("base64 decode: invalid base64 text"));
    if (audio->empty()) return std::unexpected(common::Error::invalid("empty audio"));
    const std::string ext = extension_for(mime.value_or("audio/webm"));
    const std::string id = common::uuid::v4();
    const fs::path tmp = fs::temp_directory_path();
    // A WAV recording would otherwise share its name with the converted file, which ffmpeg refuses.
    const fs::path raw = tmp / ("kestrune-vox-" + id + (ext == "wav" ? "-in." : ".") + ext), wav = tmp / ("kestrune-vox-" + id + ".wav"),
                   prefix = tmp / ("kestrune-vox-" + id), transcript = tmp / ("kestrune-vox-" + id + ".txt");
    // Set up before the first write, so the later error returns also remove whatever exists by
    // then.
    TmpCleanup cleanup{{raw, wav, transcript}};
    // Never through a name someone else put in the shared temporary folder first.
    if (auto w = common::file::write_atomic(raw, *audio, {.mode = 0600, .place = common::file::Place::Create}); !w)
        return std::unexpected(common::Error::io("write raw audio: " + common::file::message(w.error())));
    log::info(VOX_LOG, "wrote raw audio", {{"path", raw.native()}, {"bytes", audio->size()}, {"ext", ext}});
    common::process::Spec convert{.program = ffmpeg->native(),
                                  .args = {"-y", "-loglevel", "error", "-i", raw.native(), "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le",
                                           wav.native()}};
    // With no standard input, ffmpeg can't wait for keys or swallow input meant for the app.
    convert.in = common::process::Stdio::Null;
    auto converted = common::process::run(convert, CONVERT_LIMIT);
    if (!converted) return std::unexpected(common::Error::io("ffmpeg spawn: " + converted.error()));
    if (converted->timed_out || converted->status != 0) {
        // After a timeout the message says so and the program's own error output is left out.
        const std::string err = converted->timed_out ? "timed out" : std::string(common::text::trim(converted->err));
        log::error(VOX_LOG, "ffmpeg failed", {{"stderr", err}});
        return std::unexpected(common::Error::io("ffmpeg failed: " + err));
    }
    const std::uintmax_t wav_size = size_or_zero(wav);
    log::info(VOX_LOG, "ffmpeg ok — wav written", {{"path", wav.native()}, {"size", wav_size}});
    // ffmpeg can succeed and still write next to no sound, so its exit status alone isn't enough.
    if (wav_size < WAV_MIN)
        return std::unexpected(common::Error::invalid("audio too short / empty after conversion (" + std::to_string(wav_size) +
                               " bytes WAV). Hold ⌘M longer or check your mic."));
    const std::string language = lang.value_or("auto");
    // whisper-cli adds ".txt" to the path after -of, so prefix must be the transcript path without
    // its extension. -ng keeps the work off the GPU.
    common::process::Spec run{.program = whisper->native(),
                              .args = {"-m", model->native(), wav.native(), "-ng", "--no-prints", "--output-txt", "-of", prefix.native(),
                                       "--threads", std::to_string(thread_count(std::thread::hardware_concurrency())), "-l", language}};
    run.in = common::process::Stdio::Null;
    log::info(VOX_LOG, "running whisper-cli",
              {{"program", whisper->native()}, {"model", model->native()}, {"audio", wav.native()}, {"lang", language}});
    auto ran = common::process::run(run, TRANSCRIBE_LIMIT);
    if (!ran) return std::unexpected(common::Error::io("whisper-cli spawn: " + ran.error()));
    const std::string err(common::text::trim(ran->err));
    log::info(VOX_LOG, "whisper-cli returned", {{"code", ran->signal ? std::string("none") : std::to_string(ran->status)}, {"stderr", err}});
    if (ran->timed_out || ran->status != 0) {
        // A timeout or a bad exit status is an error only if the transcript is missing or empty.
        // If it has content, that text is used.
        if (size_or_zero(transcript) == 0) return std::unexpected(common::Error::io("whisper-cli failed: " + (ran->timed_out ? std::string("timed out") : err)));
        log::debug(VOX_LOG, "whisper-cli exited non-zero but transcript exists (likely Metal cleanup crash); using output",
                   {{"code", ran->status}});
    }
    auto text = common::file::read(transcript);
    if (!text) return std::unexpected(common::Error::io("read transcript: " + common::errno_text(text.error())));
    // Covers the whole call, from the program lookup through conversion to the transcript, not
    // just the transcription.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    return TranscribeResult{std::string(common::text::trim(*text)), static_cast<std::uint64_t>(elapsed)};
}

shell::Outcome transcribe_audio_command(shell::Ctx&, const shell::Args& args) {
    auto r = transcribe_audio(args.text("audioBase64"), args.opt_text("mime"), args.opt_text("lang"));
    if (!r) return std::unexpected(r.error());
    return to_json(*r);
}

} // namespace app::sessions::dictation
