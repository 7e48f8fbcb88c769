// Media through a real daemon and the Bot API stand-in: photos and documents into the agent's
// inbox, voice notes through real ffmpeg and the whisper stand-in, files sent from the workspace,
// and the media threads' end with their bot.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "api/routes.hpp"
#include "common/fd.hpp"
#include "common/json.hpp"
#include "owner_key.hpp"
#include "store/store.hpp"
#include "telegram/voice.hpp"
#include "telegram_owner_fixture.hpp"
#include "threads.hpp"
#include "voice_note.hpp"

namespace {

using namespace dudove;
using namespace std::chrono_literals;
using common::json::Json;
using std::chrono::milliseconds;
namespace fs = std::filesystem;
using test_support::eventually;
using namespace telegram_test;
namespace voice = telegram::voice;

constexpr std::uint64_t MIB = 1'048'576;

std::size_t threads_named(std::string_view name) {
    const auto names = test_support::thread_names();
    return names.count(std::string(name));
}

class TelegramMedia : public TelegramOwnerFixture {
protected:
    void SetUp() override {
        TelegramOwnerFixture::SetUp();
        if (HasFatalFailure()) return;
        whisper_.install(dir_ / "tools", "whisper-cli");
        whisper_.script(Json{{"text", "bonjour le monde"}});
        std::ofstream(dir_ / "tools" / "ggml-base.bin") << "model";
        tools_.ffmpeg = fs::path("/usr/bin/ffmpeg");
        tools_.whisper = whisper_.bin;
        tools_.model = dir_ / "tools" / "ggml-base.bin";
    }
    void start(voice::Transcriber tools) {
        telegram::TgEnv env;
        env.transcriber = std::make_shared<const voice::Transcriber>(std::move(tools));
        env.voice_typing_period = 20ms;
        TelegramOwnerFixture::start(std::move(env));
    }
    fs::path workspace() const { return store::workspace(home_, "alpha"); }
    std::vector<std::string> answers() const {
        std::vector<std::string> out;
        for (const auto& r : botapi->requests("sendMessage")) out.push_back(r.json.value("text", ""));
        return out;
    }
    bool answered(std::string_view text) const {
        return eventually([&] {
            for (const auto& a : answers())
                if (a == text) return true;
            return false;
        });
    }
    std::size_t get_files(std::string_view id) const {
        std::size_t n = 0;
        for (const auto& r : botapi->requests("getFile")) n += r.json.value("file_id", "") == id;
        return n;
    }
    struct Answer {
        int status;
        Json body;
    };
    Answer call(std::string method, std::string url, const Json& body) {
        auto r = api::guarded(*daemon, test_support::as_app(*daemon, api::Req{std::move(method), std::move(url), common::json::compact(body)}));
        return {r.status, Json(r.body)};
    }
    std::string opus_note(double seconds) const {
        const fs::path out = dir_ / "note.ogg";
        EXPECT_EQ(test_support::make_voice_note(out, seconds), "");
        return test_support::slurp(out);
    }
    // Stops the bot while its media job runs: the media thread ends within a few seconds, and
    // nothing is answered through the stopped bot.
    void stop_mid_job() {
        const std::size_t answers = botapi->requests("sendMessage").size();
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(daemon->gateway()->stop_bot("alpha"));
        ASSERT_TRUE(eventually([&] { return threads_named("tg-media-alpha") == 0; }, 10s));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        EXPECT_EQ(botapi->requests("sendMessage").size(), answers);
    }

