// Voice notes made text: real ffmpeg converts genuine OGG/Opus notes, a scripted stand-in plays
// whisper-cli and the faster-whisper interpreter and records how it was run.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "common/json.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "telegram/voice.hpp"
#include "temp_dir.hpp"
#include "voice_note.hpp"

namespace {

namespace fs = std::filesystem;
namespace voice = dudove::telegram::voice;
using common::json::Json;
using voice::Failure;

voice::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// A sparse file of `size` bytes.
void sparse(const fs::path& p, std::uint64_t size) {
    fs::create_directories(p.parent_path());
    common::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
}

TEST(VoicePieces, InputFormatByExtension) {
    struct Case {
        std::string name, want;
    } cases[] = {
        {"vocal.ogg", "ogg"},  {"a.WAV", "wav"},      {"a.wave", "wav"}, {"a.mp3", "mp3"},   {"a.m4a", "mov"},
        {"a.MP4", "mov"},      {"a.3gp", "mov"},      {"a.aac", "aac"},  {"a.caf", "caf"},   {"a.amr", "amr"},
        {"a.webm", "matroska"}, {"a.weba", "matroska"}, {"a.flac", "flac"}, {"a.aif", "aiff"}, {"a.opus", "ogg"},
        {"noext", "ogg"},      {"a.\xff", "ogg"},
    };
    for (const auto& c : cases) EXPECT_EQ(voice::input_format(c.name), c.want) << c.name;
}

TEST(VoicePieces, LanguageAndPrompt) {
    struct Lang {
        std::optional<std::string> value;
        std::string want;
    } langs[] = {{std::nullopt, "fr"}, {" EN ", "en"}, {"auto", "auto"}, {"yue", "yue"},
                 {"english", "fr"},    {"", "fr"},      {"e1", "fr"}};
    for (const auto& c : langs) EXPECT_EQ(voice::whisper_lang(c.value), c.want) << c.value.value_or("(unset)");

    const auto fallback = voice::whisper_prompt(std::nullopt);
    ASSERT_TRUE(fallback);
    EXPECT_TRUE(fallback->starts_with("Vocabulaire : ") && fallback->ends_with(".")) << *fallback;
    EXPECT_EQ(voice::whisper_prompt(""), std::nullopt);
    EXPECT_EQ(voice::whisper_prompt(" \t\n "), std::nullopt);
    std::string long_prompt;
    for (int i = 0; i < 100; ++i) long_prompt += "ab\tc\nde"; // 700 bytes, 500 kept letters
    long_prompt += std::string(200, 'x');
    const auto cut = voice::whisper_prompt(long_prompt);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), 600u);
    EXPECT_EQ(cut->find_first_of("\t\n"), std::string::npos);
    EXPECT_EQ(cut->substr(0, 10), "abcdeabcde");
}

