/*
 * These tests follow a file from a requester's workspace to the worker and a result back.
 * check_file records a path, size and digest when the task is made; read_chunk then serves the
 * file in pieces and compares it with that record; put_result gathers pieces in a part file and
 * delivers the whole to the requester's inbox. Both transfer calls need a task in state EnCours.
 * Refusals are compared by kind and text, so a changed message breaks a test.
 */
#include "chief/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "chief/queue.hpp"
#include "common/crypto.hpp"
#include "common/fd.hpp"
#include "log_capture.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace queue = dudove::chief::queue;
using common::ErrorKind;

class CheckFile : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the code below would go on with an unprepared dir_.
        if (HasFatalFailure()) return;
        ws_ = dir_ / "ws";
        fs::create_directories(ws_ / "docs" / ".secret");
        spit(ws_ / "a.txt", "bonjour");
        spit(ws_ / "docs" / ".secret" / "a.txt", "x");
        spit(dir_ / "outside.txt", "dehors");
        // The target exists, so the refusal of lien.txt comes from the link itself and not from a
        // missing file.
        fs::create_symlink(dir_ / "outside.txt", ws_ / "lien.txt");
    }

    fs::path ws_;
};

TEST_F(CheckFile, RecordsTrimmedPathSizeAndDigest) {
    auto file = queue::check_file(ws_, "  a.txt\t");
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_EQ(file->chemin, "a.txt");
    EXPECT_EQ(file->octets, 7u);
    EXPECT_EQ(file->sha256, common::crypto::hex(common::crypto::sha256("bonjour")));
}

TEST_F(CheckFile, RefusesPathsOutsideOrHidden) {
    struct Case {
        std::string path;
        ErrorKind kind;
        std::string text;
    };
    // Blanks trim down to an empty path, which gets the same answer as an absolute one. The hidden
    // file and "./a.txt" both name files that exist, so the rule on leading dots refuses them, not
    // a failed lookup.
    const std::vector<Case> cases = {
        {"/etc/hosts", ErrorKind::forbidden, "fichiers : chemin relatif à ton dossier de travail"},
        {"   ", ErrorKind::forbidden, "fichiers : chemin relatif à ton dossier de travail"},
        {"docs/.secret/a.txt", ErrorKind::invalid, "fichiers : pas de dossier ni de fichier caché"},
        {"../a.txt", ErrorKind::invalid, "fichiers : pas de dossier ni de fichier caché"},
        {"./a.txt", ErrorKind::invalid, "fichiers : pas de dossier ni de fichier caché"},
        {"lien.txt", ErrorKind::forbidden, "chemin refusé (lien symbolique ou non-dossier) : lien.txt"},
        {"absent.txt", ErrorKind::not_found, "fichier introuvable : absent.txt"},
        {"docs", ErrorKind::invalid, "ce n'est pas un fichier"},
    };
    for (const auto& c : cases) {
        auto file = queue::check_file(ws_, c.path);
        ASSERT_FALSE(file) << c.path;
        EXPECT_EQ(file.error().kind, c.kind) << c.path;
        EXPECT_EQ(file.error().text, c.text) << c.path;
    }
}

TEST_F(CheckFile, AcceptsExactlyTheSizeCap) {
    // Sparse files: the cap is checked on the size before any byte is read.
    const fs::path big = ws_ / "big.bin";
    spit(big, "");
    fs::resize_file(big, queue::FILE_MAX);
    auto at_cap = queue::check_file(ws_, "big.bin");
    ASSERT_TRUE(at_cap) << at_cap.error().text;
    EXPECT_EQ(at_cap->octets, queue::FILE_MAX);

    // The cap is inclusive: FILE_MAX passes and a single byte more is refused.
    fs::resize_file(big, queue::FILE_MAX + 1);
    auto over = queue::check_file(ws_, "big.bin");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ErrorKind::too_large);
    EXPECT_EQ(over.error().text, "fichiers : 256 Mio au plus par fichier");
}

TEST(Sha256Fd, StreamsFromTheCurrentOffsetWithinTheLimit) {
    test_support::TempDir dir;
    const fs::path p = dir.path() / "f";
    // That is 3 MiB plus 17 bytes, 3145745 in all, so the content is not a whole number of
    // mebibytes.
    std::string content(3 * (1 << 20) + 17, 'z');
    test_support::spit(p, content);
    common::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto whole = queue::sha256_fd(fd.get(), content.size());
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, common::crypto::hex(common::crypto::sha256(content)));
    // The first call left the offset at the end of the file. Without this rewind the second would
    // find nothing to read and could not go over its limit.
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    auto over = queue::sha256_fd(fd.get(), content.size() - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), EFBIG);
}

using dudove::chief::State;