    test_support::StandIn whisper_;
    voice::Transcriber tools_;
};

TEST_F(TelegramMedia, PhotosAndDocumentsLandInTheInboxAndTheAgentIsTold) {
    start(tools_);
    const std::string jpeg("\xff\xd8\xff\xe0 photo \0 bytes \xff\xd9", 22);
    botapi->add_file(TOKEN, "ph1", "photos/file_1.jpg", {.bytes = jpeg});
    botapi->push_photo(TOKEN, OWNER, OWNER, "ph1", "regarde");
    ASSERT_TRUE(claude_got("[@user42] [fichier reçu : inbox/1700000000000-photo.jpg]\n│ regarde"))
        << test_support::slurp(dir_ / "stdin.txt");
    const fs::path photo = workspace() / "inbox" / "1700000000000-photo.jpg";
    EXPECT_EQ(test_support::slurp(photo), jpeg);
    EXPECT_EQ(fs::status(photo).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    botapi->add_file(TOKEN, "d1", "documents/file_2", {.bytes = "document"});
    botapi->push_document(TOKEN, OWNER, OWNER, "d1", "../../x");
    ASSERT_TRUE(claude_got("[@user42] [fichier reçu : inbox/1700000000000-x]")) << test_support::slurp(dir_ / "stdin.txt");
    EXPECT_EQ(test_support::slurp(workspace() / "inbox" / "1700000000000-x"), "document");

    // Announced above 20 MiB: refused without a download.
    botapi->add_file(TOKEN, "big", "documents/big", {.bytes = "never"});
    botapi->push_update(TOKEN, Json{{"message", {{"message_id", 90},
                                                 {"chat", {{"id", OWNER}, {"type", "private"}}},
                                                 {"from", {{"id", OWNER}, {"username", "owner1"}}},
                                                 {"document", {{"file_id", "big"}, {"file_name", "big.bin"},
                                                               {"file_size", 21 * MIB}}}}}});
    ASSERT_TRUE(answered("📎 fichier trop gros (20 Mo au plus)"));
    EXPECT_EQ(get_files("big"), 0u);
    EXPECT_EQ(botapi->requests("sendMessage").back().json.value("reply_parameters", Json::object()).value("message_id", 0), 90);
}

TEST_F(TelegramMedia, AVoiceNoteIsTranscribedAcknowledgedAndFramed) {
    start(tools_);
    botapi->add_file(TOKEN, "v1", "voice/file_3.oga", {.bytes = opus_note(2)});
    botapi->push_voice(TOKEN, OWNER, OWNER, "v1", 2);
    ASSERT_TRUE(claude_got("[@user42] [vocal]\n│ bonjour le monde")) << test_support::slurp(dir_ / "stdin.txt");

    ASSERT_TRUE(eventually([&] { return !botapi->requests("setMessageReaction").empty(); }));
    const Json reaction = botapi->requests("setMessageReaction")[0].json;
    EXPECT_EQ(reaction["chat_id"], OWNER);
    EXPECT_EQ(reaction["reaction"][0]["emoji"], "👀");

    const auto runs = whisper_.runs();
    ASSERT_EQ(runs.size(), 1u);
    const fs::path wav = runs[0]["args"][2].get<std::string>();
    const fs::path folder = wav.parent_path();
    EXPECT_EQ(folder.parent_path(), home_.run_dir() / "voice");
    EXPECT_EQ(runs[0]["args"], Json(voice::whisper_args(*tools_.model, wav, folder / "vocal.ogg",
                                                        test_support::expected_threads(), "fr",
                                                        voice::whisper_prompt(std::nullopt))));
    // The folder went to the trash whole; the voice folder itself stays private.
    const fs::path trashed = home_.trash_dir() / "telegram-voice" / folder.filename();
    ASSERT_TRUE(eventually([&] { return fs::exists(trashed / "vocal.txt"); }));
    for (const char* name : {"vocal.ogg", "vocal.wav", "vocal.err"}) EXPECT_TRUE(fs::exists(trashed / name)) << name;
    EXPECT_EQ(fs::status(home_.run_dir() / "voice").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(home_.run_dir() / "voice"));
}

TEST_F(TelegramMedia, WithoutFfmpegTheOwnerIsToldAndNothingIsFetched) {
    voice::Transcriber no_ffmpeg = tools_;
    no_ffmpeg.ffmpeg.reset();
    start(no_ffmpeg);
    botapi->add_file(TOKEN, "v2", "voice/file_4.oga", {.bytes = "ogg"});
    botapi->push_voice(TOKEN, OWNER, OWNER, "v2", 1);
    ASSERT_TRUE(answered("🎤 vocal non transcrit : installe whisper-cpp et ffmpeg"));
    EXPECT_EQ(get_files("v2"), 0u);
    EXPECT_TRUE(botapi->requests("setMessageReaction").empty());
}

TEST_F(TelegramMedia, AFullQueueRefusesTheNextFile) {
    start(tools_);
    // The first download holds the media thread while eight more wait.
    botapi->add_file(TOKEN, "slow", "documents/slow", {.bytes = std::string(256 * 1024, 's'), .chunk_delay = 2s});
    botapi->push_document(TOKEN, OWNER, OWNER, "slow", "slow.bin");
    ASSERT_TRUE(eventually([&] { return get_files("slow") == 1; }));
    for (int i = 0; i < 9; ++i) {
        const std::string id = "f" + std::to_string(i);
        botapi->add_file(TOKEN, id, "documents/" + id, {.bytes = id});
        botapi->push_document(TOKEN, OWNER, OWNER, id, id + ".txt");
    }
    ASSERT_TRUE(answered("⏳ trop de fichiers en attente — renvoie-le dans un moment."));
    ASSERT_TRUE(eventually([&] { return fs::exists(workspace() / "inbox" / "1700000000000-f7.txt"); }, 60s));
    EXPECT_FALSE(fs::exists(workspace() / "inbox" / "1700000000000-f8.txt"));
    EXPECT_EQ(get_files("f8"), 0u);
}

TEST_F(TelegramMedia, SendFileQueuesAPrivateCopyAndRefusesLinksAndBigFiles) {
    start(tools_);
    const std::string bytes("%PDF-1.7\n\0\x01\x02 rapport \xff", 23);
    fs::create_directories(workspace() / "docs");
    std::ofstream(workspace() / "docs" / "rapport.pdf", std::ios::binary) << bytes;
    fs::create_symlink(dir_ / "stdin.txt", workspace() / "lien.txt");
    {
        common::UniqueFd fd(::open((workspace() / "big.bin").c_str(), O_WRONLY | O_CREAT, 0600));
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(50 * MIB + 1)), 0);
    }