TEST(VoicePieces, DeadlineGrowsWithTheAudio) {
    struct Case {
        std::uint64_t bytes, want;
    } cases[] = {{1024, 183}, {3'840'044, 543}, {32'000, 183}, {32'001, 186}, {1'000'000'000, 900}};
    for (const auto& c : cases) EXPECT_EQ(voice::engine_deadline_s(c.bytes), c.want) << c.bytes;
}

TEST(VoicePieces, WhichFailuresFallBack) {
    EXPECT_FALSE(voice::falls_back(Failure{true, ""}));
    EXPECT_FALSE(voice::falls_back(Failure{false, "faster-whisper : délai dépassé", true}));
    EXPECT_FALSE(voice::falls_back(Failure{false, "transcription vide", true}));
    EXPECT_TRUE(voice::falls_back(Failure{false, "faster-whisper : boom"}));
}

TEST(VoicePieces, WhisperArgumentsInOrder) {
    const std::vector<std::string> want{"-m", "/m/ggml-base.bin", "/v/vocal.wav", "-ng", "--no-prints",
                                        "--output-txt", "-of", "/v/vocal", "--threads", "4", "-l", "fr"};
    EXPECT_EQ(voice::whisper_args("/m/ggml-base.bin", "/v/vocal.wav", "/v/vocal.ogg", 4, "fr", std::nullopt), want);
    auto with_prompt = want;
    with_prompt.insert(with_prompt.end(), {"--prompt", "Vocabulaire : x."});
    EXPECT_EQ(voice::whisper_args("/m/ggml-base.bin", "/v/vocal.wav", "/v/vocal.ogg", 4, "fr", "Vocabulaire : x."),
              with_prompt);
}

class VoiceTools : public test_support::TempDirFixture {};

TEST_F(VoiceTools, ModelSearchFollowsTheTableOrderAndMinimumSizes) {
    const fs::path models = dir_ / ".cache" / "whisper";
    sparse(models / "ggml-medium.bin", 1'399'999'999);
    EXPECT_EQ(voice::find_model(dir_.native()), std::nullopt);
    sparse(models / "ggml-large-v3.bin", 2'800'000'000);
    EXPECT_EQ(voice::find_model(dir_.native()), models / "ggml-large-v3.bin");
    sparse(models / "ggml-base.bin", 130'000'000);
    sparse(models / "ggml-small.bin", 399'999'999); // a download cut short
    EXPECT_EQ(voice::find_model(dir_.native()), models / "ggml-base.bin");
    EXPECT_EQ(voice::find_model(std::nullopt), std::nullopt);
}

TEST_F(VoiceTools, DetectReadsTheVariables) {
    test_support::LogCapture logs;
    sparse(dir_ / "bin" / "whisper-cli", 10);
    sparse(dir_ / "py" / "python3", 10);
    sparse(dir_ / "fw.py", 10);
    sparse(dir_ / "fw-model" / "model.bin", 10);
    sparse(dir_ / ".cache" / "whisper" / "ggml-tiny.bin", 70'000'000);
    std::map<std::string, std::string> vars{
        {"KESTRUNE_FFMPEG_BIN", "ffmpeg"},
        {"KESTRUNE_WHISPER_BIN", (dir_ / "bin" / "whisper-cli").native()},
        {"HOME", dir_.native()},
        {"PATH", "relative/bin:" + (dir_ / "bin").native()},
        {"KESTRUNE_STT_ENGINE", " faster-whisper\n"},
        {"KESTRUNE_FW_PYTHON", (dir_ / "py" / "python3").native()},
        {"KESTRUNE_FW_SCRIPT", (dir_ / "fw.py").native()},
        {"KESTRUNE_FW_MODEL", (dir_ / "fw-model" / "model.bin").native()},
    };
    const auto t = voice::Transcriber::detect(env_of(vars));
    EXPECT_EQ(logs.count("telegram: chemin d'outil non absolu — ignoré var=\"KESTRUNE_FFMPEG_BIN\""), 1u);
    EXPECT_EQ(t.ffmpeg, fs::path("/usr/bin/ffmpeg")); // the ordinary search still finds it
    EXPECT_EQ(t.whisper, dir_ / "bin" / "whisper-cli");
    EXPECT_EQ(t.model, dir_ / ".cache" / "whisper" / "ggml-tiny.bin");
    ASSERT_TRUE(t.faster_whisper);
    EXPECT_EQ(t.faster_whisper->model_dir, dir_ / "fw-model");
    EXPECT_TRUE(t.usable());

    vars["KESTRUNE_STT_ENGINE"] = "Faster-Whisper";
    vars["KESTRUNE_WHISPER_MODEL"] = (dir_ / "absent.bin").native();
    const auto other = voice::Transcriber::detect(env_of(vars));
    EXPECT_FALSE(other.faster_whisper);
    EXPECT_EQ(logs.count("telegram: outil nommé absent — recherche ordinaire var=\"KESTRUNE_WHISPER_MODEL\""), 1u);
    EXPECT_EQ(other.model, dir_ / ".cache" / "whisper" / "ggml-tiny.bin");
}

class Transcribing : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        whisper_.install(dir_ / "tools", "whisper-cli");
        python_.install(dir_ / "tools", "python3");
        sparse(dir_ / "ggml-base.bin", 16);
        tools_.ffmpeg = fs::path("/usr/bin/ffmpeg");
        tools_.whisper = whisper_.bin;
        tools_.model = dir_ / "ggml-base.bin";
        whisper_.script(Json{{"text", "  bonjour le monde \n"}});
        // Must never reach a tool.
        ::setenv("KESTRUNE_TEST_TOKEN", "ghp_0123456789abcdefghijABCDEFGHIJ012345", 1);
    }
    void TearDown() override {
        ::unsetenv("KESTRUNE_TEST_TOKEN");
        TempDirFixture::TearDown();
    }
    // A genuine Opus voice note of `seconds`, as Telegram records them.
    fs::path voice_note(const std::string& folder, double seconds) {
        const fs::path dir = dir_ / folder;
        fs::create_directories(dir);
        const fs::path out = dir / "vocal.ogg";
        EXPECT_EQ(test_support::make_voice_note(out, seconds), "");
        return out;
    }

    test_support::StandIn whisper_, python_;
    voice::Transcriber tools_;
};

TEST_F(Transcribing, RealConversionThenWhisperWithExactArgumentsAndNoDaemonEnvironment) {
    const fs::path note = voice_note("v1", 2);
    auto out = tools_.transcribe(note, env_of({{"KESTRUNE_WHISPER_LANG", "EN"}, {"KESTRUNE_WHISPER_PROMPT", ""}}));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, "bonjour le monde");

    // 16 kHz, mono, 16-bit PCM.
    const std::string wav = slurp(dir_ / "v1" / "vocal.wav");
    ASSERT_GT(wav.size(), 44u);
    const auto u16 = [&](std::size_t at) { return std::uint16_t(std::uint8_t(wav[at]) | std::uint8_t(wav[at + 1]) << 8); };
    std::uint32_t rate = 0;
    std::memcpy(&rate, wav.data() + 24, 4);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u16(20), 1);  // PCM
    EXPECT_EQ(u16(22), 1);  // mono
    EXPECT_EQ(rate, 16000u);
    EXPECT_EQ(u16(34), 16); // bits per sample
    EXPECT_NEAR(double(wav.size()), 64'000.0, 1'000.0);

    const auto runs = whisper_.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["args"], Json(voice::whisper_args(*tools_.model, dir_ / "v1" / "vocal.wav", note,
                                                        test_support::expected_threads(), "en",
                                                        std::nullopt)));
    EXPECT_EQ(runs[0]["env"], (Json{{"HOME", "/nonexistent"}, {"LANG", "C.UTF-8"}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}}));
    for (const char* ext : {"wav", "txt", "err"}) EXPECT_TRUE(fs::exists(dir_ / "v1" / (std::string("vocal.") + ext)));
}

