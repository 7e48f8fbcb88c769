/*
 * Checks how a path given by an agent is confined to its workspace. The path is first reduced to a
 * clean relative form by its text alone, then opened one component at a time so that no link is
 * followed on the way. The fixture builds a small workspace with a good file beside the usual ways
 * out: links, a second hard link and a pipe. The tests cover each stage, then a workspace that is
 * itself a link or missing, and names with a NUL byte.
 */
#include "base/media.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace media = dudove::base::media;

class Confinement : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so without this the
        // lines below would work on a directory that may not exist.
        if (HasFatalFailure()) return;
        ws_ = dir_ / "ws";
        fs::create_directories(ws_ / "notes");
        put(ws_ / "notes" / "plan.md", "plan");
        put(dir_ / "secret.txt", "secret");
        fs::create_symlink(dir_ / "secret.txt", ws_ / "link.txt");
        // Leads back to the folder above the workspace, so "up/secret.txt" reaches the outside
        // file through a directory and not through a linked file.
        fs::create_directory_symlink(dir_, ws_ / "up");
        put(ws_ / "twice.txt", "x");
        // Raises the link count of twice.txt to 2, the sign that its content may also have a name
        // elsewhere.
        fs::create_hard_link(ws_ / "twice.txt", ws_ / "twice-again.txt");
        // A plain blocking open for reading would hang on a pipe with no writer, so the pipe case
        // also shows that the open returns.
        ASSERT_EQ(::mkfifo((ws_ / "pipe").c_str(), 0600), 0);
    }

    static void put(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

    fs::path ws_;
};

TEST_F(Confinement, RelativeFormsOfAPath) {
    struct Case {
        std::string path;
        std::expected<std::string, common::Error> want;
    };
    const common::Error component = common::Error::forbidden("chemin refusé (composant vide, « . » ou « .. »)");
    const common::Error outside =
        common::Error::forbidden("le fichier doit être dans le dossier de travail de l'agent");
    const common::Error claude = common::Error::invalid("le dossier .claude est interdit");
    // Surrounding white space is trimmed. An absolute path loses the workspace prefix and the
    // slashes after it, which is why "//notes" passes there while "notes//plan.md" does not; the
    // workspace alone leaves an empty rest and is refused. The prefix must end at a slash, or
    // "wsx" would count as inside "ws". The .claude test ignores case and applies at any depth.
    const std::vector<Case> cases{
        {"notes/plan.md", "notes/plan.md"},
        {"  notes/plan.md\n", "notes/plan.md"},
        {(ws_ / "notes/plan.md").native(), "notes/plan.md"},
        {ws_.native() + "//notes/plan.md", "notes/plan.md"},
        {"", std::unexpected(common::Error::invalid("path requis"))},
        {" \t ", std::unexpected(common::Error::invalid("path requis"))},
        {"notes/../../secret.txt", std::unexpected(component)},
        {"./notes/plan.md", std::unexpected(component)},
        {"notes//plan.md", std::unexpected(component)},
        {"notes/", std::unexpected(component)},
        {ws_.native(), std::unexpected(component)},
        {(ws_ / "../secret.txt").native(), std::unexpected(component)},
        {(dir_ / "secret.txt").native(), std::unexpected(outside)},
        {ws_.native() + "x/plan.md", std::unexpected(outside)},
        {".claude/settings.json", std::unexpected(claude)},
        {"notes/.ClAuDe", std::unexpected(claude)},
        {"notes/\xff.md", std::unexpected(common::Error::invalid("chemin non UTF-8"))},
    };
    for (const auto& c : cases) EXPECT_EQ(media::ws_relative(ws_, c.path), c.want) << c.path;
}

