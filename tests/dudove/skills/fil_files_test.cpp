// Files between the app and an agent: chunked uploads into the inbox, reads of thread files,
// attachments checked against their upload, and snapshots out of the workspace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "skills/fil_files.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace {

using namespace dudove;
using common::json::Json;
namespace fs = std::filesystem;

// A fixed clock in milliseconds, handed to `put` and `read_chunk`: inbox names can be foretold,
// and an hour or a minute passes by addition instead of by waiting.
constexpr std::int64_t NOW = 1'700'000'000'000;

// Bytes that differ at every position, so a misplaced chunk shows.
std::string source_bytes(std::size_t n) {
    std::string out(n, '\0');
    // With `i * 131` alone the bytes would repeat every 256, and since 524288 is a multiple of 256
    // two full chunks would be identical. The `i / 251` term shifts the pattern: byte 0 is 0,
    // while byte 524288 is 2088 & 0xff = 40.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return out;
}

// Fixture with two agents, so that a test can check that what one agent sent or was granted does
// not serve the other. GoogleTest builds a new fixture object for each test, so `uploads` starts
// without any upload in progress.
class FilFiles : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        // A fatal failure in the base `SetUp` returns from that function only; without this test
        // the agents would be created in a home that is not ready.
        if (HasFatalFailure()) return;
        alpha = store::create(home_, {"Alpha", "aide", std::nullopt, std::nullopt})->id;
        beta = store::create(home_, {"Beta", "aide", std::nullopt, std::nullopt})->id;
    }

    // Sends a single chunk and hands back the raw result, so that refusals can be compared. `size`
    // is the length announced for the whole file, not that of `data`.
    std::expected<Json, common::Error> put(const std::string& agent, const std::string& id, const std::string& name,
                                           std::uint64_t size, std::uint64_t offset, bool last, std::string data,
                                           std::int64_t now = NOW) {
        return uploads.put(home_, agent, {id, name, size, offset, last, std::move(data)}, now);
    }
    // The whole file in chunks of at most 512 KiB: the last reply.
    Json upload(const std::string& agent, const std::string& id, const std::string& name, const std::string& bytes,
                std::int64_t now = NOW) {
        std::size_t at = 0;
        for (;;) {
            const std::size_t n = std::min(bytes.size() - at, fil_files::CHUNK_MAX);
            // The last chunk is the one that reaches the end, so a file of exactly 512 KiB needs
            // no empty chunk after it. An empty file still sends one chunk, with `n` = 0 and
            // `last` true. 1,200,000 bytes go as 524288, 524288 and 151424.
            const bool last = at + n == bytes.size();
            auto r = put(agent, id, name, bytes.size(), at, last, bytes.substr(at, n), now);
            // The streamed part is evaluated only when the check fails, so `error()` is not called
            // on a result that holds a value.
            EXPECT_TRUE(r) << r.error().text;
            // `EXPECT_TRUE` does not stop the function, so a refusal has to leave the loop here;
            // the caller then gets a null Json.
            if (!r || last) return r ? *r : Json();
            at += n;
        }
    }
    fs::path ws(const std::string& agent) const { return store::workspace(home_, agent); }
    fs::path trash() const { return fil_files::trash_dir(home_); }
    std::size_t trashed() const {
        // The trash folder may not exist yet, and a directory iterator on a missing folder throws.
        if (!fs::exists(trash())) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(trash()), fs::directory_iterator()));
    }
    // A message of the agent's log naming these files.
    void log_files(const std::string& agent, const std::vector<events::FileRef>& files, std::size_t later_lines = 0) {
        std::ofstream log(home_.agent_dir(agent) / "messages.jsonl", std::ios::app | std::ios::binary);
        Json line{{"id", 1}, {"role", "user"}, {"text", ""}, {"ms", 1}};
        for (const auto& f : files) line["files"].push_back(f.to_sorted_json());
        log << line.dump() << "\n";
        for (std::size_t i = 0; i < later_lines; ++i) log << R"({"id":2,"role":"user","text":"x","ms":2})" << "\n";
    }
    // Data that is not valid base64 becomes `<invalid>`, so the comparison in the test fails with
    // something readable.
    static std::string decoded(const Json& chunk) {
        return common::crypto::base64_decode(chunk["data"].get<std::string>()).value_or("<invalid>");
    }

    fil_files::Uploads uploads;
    std::string alpha, beta;
};