constexpr std::string_view TASK_ID = "0123456789abcdef";
// The clock is passed in as an argument, which makes the inbox name built from it predictable.
constexpr std::int64_t NOW = 1'800'000'000'000;

// Fixture with one saved task that lists two files: index 0 is the 5-byte a.txt, index 1 is
// big.bin, ten bytes longer than one chunk.
class TaskFiles : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        ws_ = dudove::store::workspace(home_, "bob");
        fs::create_directories(ws_);
        spit(ws_ / "a.txt", "alpha");
        spit(ws_ / "big.bin", std::string(queue::CHUNK_MAX + 10, 'b'));
        file_task(State::EnCours);
    }

    // Saves the task in the given state; tests call it again to move the task to another state.
    // The files must already be in the workspace, because each check_file result is dereferenced
    // untested and its size and digest become the reference for later reads.
    void file_task(State state) {
        queue::Task t;
        t.id = TASK_ID;
        t.type = dudove::chief::Kind::calcul;
        t.demandeur = "bob";
        t.demandeur_nom = "Bob";
        t.besoin = "somme";
        t.raison = "trop lourd";
        for (const char* p : {"a.txt", "big.bin"}) t.fichiers.push_back(*queue::check_file(ws_, p));
        t.etat = state;
        t.prises = 1;
        t.claimed_ms = NOW - 1000;
        t.created_ms = t.updated_ms = NOW - 2000;
        ASSERT_TRUE(queue::save(home_, {t}));
    }

    fs::path part() const { return home_.run_dir() / ("chief-" + std::string(TASK_ID) + ".part"); }

    fs::path ws_;
};

TEST_F(TaskFiles, ReadsByChunksUpToTheEnd) {
    auto small = queue::read_chunk(home_, TASK_ID, 0, 0, NOW);
    ASSERT_TRUE(small) << small.error().text;
    EXPECT_EQ(small->bytes, "alpha");
    EXPECT_EQ(small->total, 5u);
    EXPECT_TRUE(small->eof);

    auto first = queue::read_chunk(home_, TASK_ID, 1, 0, NOW);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->bytes.size(), queue::CHUNK_MAX);
    EXPECT_FALSE(first->eof);
    auto last = queue::read_chunk(home_, TASK_ID, 1, queue::CHUNK_MAX, NOW);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->bytes, std::string(10, 'b'));
    EXPECT_TRUE(last->eof);
    // An offset equal to the size is valid and yields an empty final chunk. Only an offset beyond
    // it is an error, as with 6 on the 5-byte a.txt in ReadRefusals.
    auto at_end = queue::read_chunk(home_, TASK_ID, 1, queue::CHUNK_MAX + 10, NOW);
    ASSERT_TRUE(at_end);
    EXPECT_TRUE(at_end->bytes.empty());
    EXPECT_TRUE(at_end->eof);
}

TEST_F(TaskFiles, ReadRefusals) {
    struct Case {
        std::string id;
        std::size_t n;
        std::uint64_t offset;
        ErrorKind kind;
        std::string text;
    };
    // Index 2 is the first one past the two recorded files.
    const std::vector<Case> cases = {
        {"fedcba9876543210", 0, 0, ErrorKind::not_found, "tâche inconnue"},
        {std::string(TASK_ID), 2, 0, ErrorKind::not_found, "fichier inconnu"},
        {std::string(TASK_ID), 0, 6, ErrorKind::invalid, "offset hors du fichier"},
    };
    for (const auto& c : cases) {
        auto chunk = queue::read_chunk(home_, c.id, c.n, c.offset, NOW);
        ASSERT_FALSE(chunk) << c.text;
        EXPECT_EQ(chunk.error(), (common::Error{c.kind, c.text}));
    }
    file_task(State::Attente);
    EXPECT_EQ(queue::read_chunk(home_, TASK_ID, 0, 0, NOW).error(), common::Error::conflict("seulement une tâche prise"));
}