    auto sent = call("POST", "/agents/alpha/telegram/send-file", Json{{"path", "docs/rapport.pdf"}, {"caption", "le rapport"}});
    ASSERT_EQ(sent.status, 202) << sent.body.dump();
    EXPECT_EQ(sent.body, (Json{{"queued", true}, {"kept_in_app", false}}));
    ASSERT_TRUE(botapi->wait_requests("sendDocument", 1, 20s));
    const auto upload = botapi->requests("sendDocument")[0];
    ASSERT_TRUE(upload.upload);
    EXPECT_EQ(upload.upload->data, bytes);
    EXPECT_EQ(upload.upload->filename, "rapport.pdf");
    EXPECT_EQ(upload.field("chat_id"), std::to_string(OWNER));
    EXPECT_EQ(upload.field("caption"), "le rapport");
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return fs::is_empty(home_.run_dir() / "outfiles", ec) && fs::exists(home_.trash_dir() / "telegram-out");
    }));
    std::vector<fs::path> trashed;
    for (const auto& e : fs::directory_iterator(home_.trash_dir() / "telegram-out")) trashed.push_back(e.path());
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_EQ(test_support::slurp(trashed[0] / "rapport.pdf"), bytes);

    struct Case {
        std::string path;
        int status;
        std::string error;
    } cases[] = {
        {"lien.txt", 403, "chemin refusé (lien symbolique ou non-dossier) : lien.txt"},
        {"big.bin", 413, "fichier trop gros (50 Mo au plus)"},
        {"  ", 422, "path requis"},
        {"../secret", 403, "chemin refusé (composant vide, « . » ou « .. »)"},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/agents/alpha/telegram/send-file", Json{{"path", c.path}});
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body.value("error", ""), c.error) << c.path;
    }
    EXPECT_EQ(botapi->requests("sendDocument").size(), 1u);
}

TEST_F(TelegramMedia, TheMediaThreadEndsWithItsBot) {
    start(tools_);
    ASSERT_TRUE(eventually([&] { return threads_named("tg-media-alpha") == 1; }));
    EXPECT_TRUE(daemon->gateway()->stop_bot("alpha"));
    EXPECT_TRUE(eventually([&] { return threads_named("tg-media-alpha") == 0; }));

    daemon.reset();
    start(tools_);
    ASSERT_TRUE(eventually([&] { return threads_named("tg-media-alpha") == 1; }));
    daemon.reset();
    // A joined thread's entry can outlive the join by a moment.
    EXPECT_TRUE(eventually([&] { return threads_named("tg-media-alpha") == 0; }));
}