// Display names lose their folders, with either kind of slash, and their control characters, among
// them U+0085, written here as the two bytes c2 85. When nothing is left the name is `fichier`.
// Letter case is kept in the name but plays no part in finding the type: `Photo.JPG` is still
// `image/jpeg`.
TEST(FilNames, DisplayNamesTypesAndAudioExtensions) {
    struct Case {
        const char* given;
        const char* display;
        const char* mime;
    } cases[] = {
        {"dir/sub\\Photo.JPG", "Photo.JPG", "image/jpeg"},
        {"archive.tar.gz", "archive.tar.gz", "application/octet-stream"},
        {"README", "README", "application/octet-stream"},
        {".bashrc", ".bashrc", "application/octet-stream"},
        {"\x01\x7f\xc2\x85", "fichier", "application/octet-stream"},
        {"  note\tvocale.M4A  ", "notevocale.M4A", "audio/mp4"},
        {"tableau.XLSX", "tableau.XLSX",
         "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"", "fichier", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fil_files::display_name(c.given), c.display) << c.given;
        // The type is looked up from the cleaned name, not from the one given.
        EXPECT_EQ(fil_files::mime_of(c.display), c.mime) << c.given;
    }
    // The name is 252 bytes long, as `é` takes two in UTF-8, and is cut to its first 200.
    EXPECT_EQ(fil_files::display_name(std::string(250, 'x') + "é"), std::string(200, 'x'));

    // The extension comes from the name when it has a usable one, in lower case. Otherwise it is
    // `ogg` whatever the audio type says: `son.toolong` is `audio/wav` and still gives `ogg`. A
    // type that is not audio gives nothing.
    struct Audio {
        events::FileRef file;
        std::optional<std::string> ext;
    } audio[] = {
        {{"p", "note.MP3", 1, "audio/mpeg"}, "mp3"},
        {{"p", "voice", 1, "audio/ogg"}, "ogg"},
        {{"p", "son.toolong", 1, "audio/wav"}, "ogg"},
        {{"p", "image.png", 1, "image/png"}, std::nullopt},
    };
    for (const auto& a : audio) EXPECT_EQ(fil_files::audio_ext(a.file), a.ext) << a.file.name;
}

TEST(FilNames, SafeNamesAreOneHarmlessComponent) {
    // Only the part after the last slash or backslash counts, and its leading dots and dashes go.
    // A refused character becomes one `_` even when it takes several bytes, so `été` gives `_t_`;
    // a name with nothing usable becomes `fichier`. The length limit cuts the stem and spares the
    // extension: 90 + 4 characters become 76 + 4 = 80.
    struct Case {
        std::string given, safe;
    } cases[] = {
        {"../../etc/passwd", "passwd"},
        {"C:\\Users\\a\\rapport final.pdf", "rapport_final.pdf"},
        {"..-.hidden", "hidden"},
        {"été", "_t_"},
        {"日本", "fichier"},
        {"", "fichier"},
        {"..", "fichier"},
        {std::string(90, 'a') + ".txt", std::string(76, 'a') + ".txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(fil_files::safe_name(c.given), c.safe) << c.given;
}

// The whole file arrives in order: it stands in the inbox with the content sent, and a chunk sent
// twice is refused with the offset expected, changing nothing.
TEST_F(FilFiles, ChunksInOrderPlaceTheFileInTheInbox) {
    const std::string bytes = source_bytes(1'200'000);
    auto first = put(alpha, "up-1", "../rapport été.bin", bytes.size(), 0, false, bytes.substr(0, 524'288));
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(*first, (Json{{"ok", true}, {"received", 524'288}}));
    auto again = put(alpha, "up-1", "../rapport été.bin", bytes.size(), 0, false, bytes.substr(0, 524'288));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), (common::Error::conflict("offset attendu : 524288")));
    // The upload goes on from the offset named in the refusal, which shows that the repeated chunk
    // was neither stored nor counted.
    ASSERT_TRUE(put(alpha, "up-1", "../rapport été.bin", bytes.size(), 524'288, false, bytes.substr(524'288, 524'288)));
    auto done = put(alpha, "up-1", "../rapport été.bin", bytes.size(), 1'048'576, true, bytes.substr(1'048'576));
    ASSERT_TRUE(done) << done.error().text;

    // The inbox name is the time, a dash and the safe form of the name: `../` is dropped, then the
    // space and each `é` turn into `_`, hence two underscores before the `t`.
    const std::string path = "inbox/" + std::to_string(NOW) + "-rapport__t_.bin";
    EXPECT_EQ(*done, (Json{{"ok", true},
                           {"received", 1'200'000},
                           {"path", path},
                           {"size", 1'200'000},
                           {"mime", "application/octet-stream"}}));
    EXPECT_EQ(slurp(ws(alpha) / path), bytes);
    // The mask leaves only the permission bits: the file is for its owner alone, and so is the
    // folder that holds the part files.
    EXPECT_EQ(mode_of(ws(alpha) / path) & 0777, 0600u);
    EXPECT_EQ(mode_of(home_.agent_dir(alpha) / "uploads") & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(home_.agent_dir(alpha) / "uploads")) << "the part file became the inbox file";
}

TEST_F(FilFiles, AnEmptyFileIsOneLastChunk) {
    // A chunk without data is accepted here because it is also the last one; the table of refusals
    // below has the same empty chunk before the end.
    Json done = upload(alpha, "empty", "vide.txt", "");
    EXPECT_EQ(done["size"], 0);
    EXPECT_EQ(done["mime"], "text/plain");
    EXPECT_EQ(slurp(ws(alpha) / done["path"].get<std::string>()), "");
}

// Each refusal, in the order the chunk is checked; `trashed` tells whether the upload ended.
TEST_F(FilFiles, RefusesEachBadChunkWithItsStatus) {
    // Each case meets an upload `open`, named `f`, that holds 1 of its 3 bytes. "short at the end"
    // therefore stops at 1 + 1 = 2 bytes and "more than announced" would reach 1 + 3 = 4; these
    // two end the upload, the others leave it as it was. The two size limits are passed by one
    // byte: 209715200 + 1 for the file and 524288 + 1 for the chunk.
    struct Case {
        const char* name;
        fil_files::Chunk chunk;
        common::ErrorKind kind;
        std::string text;
        bool trashed;
    } cases[] = {
        {"id too long",
         {std::string(65, 'a'), "f", 3, 0, false, "a"},
         common::ErrorKind::invalid,
         "upload_id : 1 à 64 caractères [A-Za-z0-9_-]",
         false},
        {"id with a slash",
         {"../x", "f", 3, 0, false, "a"},
         common::ErrorKind::invalid,
         "upload_id : 1 à 64 caractères [A-Za-z0-9_-]",
         false},
        {"blank name", {"u", " \t", 3, 0, false, "a"}, common::ErrorKind::invalid, "name requis", false},
        {"file too big",
         {"u", "f", 209'715'201, 0, false, "a"},
         common::ErrorKind::too_large,
         "fichier trop gros (200 Mo au plus)",
         false},
        {"chunk too big",
         {"u", "f", 600'000, 0, false, std::string(524'289, 'a')},
         common::ErrorKind::too_large,
         "morceau trop gros (512 Kio au plus)",
         false},
        {"unknown upload",
         {"u", "f", 3, 512, false, "a"},
         common::ErrorKind::not_found,
         "envoi inconnu ou expiré : recommence depuis le début",
         false},
        {"name changed",
         {"open", "g", 3, 1, false, "b"},
         common::ErrorKind::conflict,
         "name ou size différent du début de l'envoi",
         false},
        {"size changed",
         {"open", "f", 4, 1, false, "b"},
         common::ErrorKind::conflict,
         "name ou size différent du début de l'envoi",
         false},
        {"offset behind", {"open", "f", 3, 0, false, "a"}, common::ErrorKind::conflict, "offset attendu : 1", false},
        {"empty before the end",
         {"open", "f", 3, 1, false, ""},
         common::ErrorKind::invalid,
         "morceau vide avant la fin",
         false},
        {"short at the end",
         {"open", "f", 3, 1, true, "b"},
         common::ErrorKind::invalid,
         "taille reçue 2 différente de la taille annoncée 3",
         true},
        {"more than announced",
         {"open", "f", 3, 1, false, "bcd"},
         common::ErrorKind::invalid,
         "plus d'octets que la taille annoncée",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new `Uploads` for each case, so that an upload ended or moved forward by one case does
        // not change the next.
        fil_files::Uploads fresh;
        ASSERT_TRUE(fresh.put(home_, alpha, {"open", "f", 3, 0, false, "a"}, NOW));
        // The home is shared by all the cases and its trash fills up as they run, so the
        // difference is compared and not the total.
        const std::size_t before = trashed();
        auto r = fresh.put(home_, alpha, c.chunk, NOW);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (common::Error{c.kind, c.text}));
        EXPECT_EQ(trashed(), before + (c.trashed ? 1 : 0));
        // An upload kept goes on from where it was; an ended one starts again.
        auto next = fresh.put(home_, alpha, {"open", "f", 3, 1, false, "b"}, NOW);
        // At offset 1 a kept upload takes its second byte. An ended one is unknown there, since
        // only a chunk at offset 0 can open an upload.
        EXPECT_EQ(next.has_value(), !c.trashed);
        // Without this the `open.part` of a kept upload would make the next case fail at its first
        // `put`, as an id whose part file exists is taken. If the file already went to the trash,
        // `remove` finds nothing and that is no error.
        fs::remove(home_.agent_dir(alpha) / "uploads" / "open.part");
    }
}

TEST_F(FilFiles, FourUploadsRunPerAgentAndALeftoverIdIsTaken) {
    // Each upload announces 2 bytes and sends 1, so all four stay open and count against the
    // limit.
    for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(put(alpha, id, "f", 2, 0, false, "x"));
    auto fifth = put(alpha, "e", "f", 2, 0, false, "x");
    ASSERT_FALSE(fifth);
    EXPECT_EQ(fifth.error(), (common::Error::too_many("trop d'envois en cours (4 au plus par agent)")));
    EXPECT_TRUE(put(beta, "e", "f", 2, 0, false, "x")) << "another agent is not affected";

    // After a restart the part file of an unfinished upload is still there under its id.
    fil_files::Uploads restarted;
    // The new `Uploads` knows of no upload, yet the home still holds `a.part`. The id is refused
    // instead of writing over that file, although the chunk is a valid first one.
    auto reused = restarted.put(home_, alpha, {"a", "f", 2, 0, false, "x"}, NOW);
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error(), (common::Error::conflict("identifiant d'envoi déjà utilisé")));
}

// An hour without a chunk ends an upload, at the next request of any agent; its part file goes
// to the trash.
TEST_F(FilFiles, AnUploadIdleForAnHourExpires) {
    ASSERT_TRUE(put(alpha, "slow", "f", 2, 0, false, "x", NOW));
    // This request, one millisecond short of the limit, must not end `slow`, whose own last chunk
    // follows at the same time.
    ASSERT_TRUE(put(beta, "other", "f", 2, 0, false, "x", NOW + fil_files::IDLE_MS - 1));
    EXPECT_TRUE(put(alpha, "slow", "f", 2, 1, true, "y", NOW + fil_files::IDLE_MS - 1)) << "just in time";

    ASSERT_TRUE(put(alpha, "late", "f", 2, 0, false, "x", NOW));
    // The limit itself already counts as expired: at exactly `IDLE_MS` after its only chunk `late`
    // is gone, where `slow` was still accepted one millisecond earlier.
    ASSERT_TRUE(put(beta, "tick", "f", 2, 0, false, "x", NOW + fil_files::IDLE_MS));
    auto late = put(alpha, "late", "f", 2, 1, true, "y", NOW + fil_files::IDLE_MS);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, common::ErrorKind::not_found);
    EXPECT_FALSE(fs::exists(home_.agent_dir(alpha) / "uploads" / "late.part"));
    bool found = false;
    // The name in the trash starts with the agent's id and ends with that of the part file. What
    // stands between is not fixed here, so the folder is searched.
    for (const auto& e : fs::directory_iterator(trash()))
        found = found || (e.path().filename().string().starts_with(alpha + "-") &&
                          e.path().filename().string().ends_with("-late.part"));
    EXPECT_TRUE(found);
}

// Two files of one name in the same millisecond: the second gets a name of its own, and neither
// replaces the other.
TEST_F(FilFiles, ATakenInboxNameGetsASecondName) {
    // Both uploads end at `NOW` under the same name, so both ask for the same inbox path.
    Json a = upload(alpha, "one", "x.txt", "first");
    Json b = upload(alpha, "two", "x.txt", "second");
    EXPECT_EQ(a["path"], "inbox/" + std::to_string(NOW) + "-x.txt");
    const std::string second = b["path"];
    // The second name is seven characters longer and keeps its ending, so the addition stands
    // before `-x.txt` and the extension still tells the type. Only the length is checked, not the
    // characters added.
    ASSERT_EQ(second.size(), a["path"].get<std::string>().size() + 7) << second;
    EXPECT_TRUE(second.ends_with("-x.txt"));
    EXPECT_EQ(slurp(ws(alpha) / a["path"].get<std::string>()), "first");
    EXPECT_EQ(slurp(ws(alpha) / second), "second");
}

// If the link were followed, the file would be placed outside the workspace. The folder behind the
// link stays empty, and the one entry in the trash is the part file, put aside when the placing
// was refused.
TEST_F(FilFiles, AnInboxThatIsALinkIsRefused) {
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "elsewhere", ws(alpha) / "inbox");
    auto r = put(alpha, "u", "f", 1, 0, true, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, common::ErrorKind::io);
    EXPECT_TRUE(r.error().text.starts_with("workspace/inbox n'est pas un vrai dossier (lien ?) — refusé : ")) << r.error().text;
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
    EXPECT_EQ(trashed(), 1u);
}

// A thread file is read in chunks of 512 KiB once the agent's log refers to it.
TEST_F(FilFiles, AReferencedFileIsReadInChunks) {
    const std::string bytes = source_bytes(1'200'000);
    Json done = upload(alpha, "big", "data.bin", bytes);
    const std::string path = done["path"];
    // The file already stands in the inbox, but having been uploaded is not enough to read it: a
    // message must name it first.
    auto before = fil_files::read_chunk(home_, alpha, path, 0, NOW);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), (common::Error::not_found("fichier inconnu du fil de cet agent")));

    log_files(alpha, {{path, "data.bin", bytes.size(), "application/x-test"}});
    std::string got;
    std::vector<std::size_t> sizes;
    // The offset moves by the bytes really decoded, not by the chunk limit, and the reply's `done`
    // ends the loop. A wrong `done` would show in the sizes checked below.
    for (std::uint64_t offset = 0;;) {
        auto chunk = fil_files::read_chunk(home_, alpha, path, offset, NOW);
        ASSERT_TRUE(chunk) << chunk.error().text;
        EXPECT_EQ((*chunk)["size"], bytes.size());
        EXPECT_EQ((*chunk)["mime"], "application/x-test") << "the type the log gave";
        const std::string part = decoded(*chunk);
        sizes.push_back(part.size());
        got += part;
        offset += part.size();
        if ((*chunk)["done"].get<bool>()) break;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{524'288, 524'288, 151'424}));
    EXPECT_EQ(got, bytes);

    // An offset equal to the size is still valid and gives an empty last chunk; one byte further
    // is refused.
    auto at_end = fil_files::read_chunk(home_, alpha, path, bytes.size(), NOW);
    ASSERT_TRUE(at_end);
    EXPECT_EQ((*at_end)["data"], "");
    EXPECT_EQ((*at_end)["done"], true);
    auto past = fil_files::read_chunk(home_, alpha, path, bytes.size() + 1, NOW);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), (common::Error::invalid("offset au-delà de la fin (1200000 octets)")));
}

// Each reply says whether the agent's copy may run as a program, for the app to name its own.
TEST_F(FilFiles, AReplySaysWhetherTheFileIsAProgram) {
    // One execute bit is enough, whoever it is for: a file that only its group or others may run
    // counts as a program too. The owner's read bit is set in each mode so that the content can be
    // read.
    for (const auto& [mode, executable] : std::vector<std::pair<fs::perms, bool>>{
             {fs::perms::owner_read | fs::perms::owner_write, false},
             {fs::perms::owner_read | fs::perms::owner_exec, true},
             {fs::perms::owner_read | fs::perms::group_exec, true},
             {fs::perms::owner_read | fs::perms::others_exec, true}}) {
        // The octal mode in the name gives each case its own file and its own line in the log, for
        // example `tool-600` and `tool-410`.
        const std::string name = fmt::format("tool-{:o}", static_cast<unsigned>(mode));
        spit(ws(alpha) / name, "#!/bin/sh\n");
        fs::permissions(ws(alpha) / name, mode);
        log_files(alpha, {{name, name, 10, "text/x-shellscript"}});
        auto chunk = fil_files::read_chunk(home_, alpha, name, 0, NOW);
        ASSERT_TRUE(chunk) << chunk.error().text;
        EXPECT_EQ((*chunk)["executable"], executable) << name;
    }
}

// Paths that would leave the workspace, or reach a file no message names, are refused even when
// the log names them.
TEST_F(FilFiles, ReadsStayInsideTheWorkspace) {
    spit(home_.agent_dir(alpha) / "MEMORY.md", "secret");
    spit(ws(alpha) / "real.txt", "real");
    fs::create_symlink(home_.agent_dir(alpha) / "MEMORY.md", ws(alpha) / "link.txt");
    fs::create_directories(ws(alpha) / ".claude");
    spit(ws(alpha) / ".claude" / "settings.json", "{}");
    const std::string abs = (home_.agent_dir(alpha) / "MEMORY.md").string();
    // The bad paths are named in the log on purpose, so that their refusal comes from the path and
    // not from a missing mention.
    log_files(alpha, {{"../MEMORY.md", "m", 6, "text/plain"},
                      {abs, "m", 6, "text/plain"},
                      {"link.txt", "l", 6, "text/plain"},
                      {".claude/settings.json", "s", 2, "application/json"},
                      {"a/../real.txt", "r", 4, "text/plain"}});
    // The path with a NUL inside is built with its length, 8 + 1 + 1 = 10, as a plain C string
    // would end at `real.txt`. The log does not name it, yet the answer is `forbidden`: the form
    // of a path is checked before the log is searched. `real.txt` is unknown because a mention
    // counts only as it is written, and the log has `a/../real.txt`.
    struct Case {
        std::string path;
        common::Error refusal;
    } cases[] = {
        {"../MEMORY.md", common::Error::forbidden("chemin refusé (composant vide, « . » ou « .. »)")},
        {abs, common::Error::forbidden("chemin relatif au dossier de travail attendu")},
        {std::string("real.txt\0x", 10), common::Error::forbidden("chemin relatif au dossier de travail attendu")},
        {"link.txt", common::Error::forbidden("chemin refusé (lien symbolique ou non-dossier) : link.txt")},
        {".claude/settings.json", common::Error::invalid("le dossier .claude est interdit")},
        {"a/../real.txt", common::Error::forbidden("chemin refusé (composant vide, « . » ou « .. »)")},
        {"real.txt", common::Error::not_found("fichier inconnu du fil de cet agent")},
    };
    for (const auto& c : cases) {
        auto r = fil_files::read_chunk(home_, alpha, c.path, 0, NOW);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.refusal) << c.path;
    }
}

// The log scan looks back 20 000 lines; a grant then spares it for 60 s, and only that long.
TEST_F(FilFiles, OldMentionsAreForgottenAndGrantsLastAMinute) {
    spit(ws(alpha) / "old.txt", "old");
    spit(ws(alpha) / "recent.txt", "recent");
    // With `SCAN_LINES` lines after it the mention is one line too far back. Below, with one line
    // fewer, it is the oldest line still looked at.
    log_files(alpha, {{"old.txt", "old.txt", 3, "text/plain"}}, fil_files::SCAN_LINES);
    EXPECT_EQ(fil_files::read_chunk(home_, alpha, "old.txt", 0, NOW).error().kind, common::ErrorKind::not_found);
    fs::remove(home_.agent_dir(alpha) / "messages.jsonl");
    log_files(alpha, {{"recent.txt", "recent.txt", 6, "text/plain"}}, fil_files::SCAN_LINES - 1);
    ASSERT_TRUE(fil_files::read_chunk(home_, alpha, "recent.txt", 0, NOW));

    // With the log gone only the grant from the read above can still answer.
    fs::remove(home_.agent_dir(alpha) / "messages.jsonl");
    EXPECT_TRUE(fil_files::read_chunk(home_, alpha, "recent.txt", 0, NOW + fil_files::GRANT_MS - 1));
    // The read one millisecond earlier succeeded and yet did not extend the grant: its minute runs
    // from the read that found the mention.
    EXPECT_EQ(fil_files::read_chunk(home_, alpha, "recent.txt", 0, NOW + fil_files::GRANT_MS).error().kind,
              common::ErrorKind::not_found);
    EXPECT_EQ(fil_files::read_chunk(home_, beta, "recent.txt", 0, NOW).error().kind, common::ErrorKind::not_found)
        << "grants are per agent";
}

TEST_F(FilFiles, TheNewestMentionWinsAndJunkLinesAreSkipped) {
    {
        // The enclosing block closes the stream, which writes the lines out before `referenced`
        // reads them.
        std::ofstream log(home_.agent_dir(alpha) / "messages.jsonl", std::ios::binary);
        log << R"({"files":[{"path":"f.txt","name":"f","size":1,"mime":"text/old"}]})" << "\r\n";
        log << R"({"files":[{"path":"f.txt","name":"f","size":1,"mime":"text/new"}]})" << "\n";
        // Three lines that look like mentions but are not: an entry without its other fields, text
        // that is not JSON, and a `files` that is no list. They come after the good lines, so a
        // search for the newest mention has to step over them and not stop there.
        log << R"({"files":[{"path":"f.txt"}]})" << "\n";
        log << R"({"files": not json)" << "\n";
        log << R"({"text":"\"files\"","files":"none"})" << "\n";
    }
    auto ref = fil_files::referenced(home_.agent_dir(alpha), "f.txt");
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->mime, "text/new");
    // Paths are compared with their letter case, and each agent's folder has its own log.
    EXPECT_FALSE(fil_files::referenced(home_.agent_dir(alpha), "F.txt"));
    EXPECT_FALSE(fil_files::referenced(home_.agent_dir(beta), "f.txt"));
}

TEST_F(FilFiles, AttachmentsMustBeThisAgentsUploads) {
    Json done = upload(alpha, "u", "note.txt", "hello");
    const std::string path = done["path"];
    // This file is in the right folder but did not come through an upload, so it cannot be
    // attached.
    spit(ws(alpha) / "inbox" / "own.txt", "written by the agent");
    struct Case {
        std::string agent, path;
        common::Error refusal;
    } cases[] = {
        {alpha, "inbox/a/b", common::Error::invalid("pièce jointe : chemin inbox/<fichier> attendu")},
        {alpha, "notes/x.txt", common::Error::invalid("pièce jointe : chemin inbox/<fichier> attendu")},
        {alpha, "/" + path, common::Error::invalid("pièce jointe : chemin inbox/<fichier> attendu")},
        {alpha, "inbox/own.txt",
         common::Error::invalid("pièce jointe inconnue : envoie d'abord le fichier (inbox/upload)")},
        {beta, path, common::Error::invalid("pièce jointe inconnue : envoie d'abord le fichier (inbox/upload)")},
    };
    for (const auto& c : cases) {
        auto r = uploads.attachment(home_, c.agent, c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.refusal) << c.path;
    }
    // The reference carries the display name given at the upload, `note.txt`, while the path keeps
    // the name with the time in front.
    auto ok = uploads.attachment(home_, alpha, path);
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->ref, (events::FileRef{path, "note.txt", 5, "text/plain"}));
}

// What stands at the path after the upload decides: another file there, a second link or a
// changed size are refused at once; other bytes of the same size are refused by the snapshot.
TEST_F(FilFiles, AFileChangedAfterItsUploadIsRefused) {
    const common::Error changed = common::Error::conflict("pièce jointe modifiée depuis l'envoi");
    // Uploads four bytes and gives the path twice: relative, as `attachment` takes it, and in
    // full, for changing the file behind its back.
    auto placed = [&](const char* id) {
        Json done = upload(alpha, id, std::string(id) + ".txt", "abcd");
        return std::pair{done["path"].get<std::string>(), ws(alpha) / done["path"].get<std::string>()};
    };

    // Renamed over it, as an editor saves; same name, size and bytes.
    auto [swapped, swapped_file] = placed("swapped");
    spit(ws(alpha) / "new.txt", "abcd");
    // The rename puts another file under the uploaded path. Name, size and bytes are the same, so
    // only the identity of the file can tell them apart.
    fs::rename(ws(alpha) / "new.txt", swapped_file);
    EXPECT_EQ(uploads.attachment(home_, alpha, swapped).error(), changed);

    auto [linked, linked_file] = placed("linked");
    // A second name would let the content be changed from outside the inbox. The uploaded file
    // itself is unchanged, hence a refusal with its own text.
    fs::create_hard_link(linked_file, ws(alpha) / "copy.txt");
    EXPECT_EQ(uploads.attachment(home_, alpha, linked).error(),
              (common::Error::invalid("fichier à liens multiples (lien physique) refusé")));

    auto [grown, grown_file] = placed("grown");
    std::ofstream(grown_file, std::ios::app) << "e";
    EXPECT_EQ(uploads.attachment(home_, alpha, grown).error(), changed);

    auto [rewritten, rewritten_file] = placed("rewritten");
    {
        // The file is opened without being replaced and written in place: it stays the same file
        // of four bytes, and only the last one differs, `z` for `d`.
        const int fd = ::open(rewritten_file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "abcz", 4), 4);
        ::close(fd);
    }
    auto attached = uploads.attachment(home_, alpha, rewritten);
    ASSERT_TRUE(attached) << "same file, same size: only the content tells";
    auto snap = std::move(*attached).snapshot(home_, alpha);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error(), changed);
    // A refused snapshot must leave nothing behind, so any entry still in the folder, copy or part
    // file, is a failure.
    for (const auto& e : fs::directory_iterator(home_.agent_dir(alpha) / "uploads"))
        ADD_FAILURE() << "left in the uploads folder: " << e.path();
    EXPECT_EQ(slurp(rewritten_file), "abcz") << "the inbox file itself is never touched";
}

