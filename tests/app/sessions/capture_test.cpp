// Screen recording capture with the real ffmpeg and ffprobe on testsrc movies, `defaults` and
// `open` as stand-ins on PATH; and voice dictation with the whisper stand-in as whisper-cli.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../base/home_fixture.hpp"
#include "../shell/fake_shell.hpp"
#include "common/crypto.hpp"
#include "common/process.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "sessions/capture.hpp"
#include "sessions/dictation.hpp"

namespace {

namespace fs = std::filesystem;
namespace capture = app::sessions::capture;
namespace dictation = app::sessions::dictation;
using Json = nlohmann::json;

// The execute permission is needed because the code under test starts these files as programs
// found through PATH.
void script(const fs::path& p, const std::string& body) {
    test_support::spit(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
}

// The absolute path bypasses the logging ffmpeg in bin, so making test movies adds nothing to
// ffmpeg.log and still works once PATH is narrowed. The result is false both when the program
// cannot be run and when it exits with an error.
bool make_movie(const fs::path& out, int seconds) {
    auto r = common::process::run({.program = "/usr/bin/ffmpeg",
                                   .args = {"-v", "error", "-y", "-f", "lavfi", "-i",
                                            "testsrc=duration=" + std::to_string(seconds) + ":size=320x240:rate=5", out.native()}},
                                  std::chrono::seconds(60));
    return r && r->status == 0;
}

// Puts a private bin folder ahead of the system ones on PATH, so a program created there replaces
// the real one for a single test.
class PathTest : public app_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        // PATH belongs to the whole process, so the old value is copied before it is overwritten
        // and put back in TearDown. Otherwise later tests would search a deleted folder.
        saved_path_ = std::getenv("PATH");
        bin = dir_ / "bin";
        fs::create_directories(bin);
        ::setenv("PATH", (bin.native() + ":/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        HomeTest::TearDown();
    }
    fs::path bin;
    std::string saved_path_;
};

class Capture : public PathTest {
protected:
    void SetUp() override {
        PathTest::SetUp();
        shots = dir_ / "Shots";
        fs::create_directories(shots);
        // The single quotes stop the shell from expanding the tilde, so the code under test
        // receives "~/Shots" literally and has to resolve it to the folder created above.
        script(bin / "defaults", "echo '~/Shots'");
        // Appends its arguments to a log and then becomes the real ffmpeg through exec, so frames
        // are really extracted and the exit status is the real one, while a test can still inspect
        // the command line.
        script(bin / "ffmpeg", "echo \"$@\" >> " + (dir_ / "ffmpeg.log").native() + "\nexec /usr/bin/ffmpeg \"$@\"");
        fs::create_symlink("/usr/bin/ffprobe", bin / "ffprobe");
        // A 40 ms poll keeps the tests short, and the cancel test bases its waiting time on it.
        capture::set_timing({.poll = std::chrono::milliseconds(40)});
    }
    void TearDown() override {
        // The watching flag is global and its watcher uses this fixture's shell, so a capture left
        // running by a failed test must be cancelled before the shell is destroyed and before
        // timing and PATH are restored.
        if (capture::WATCHING) capture::toggle_recording(shell);
        capture::set_timing({});
        PathTest::TearDown();
    }
    std::optional<Json> done() {
        // The watcher may emit from another thread while the test polls, so the event list is read
        // only under the shell's mutex.
        std::lock_guard lock(shell.mu);
        for (const auto& e : shell.emitted)
            if (e.event == "screen_capture_done") return Json::parse(e.payload);
        return std::nullopt;
    }
    bool notified(std::string_view title) {
        std::lock_guard lock(shell.mu);
        for (const auto& e : shell.emitted)
            if (e.event == "kestrune-notification" && Json::parse(e.payload)["title"] == title) return true;
        return false;
    }
    // A finished movie put into the watched folder after the watch began.
    void drop(const std::string& name, int seconds) {
        // The movie is built outside the watched folder and then renamed into it. Both places lie
        // under the same temporary directory, so it appears in one step and the watcher cannot
        // pick up a half-written file.
        const fs::path staged = dir_ / name;
        ASSERT_TRUE(make_movie(staged, seconds));
        // The time is pushed one second ahead so that the movie counts as newer than the start of
        // the watch even where file times are coarse.
        fs::last_write_time(staged, fs::file_time_type::clock::now() + std::chrono::seconds(1));
        fs::rename(staged, shots / name);
    }

    app_test::FakeShell shell;
    fs::path shots;
};

// The rate is the frame count divided by the duration, to four decimals: 3/10 = 0.3000, 4/13 =
// 0.3077, 8/60 = 0.1333. A duration of zero still asks for three frames and uses a rate of 1
// instead of dividing by zero.
TEST(CaptureFrames, CountAndRate) {
    EXPECT_EQ(capture::frame_count(10), 3u);
    EXPECT_EQ(capture::frame_filter(3, 10), "fps=0.3000,scale=1024:-2");
    EXPECT_EQ(capture::frame_count(13), 4u);
    EXPECT_EQ(capture::frame_filter(4, 13), "fps=0.3077,scale=1024:-2");
    EXPECT_EQ(capture::frame_count(60), 8u);
    EXPECT_EQ(capture::frame_filter(8, 60), "fps=0.1333,scale=1024:-2");
    EXPECT_EQ(capture::frame_count(0), 3u);
    EXPECT_EQ(capture::frame_filter(3, 0), "fps=1.0000,scale=1024:-2");
}

TEST_F(Capture, AMovieMadeAfterTheToggleIsDeliveredWithItsFramesThoughTheRecorderCouldNotOpen) {
    // This movie exists before the toggle and gets a newer time afterwards. It must still be
    // ignored, so a recent modification time alone is not enough to make a file count as the new
    // recording.
    const fs::path old = shots / "before.MOV";
    ASSERT_TRUE(make_movie(old, 1));
    const fs::path frames = dir_ / ".kestrune" / "captures" / "clip-frames";
    fs::create_directories(frames);
    // A frame left from an earlier capture of the same name. The ten-second clip yields f01 to
    // f03, so f05 would show up in the list if old frames were not kept out.
    spit(frames / "f05.jpg", "stale");
    capture::toggle_recording(shell);
    EXPECT_TRUE(capture::WATCHING);
    // A recorder that fails to open gives a notice but does not end the watch, since the user can
    // still start a recording by other means.
    EXPECT_TRUE(notified("Impossible d'ouvrir l'outil de capture"));
    fs::last_write_time(old, fs::file_time_type::clock::now() + std::chrono::seconds(1));
    drop("clip.mov", 10);
    // Probing and frame extraction run in the background with real programs, so the test polls
    // with a generous limit instead of sleeping for a fixed time.
    ASSERT_TRUE(test_support::eventually([&] { return done().has_value(); }, std::chrono::seconds(60)));
    const Json d = *done();
    EXPECT_EQ(d["path"], (shots / "clip.mov").native());
    EXPECT_EQ(d["frames"], Json::array({(frames / "f01.jpg").native(), (frames / "f02.jpg").native(), (frames / "f03.jpg").native()}));
    EXPECT_NE(slurp(dir_ / "ffmpeg.log").find("fps=0.3000,scale=1024:-2 -frames:v 3 -q:v 5"), std::string::npos);
    EXPECT_TRUE(notified("Capture ajoutée"));
    // One toggle delivers one movie: the watch ends by itself, and the next recording needs a new
    // toggle.
    EXPECT_FALSE(capture::WATCHING);
}

TEST_F(Capture, ASecondToggleCancelsAndTheOldWatcherStaysSilent) {
    capture::toggle_recording(shell);
    capture::toggle_recording(shell);
    EXPECT_FALSE(capture::WATCHING);
    EXPECT_TRUE(notified("Capture annulée"));
    drop("late.mov", 1);
    // Absence cannot be polled for, so the test waits 400 ms, ten poll periods, long enough for a
    // watcher that had survived the cancel to notice the movie.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(done().has_value());
}

TEST_F(Capture, WithoutFfmpegTheMovieAloneIsDelivered) {
    // Removing the wrapper is not enough, because the real ffmpeg would still be found in
    // /usr/bin. PATH is therefore cut down to bin, where the ffprobe link remains.
    fs::remove(bin / "ffmpeg");
    ::setenv("PATH", bin.c_str(), 1);
    const fs::path movie = dir_ / "m.mov";
    ASSERT_TRUE(make_movie(movie, 1));
    // Calling finish directly skips the watcher, and the event is expected as soon as it returns,
    // so no waiting is needed.
    capture::finish(shell, movie);
    ASSERT_TRUE(done());
    // Frames is an empty array and not null or absent, so a receiver can loop over it without a
    // special case.
    EXPECT_EQ((*done())["frames"], Json::array());
    EXPECT_TRUE(notified("Capture ajoutée (vidéo seule)"));
}

class Dictation : public PathTest {
protected:
    void SetUp() override {
        PathTest::SetUp();
        fs::create_symlink(FAKE_WHISPER_BIN, bin / "whisper-cli");
        // The reply has blanks and a newline around it on purpose: the transcript is expected to
        // come back trimmed.
        spit(bin / "whisper-cli.json", R"({"text":"  bonjour le monde \n"})");
        models = dir_ / ".cache" / "whisper";
        fs::create_directories(models);
        ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
        fs::create_directories(dir_ / "tmp");
    }
    void TearDown() override {
        ::unsetenv("TMPDIR");
        ::unsetenv("KESTRUNE_VOX_MODEL");
        PathTest::TearDown();
    }
    void model(const std::string& name, std::uintmax_t size) {
        std::ofstream(models / name).close();
        fs::resize_file(models / name, size);
    }
    std::string sine() {
        const fs::path wav = dir_ / "sine.wav";
        auto r = common::process::run({.program = "/usr/bin/ffmpeg",
                                       .args = {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", wav.native()}},
                                      std::chrono::seconds(30));
        EXPECT_TRUE(r && r->status == 0);
        return common::crypto::base64(slurp(wav));
    }
    // Each line of the record is one run as JSON. If the recogniser was never started the file is
    // missing and the list is simply empty.
    std::vector<Json> runs() {
        std::vector<Json> out;
        std::ifstream in(bin / "whisper-cli.record");
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }
    bool no_leftovers() {
        for (const auto& e : fs::directory_iterator(dir_ / "tmp"))
            if (e.path().filename().native().find("kestrune-vox-") != std::string::npos) return false;
        return true;
    }
    fs::path models;
};

TEST_F(Dictation, ASineIsTranscribedWithTheFirstCompleteModel) {
    test_support::LogCapture logs;
    // At 399,999,999 bytes the small model is judged truncated and skipped with one warning, so
    // the choice falls to the base model, which is complete enough at 130,000,000.
    model("ggml-small.bin", 399'999'999);
    model("ggml-base.bin", 130'000'000);
    auto r = dictation::transcribe_audio(sine(), std::string("audio/wav"), std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, "bonjour le monde");
    EXPECT_EQ(logs.count("skipping truncated/corrupt model — re-download with: whisper --model small --download-only"), 1u);
    auto all = runs();
    ASSERT_EQ(all.size(), 1u);
    const std::vector<std::string> args = all[0]["args"];
    // The count is checked before the fixed positions are read, since indexing past the end of the
    // vector would be undefined. With no language given, the last two arguments ask for automatic
    // detection.
    ASSERT_EQ(args.size(), 12u);
    EXPECT_EQ(args[1], (models / "ggml-base.bin").native());
    EXPECT_EQ(args[9], std::to_string(std::max(2u, std::thread::hardware_concurrency() / 2)));
    EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()), (std::vector<std::string>{"-l", "auto"}));
    EXPECT_TRUE(no_leftovers());
}

TEST_F(Dictation, PreferredModelAndFailuresLeaveNoFile) {
    model("ggml-medium.bin", 50'000'000);
    ::setenv("KESTRUNE_VOX_MODEL", "medium", 1);
    EXPECT_EQ(dictation::pick_model(), models / "ggml-medium.bin");
    // The failures are taken in the order of the pipeline: undecodable text, then empty audio,
    // then bytes that ffmpeg cannot read, then an error from the recogniser itself.
    EXPECT_EQ(dictation::transcribe_audio("AAA", std::nullopt, std::nullopt).error(), common::Error::invalid("base64 decode: invalid base64 text"));
    EXPECT_EQ(dictation::transcribe_audio("", std::nullopt, std::nullopt).error(), common::Error::invalid("empty audio"));
    // This is valid base64, so it passes decoding and fails only in the conversion. Just the
    // prefix is compared, because the rest is ffmpeg's own wording.
    auto bad = dictation::transcribe_audio(common::crypto::base64("not audio at all"), std::nullopt, std::string("fr"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text.starts_with("ffmpeg failed: ")) << bad.error();
    spit(bin / "whisper-cli.json", R"({"exit":3,"stderr":"boom"})");
    auto failed = dictation::transcribe_audio(sine(), std::nullopt, std::string("fr"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), common::Error::io("whisper-cli failed: boom"));
    EXPECT_EQ(runs().back()["args"].back(), "fr");
    // By now a conversion and a recognition have both failed after audio was supplied, so this
    // shows that the error paths remove their temporary files too.
    EXPECT_TRUE(no_leftovers());
    // The preference for medium is still set in the environment, but with no model file left it
    // cannot help, and the error tells the user how to get one.
    fs::remove(models / "ggml-medium.bin");
    EXPECT_EQ(dictation::transcribe_audio(sine(), std::nullopt, std::nullopt).error(),
              common::Error::not_found("no whisper model in ~/.cache/whisper/. Download with: whisper --model base --download-only"));
}

TEST(DictationRules, ExtensionsAndThreads) {
    // Parameters after the semicolon do not matter, so "audio/ogg;codecs=opus" gives ogg, and a
    // type that is not recognised falls back to webm.
    for (auto [mime, ext] : {std::pair{"audio/mp4", "m4a"}, {"audio/mpeg", "m4a"}, {"audio/x-wav", "wav"}, {"audio/ogg;codecs=opus", "ogg"},
                             {"audio/webm", "webm"}, {"text/plain", "webm"}})
        EXPECT_EQ(dictation::extension_for(mime), ext) << mime;
    // Half the cores, rounded down: 5 gives 2. Zero is what the standard library reports when the
    // core count is unknown, and it gives 4 threads.
    EXPECT_EQ(dictation::thread_count(12), 6u);
    EXPECT_EQ(dictation::thread_count(5), 2u);
    EXPECT_EQ(dictation::thread_count(6), 3u);
    EXPECT_EQ(dictation::thread_count(0), 4u);
}

} // namespace