// A bot stopped in the middle of a slow download does not wait for it: the transfer is cut, and
// nothing is answered through the stopped bot.
TEST_F(TelegramMedia, AStoppedBotCutsTheDownloadInProgress) {
    start(tools_);
    botapi->add_file(TOKEN, "slow", "documents/slow.bin",
                     {.bytes = std::string(10 * 65536, 'x'), .chunk_delay = milliseconds(30'000)});
    botapi->push_document(TOKEN, OWNER, OWNER, "slow", "lent.bin");
    ASSERT_TRUE(eventually([&] { return !botapi->requests("file").empty(); }));
    stop_mid_job();
    EXPECT_FALSE(fs::exists(workspace() / "inbox"));
}

// The same for a voice note whose transcription runs: the tool is killed and nothing is answered.
TEST_F(TelegramMedia, AStoppedBotKillsTheTranscriptionInProgress) {
    whisper_.script(Json{{"text", "jamais"}, {"delay_ms", 30'000}});
    start(tools_);
    botapi->add_file(TOKEN, "v9", "voice/file_9.oga", {.bytes = opus_note(1)});
    botapi->push_voice(TOKEN, OWNER, OWNER, "v9", 1);
    ASSERT_TRUE(eventually([&] { return whisper_.runs().size() == 1; }));
    stop_mid_job();
    EXPECT_EQ(test_support::slurp(dir_ / "stdin.txt").find("jamais"), std::string::npos);
}

// A new token replaces the bot: the old media thread ends with it and the new bot's own takes files.
TEST_F(TelegramMedia, AReplacedBotGetsItsOwnMediaThread) {
    const std::string other = "222222:" + std::string(35, 'N');
    botapi->add_bot(other, {.id = 222222, .username = "alpha2_bot"});
    start(tools_);
    ASSERT_TRUE(eventually([&] { return threads_named("tg-media-alpha") == 1; }));
    ASSERT_EQ(call("PUT", "/agents/alpha/telegram", Json{{"token", other}, {"replace", true}}).status, 200);
    botapi->add_file(other, "ph2", "photos/file_9.jpg", {.bytes = "jpeg"});
    botapi->push_photo(other, OWNER, OWNER, "ph2", "");
    ASSERT_TRUE(claude_got("[fichier reçu : inbox/1700000000000-photo.jpg]")) << test_support::slurp(dir_ / "stdin.txt");
    // The old bot's thread was asked to stop at the replacement; only the new one's stays.
    EXPECT_TRUE(eventually([&] { return threads_named("tg-media-alpha") == 1; }));
}

TEST_F(TelegramMedia, AppAudioKeepsAPlainExtensionOnly) {
    start(tools_);
    const std::string note = opus_note(1);
    struct Case {
        std::string ext, saved;
    } cases[] = {{"oga", "vocal.oga"}, {"m4a!", "vocal.ogg"}, {"abcdef", "vocal.ogg"}, {"", "vocal.ogg"}};
    for (const auto& c : cases) {
        const std::size_t before = whisper_.runs().size();
        auto text = daemon->gateway()->transcribe_app_audio("alpha", note, c.ext);
        ASSERT_TRUE(text) << c.ext << ": " << text.error();
        EXPECT_EQ(*text, "bonjour le monde");
        const auto runs = whisper_.runs();
        ASSERT_EQ(runs.size(), before + 1) << c.ext;
        const fs::path folder = fs::path(runs.back()["args"][2].get<std::string>()).parent_path();
        EXPECT_TRUE(fs::exists(home_.trash_dir() / "telegram-voice" / folder.filename() / c.saved)) << c.ext;
    }

    whisper_.script(Json{{"exit", 3}, {"stderr", "modèle absent"}});
    EXPECT_EQ(daemon->gateway()->transcribe_app_audio("alpha", note, "ogg"),
              std::unexpected(std::string("🎤 vocal non transcrit : whisper-cli : modèle absent")));
}

} // namespace