TEST_F(TaskFiles, AChangedFileIsNeverServed) {
    const auto changed = common::Error::conflict("fichier changé depuis la demande");
    test_support::LogCapture logs;
    // Same size, other bytes: only the chunk at offset 0 hashes the file.
    spit(ws_ / "a.txt", "alphA");
    EXPECT_EQ(queue::read_chunk(home_, TASK_ID, 0, 0, NOW).error(), changed);
    EXPECT_TRUE(queue::read_chunk(home_, TASK_ID, 0, 1, NOW));
    // One entry only, since the read at offset 1 succeeded without hashing.
    EXPECT_EQ(logs.count("chief: fichier changé depuis la demande (empreinte) id=\"0123456789abcdef\" n=0 before=\"8ed3f6ad685b\""), 1u);

    // One more byte: every chunk.
    spit(ws_ / "a.txt", "alpha!");
    EXPECT_EQ(queue::read_chunk(home_, TASK_ID, 0, 0, NOW).error(), changed);
    EXPECT_EQ(queue::read_chunk(home_, TASK_ID, 0, 3, NOW).error(), changed);
    // The size is compared at each offset tried here, so both reads log the change from 5 to 6.
    EXPECT_EQ(logs.count("chief: fichier changé depuis la demande (taille) id=\"0123456789abcdef\" n=0 before=5 now=6"), 2u);

    // Replaced by a link: the confined open refuses it.
    fs::remove(ws_ / "a.txt");
    // The link leads to a regular file inside the same workspace, which shows that staying inside
    // is not enough to be accepted.
    fs::create_symlink(ws_ / "big.bin", ws_ / "a.txt");
    EXPECT_EQ(queue::read_chunk(home_, TASK_ID, 0, 0, NOW).error().kind, ErrorKind::forbidden);
}

TEST_F(TaskFiles, ResultChunksLandInTheRequesterInbox) {
    // put_result has three outcomes: an error, a success with no path while bytes are still
    // awaited, and a success with the inbox path once the total is reached. This matches the
    // middle one.
    const auto more = [](const auto& got) { return got && !*got; };
    EXPECT_TRUE(more(queue::put_result(home_, TASK_ID, "r.txt", 0, 10, "01234", NOW)));
    // A second chunk at offset 0 starts over.
    EXPECT_TRUE(more(queue::put_result(home_, TASK_ID, "r.txt", 0, 10, "abcde", NOW)));
    EXPECT_EQ(slurp(part()), "abcde");
    // The part file holds 5 bytes, so offset 3 is refused and the error tells the sender where to
    // resume. The refused bytes leave no trace: the next chunk at 5 completes "abcdefghij".
    EXPECT_EQ(queue::put_result(home_, TASK_ID, "r.txt", 3, 10, "zz", NOW).error(),
              common::Error::conflict("décalage attendu : 5"));
    auto saved = queue::put_result(home_, TASK_ID, "r.txt", 5, 10, "fghij", NOW);
    ASSERT_TRUE(saved) << saved.error().text;
    ASSERT_TRUE(*saved);
    EXPECT_EQ(**saved, "inbox/" + std::to_string(NOW) + "-r.txt");
    EXPECT_EQ(slurp(ws_ / **saved), "abcdefghij");
    // Delivery leaves the part file in place but emptied.
    EXPECT_TRUE(fs::exists(part()));
    EXPECT_EQ(fs::file_size(part()), 0u);

    // An empty result is complete at once; the same name takes a second one.
    auto empty = queue::put_result(home_, TASK_ID, "r.txt", 0, 0, "", NOW);
    ASSERT_TRUE(empty && *empty);
    EXPECT_NE(**empty, **saved);
    EXPECT_EQ(fs::file_size(ws_ / **empty), 0u);
}

TEST_F(TaskFiles, ResultRefusals) {
    const auto out_of_bounds = common::Error::too_large("résultat hors bornes");
    EXPECT_EQ(queue::put_result(home_, TASK_ID, "r", 0, queue::FILE_MAX + 1, "", NOW).error(), out_of_bounds);
    // 8 + 3 = 11 passes the announced total of 10.
    EXPECT_EQ(queue::put_result(home_, TASK_ID, "r", 8, 10, "abc", NOW).error(), out_of_bounds);
    // UINT64_MAX + 1 wraps to 0, so a bounds check that simply added offset and length would let
    // this through.
    EXPECT_EQ(queue::put_result(home_, TASK_ID, "r", UINT64_MAX, 10, "a", NOW).error(), out_of_bounds);
    EXPECT_EQ(queue::put_result(home_, "fedcba9876543210", "r", 0, 1, "a", NOW).error(),
              common::Error::not_found("tâche inconnue"));
    // The task is looked up before the part file is created, so an unknown id leaves nothing on
    // disk.
    EXPECT_FALSE(fs::exists(home_.run_dir() / "chief-fedcba9876543210.part"));

    // The part file is the daemon's own: never reached through a link.
    spit(dir_ / "elsewhere", "x");
    fs::create_symlink(dir_ / "elsewhere", part());
    auto linked = queue::put_result(home_, TASK_ID, "r", 0, 1, "a", NOW);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().kind, ErrorKind::io);
    EXPECT_EQ(slurp(dir_ / "elsewhere"), "x");

    // The link is still at the part path, yet the answer is the conflict and not an io error: the
    // state is checked before the part file is opened.
    file_task(State::Faite);
    EXPECT_EQ(queue::put_result(home_, TASK_ID, "r", 0, 1, "a", NOW).error(),
              common::Error::conflict("seulement une tâche prise"));
}

} // namespace