TEST_F(Transcribing, OutcomesOfTheEngine) {
    struct Case {
        std::string name;
        Json script;
        voice::Outcome want;
    } cases[] = {
        {"text despite a failed exit", {{"text", "malgré tout"}, {"exit", 1}}, "malgré tout"},
        {"nothing and a clean exit", {{"exit", 0}}, std::unexpected(Failure{false, "transcription vide", true})},
        {"invalid UTF-8", {{"invalid_utf8", true}}, std::unexpected(Failure{false, "transcription vide", true})},
        {"a failure with a secret on its error output",
         {{"exit", 2}, {"stderr", "  erreur : Authorization: Bearer abc.def-123\n"}},
         std::unexpected(Failure{false, "whisper-cli : erreur : Authorization: Bearer «…masqué…»"})},
    };
    int i = 0;
    for (const auto& c : cases) {
        whisper_.script(c.script);
        EXPECT_EQ(tools_.transcribe(voice_note("o" + std::to_string(i++), 1), env_of({})), c.want) << c.name;
    }
}

TEST_F(Transcribing, RefusalsBeforeAnyTool) {
    voice::Transcriber no_ffmpeg = tools_;
    no_ffmpeg.ffmpeg.reset();
    EXPECT_EQ(no_ffmpeg.transcribe(dir_ / "x.ogg", env_of({})), std::unexpected(Failure{true, ""}));
    EXPECT_EQ(tools_.transcribe("rel/vocal.ogg", env_of({})),
              std::unexpected(Failure{false, "chemins d'outils non absolus — refusé"}));

    fs::create_directories(dir_ / "bad");
    spit(dir_ / "bad" / "vocal.ogg", "pas de l'audio");
    auto broken = tools_.transcribe(dir_ / "bad" / "vocal.ogg", env_of({}));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message.starts_with("ffmpeg : ")) << broken.error().message;
    EXPECT_TRUE(whisper_.runs().empty());

    auto short_note = tools_.transcribe(voice_note("short", 0.02), env_of({}));
    EXPECT_EQ(short_note, std::unexpected(Failure{false, "audio trop court"}));
}