TEST_F(Confinement, AbsolutePathThroughTheCanonicalWorkspace) {
    fs::create_directory_symlink(ws_, dir_ / "ws-alias");
    // The workspace is given by its alias and the file by its real path, so their texts share no
    // prefix until the workspace is resolved.
    auto rel = media::ws_relative(dir_ / "ws-alias", (ws_ / "notes/plan.md").native());
    ASSERT_TRUE(rel) << rel.error().text;
    EXPECT_EQ(*rel, "notes/plan.md");
}

TEST_F(Confinement, OpensAPlainFileAndReadsIt) {
    auto opened = media::open_confined(ws_, "notes/plan.md");
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(opened->meta.st_size, 4);
    // Zeroed and larger than the content, so the four bytes read are still followed by a
    // terminator for the string comparison.
    char buf[8] = {};
    EXPECT_EQ(::read(opened->file.get(), buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "plan");
}

TEST_F(Confinement, RefusesEveryWayOut) {
    put(ws_ / "notes" / "x", "");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock_path = (ws_ / "sock").native();
    // Copies at most one byte less than the field holds; the zeroed address supplies the
    // terminator.
    std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
    // Binding is what creates the socket file, so it has to come before the table is run.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        std::string path;
        common::Error want;
    };
    // The message names the component that failed and not the whole path: "up/secret.txt" stops at
    // "up", and "notes/plan.md/x" at "plan.md", which is a file where a folder is needed.
    const std::vector<Case> cases{
        {"link.txt", common::Error::forbidden("chemin refusé (lien symbolique ou non-dossier) : link.txt")},
        {"up/secret.txt", common::Error::forbidden("chemin refusé (lien symbolique ou non-dossier) : up")},
        {"notes/plan.md/x", common::Error::forbidden("chemin refusé (lien symbolique ou non-dossier) : plan.md")},
        {"twice.txt", common::Error::invalid("fichier à liens multiples (lien physique) refusé")},
        {"notes", common::Error::invalid("ce n'est pas un fichier")},
        {"pipe", common::Error::invalid("ce n'est pas un fichier")},
        {"sock", common::Error::invalid("ce n'est pas un fichier")},
        {"missing.txt", common::Error::not_found("fichier introuvable : missing.txt")},
        {"gone/plan.md", common::Error::not_found("fichier introuvable : gone")},
        {"../secret.txt", common::Error::forbidden("chemin refusé (composant vide, « . » ou « .. »)")},
    };
    for (const auto& c : cases) {
        auto opened = media::open_confined(ws_, c.path);
        ASSERT_FALSE(opened) << c.path;
        EXPECT_EQ(opened.error(), c.want) << c.path;
    }
    ::close(sock);
}

TEST_F(Confinement, WorkspaceThatIsALinkOrMissing) {
    fs::create_directory_symlink(ws_, dir_ / "ws-link");
    // Opening is stricter than the text stage: ws_relative accepts a linked workspace to match an
    // absolute path, but open_confined refuses to start from one.
    auto linked = media::open_confined(dir_ / "ws-link", "notes/plan.md");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), (common::Error::forbidden("le dossier de travail est un lien — refusé")));

    auto missing = media::open_confined(dir_ / "nowhere", "notes/plan.md");
    ASSERT_FALSE(missing);
    // The end of the text is the C library's wording for ENOENT, passed on as an io error and not
    // as not_found, which is kept for files inside the workspace.
    EXPECT_EQ(missing.error(), (common::Error::io("dossier de travail inaccessible : No such file or directory")));
}

TEST_F(Confinement, NamesWithANulByteAreRefused) {
    EXPECT_EQ(media::c_name(std::string_view("a\0b", 3)), std::unexpected(EINVAL));
    // The explicit length of 15 keeps the NUL and the x in the view. A C call would stop at the
    // NUL and open the real notes/plan.md.
    auto opened = media::open_confined(ws_, std::string_view("notes/plan.md\0x", 15));
    ASSERT_FALSE(opened);
    // A NUL is the caller's bad input, never a failure of the disk.
    EXPECT_EQ(opened.error().kind, common::ErrorKind::invalid);
}

} // namespace