// Snapshots fill three slots, then each replaces the oldest; each is the file's content, opened
// at its start.
TEST_F(FilFiles, SnapshotsTakeTheOldestOfThreeSlots) {
    const fs::path folder = home_.agent_dir(alpha) / "uploads";
    // Takes one file through the whole path, upload, attachment, then snapshot, and returns the
    // slot that was used.
    auto snapshot_of = [&](const std::string& id, const std::string& bytes) {
        Json done = upload(alpha, id, id + ".bin", bytes);
        auto attached = uploads.attachment(home_, alpha, done["path"].get<std::string>());
        EXPECT_TRUE(attached);
        auto snap = std::move(*attached).snapshot(home_, alpha);
        EXPECT_TRUE(snap) << snap.error().text;
        char head[4] = {};
        // Reading from the descriptor must give the first bytes at once. Had it been left at the
        // end after the copy, the result would be 0 instead of 4, or 3 for the content `two`.
        EXPECT_EQ(::read(snap->file.get(), head, 4), std::min<ssize_t>(4, static_cast<ssize_t>(bytes.size())));
        EXPECT_EQ(slurp(snap->path), bytes);
        return snap->path;
    };
    EXPECT_EQ(snapshot_of("s0", "zero"), folder / "snap-0");
    EXPECT_EQ(snapshot_of("s1", source_bytes(200'000)), folder / "snap-1");
    EXPECT_EQ(snapshot_of("s2", "two"), folder / "snap-2");

    // Slot 1 made the oldest.
    const timespec old_times[2] = {{1'000, 0}, {1'000, 0}};
    // Snapshots made this close together could carry equal times, so the age of slot 1 is set by
    // hand.
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "snap-1").c_str(), old_times, 0), 0);
    // Slot 1 is taken before slot 0, so age decides and not the number. Its 200,000 bytes give way
    // to five, and the whole-file comparison in `snapshot_of` shows that no tail of the old
    // content remains.
    EXPECT_EQ(snapshot_of("s3", "three"), folder / "snap-1");
    EXPECT_EQ(slurp(folder / "snap-0"), "zero");
    EXPECT_EQ(slurp(folder / "snap-2"), "two");
    std::size_t files = 0;
    // Just the three slots are left: no fourth snapshot, no part file and no half-made copy.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++files;
    EXPECT_EQ(files, 3u);
}

} // namespace