TEST_F(Transcribing, FasterWhisperRunsAloneAndFallsBackToWhisperCli) {
    fs::create_directories(dir_ / "fw-model");
    tools_.faster_whisper = voice::FasterWhisper{python_.bin, dir_ / "fw.py", dir_ / "fw-model"};
    python_.script(Json{{"exit", 1}, {"stderr", "ImportError"}});
    const fs::path note = voice_note("fw", 1);
    auto out = tools_.transcribe(note, env_of({}));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, "bonjour le monde");

    const auto fw = python_.runs();
    ASSERT_EQ(fw.size(), 1u);
    EXPECT_EQ(fw[0]["args"], (Json{"-I", (dir_ / "fw.py").native(), "--model", (dir_ / "fw-model").native(), "--wav",
                                   (dir_ / "fw" / "vocal.wav").native(), "--out", (dir_ / "fw" / "vocal.txt").native(),
                                   "--language", "fr", "--threads", std::to_string(test_support::expected_threads())}));
    EXPECT_EQ(fw[0]["env"], (Json{{"HF_HUB_DISABLE_TELEMETRY", "1"},
                                  {"HF_HUB_OFFLINE", "1"},
                                  {"HOME", "/nonexistent"},
                                  {"LANG", "C.UTF-8"},
                                  {"TOKENIZERS_PARALLELISM", "false"}}));
    EXPECT_EQ(whisper_.runs().size(), 1u);

    // An empty transcript is final: no second engine.
    python_.script(Json{{"text", ""}});
    EXPECT_EQ(tools_.transcribe(voice_note("fw2", 1), env_of({})), std::unexpected(Failure{false, "transcription vide", true}));
    EXPECT_EQ(whisper_.runs().size(), 1u);
}

TEST_F(Transcribing, ThreeAtOnceQueueInArrivalOrder) {
    test_support::LogCapture logs;
    // Long enough for the callers behind to take their places.
    whisper_.script(Json{{"text", "ok"}, {"delay_ms", 3000}});
    std::vector<fs::path> notes;
    for (int i = 0; i < 3; ++i) notes.push_back(voice_note("q" + std::to_string(i), 1));
    std::vector<voice::Outcome> outs(3);
    std::vector<std::jthread> callers;
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&, i] { outs[i] = tools_.transcribe(notes[i], env_of({})); });
        // Each caller takes its ticket before the next one starts.
        ASSERT_TRUE(logs.wait_for(i == 0 ? "telegram: transcription — langue" : "ahead=" + std::to_string(i),
                                  std::chrono::seconds(20)));
    }
    callers.clear();
    for (const auto& out : outs) EXPECT_EQ(out, voice::Outcome("ok"));
    EXPECT_EQ(logs.count("telegram: vocal en file — une transcription à la fois ahead=1"), 1u);
    EXPECT_EQ(logs.count("telegram: vocal en file — une transcription à la fois ahead=2"), 1u);
    const auto runs = whisper_.runs();
    ASSERT_EQ(runs.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(runs[i]["args"][2], (dir_ / ("q" + std::to_string(i)) / "vocal.wav").native());
}

// A caller that gives up its place while it waits leaves the queue going: the one behind it is
// served next. A caller that gives up while its tool runs has the tool killed.
TEST_F(Transcribing, AGivenUpPlaceOrRunLeavesTheQueueGoing) {
    test_support::LogCapture logs;
    // Long enough for the callers behind to take their places.
    whisper_.script(Json{{"text", "ok"}, {"delay_ms", 3000}});
    std::vector<fs::path> notes;
    for (int i = 0; i < 3; ++i) notes.push_back(voice_note("g" + std::to_string(i), 1));
    std::vector<voice::Outcome> outs(3);
    std::stop_source gives_up;
    std::vector<std::jthread> callers;
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&, i] {
            outs[i] = tools_.transcribe(notes[i], env_of({}), i == 1 ? gives_up.get_token() : std::stop_token());
        });
        ASSERT_TRUE(logs.wait_for(i == 0 ? "telegram: transcription — langue" : "ahead=" + std::to_string(i),
                                  std::chrono::seconds(20)));
    }
    gives_up.request_stop();
    callers.clear();
    EXPECT_EQ(outs[0], voice::Outcome("ok"));
    EXPECT_EQ(outs[1], std::unexpected(Failure{false, "transcription abandonnée", true}));
    EXPECT_EQ(outs[2], voice::Outcome("ok"));
    EXPECT_EQ(whisper_.runs().size(), 2u);

    whisper_.script(Json{{"text", "jamais"}, {"delay_ms", 30'000}});
    std::stop_source stops;
    bool running = false;
    std::jthread stopper([&] {
        // The stand-in records its run before it sleeps: whisper is running then.
        running = test_support::eventually([&] { return whisper_.runs().size() == 3; });
        stops.request_stop();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tools_.transcribe(voice_note("g3", 1), env_of({}), stops.get_token()),
              std::unexpected(Failure{false, "transcription abandonnée", true}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    stopper.join();
    EXPECT_TRUE(running);
}

} // namespace
