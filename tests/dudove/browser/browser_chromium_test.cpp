// The headless backend with the real Chromium of `make deps`, through the tests' wrapper (CI runs
// as root, where Chromium wants --no-sandbox), over pages of a loopback HTTPS server reached
// through the egress proxy: site.test is 198.51.100.7, which the proxy's connector sends to the
// server. Nothing leaves the machine.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "browser/headless.hpp"
#include "common/json.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "tls_pages.hpp"

namespace {

using namespace dudove::browser;
using namespace dudove::browser::headless;
using namespace std::chrono_literals;
using test_support::eventually;
namespace fs = std::filesystem;

// Drives a real Chromium from launch to the end of its process group. The first test goes through
// the whole backend: requests pass the egress proxy, whose replaced resolver and connector lead
// the test names to a loopback page server. The second one skips the backend and talks to the
// transport directly, to check the launch arguments and the sandbox. Both keep the browser's pid,
// let go of its owner, then wait for the group to disappear.
const fs::path CHROMIUM = "/usr/lib/chromium/chromium-headless-shell";

// The handlers write their outcome into document.title, so one read() after an action proves that
// the page really received it. The image points at a loopback address to provoke a blocked request
// without any action by the test.
const std::string PAGE = R"(<!doctype html><html><head><meta charset="utf-8"><title>Bonjour</title></head><body>
<p>│ bonjour</p>
<button onclick="document.title='publié'">Publier</button>
<input id="name" aria-label="Nom" oninput="document.title='v:' + this.value">
<input id="pw" type="password" name="password">
<input id="f" type="file" onchange="document.title='f:' + this.files[0].name">
<a href="https://other.test/">ailleurs</a>
<img src="http://127.0.0.1:9/x.png">
</body></html>)";

fs::path write_script(const fs::path& path, const std::string& body) {
    // The stream is a temporary, closed at the end of this statement. That matters because Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, static_cast<fs::perms>(0755));
    return path;
}

egress::Seams test_seams(std::uint16_t page_port) {
    egress::Seams seams;
    // Both names resolve, including the one the agent is not granted, so a refusal of other.test
    // cannot be mistaken for a failed lookup.
    seams.resolver = [](const std::string& host, std::uint16_t port) -> std::expected<std::vector<egress::Endpoint>, std::string> {
        if (host == "site.test" || host == "other.test")
            return std::vector<egress::Endpoint>{*egress::Endpoint::parse("198.51.100.7", port)};
        return std::unexpected("inconnu");
    };
    seams.connector = [page_port](const egress::Endpoint& to, std::chrono::milliseconds limit) {
        if (to.text() == "198.51.100.7" && to.port == 443)
            return egress::system_connect(*egress::Endpoint::parse("127.0.0.1", page_port), limit);
        return common::UniqueFd{};
    };
    return seams;
}

std::string listening_sockets() {
    std::string out;
    // The flags ask ss for listening TCP sockets with numeric addresses and owning processes,
    // without a header. If the command cannot be started the result is an empty string, the same
    // as when nothing listens.
    if (FILE* p = ::popen("ss -ltnpH 2>/dev/null", "r")) {
        char buf[4096];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

// The listening sockets of one process, one line each; empty when it listens nowhere.
std::string listening_of(pid_t pid) {
    std::string found;
    const std::string all = listening_sockets();
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\n', start);
        // The last line may lack a newline; it is then taken up to the end of the text and the
        // loop stops below.
        std::string line = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The comma closes the number, so pid 12 does not match "pid=123,".
        if (line.find("pid=" + std::to_string(pid) + ",") != std::string::npos) found += line + "\n";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return found;
}

TEST(RealChromium, BrowsesActsAndStaysWithinTheAgentsSites) {
    ASSERT_TRUE(fs::exists(CHROMIUM)) << "chromium-headless-shell missing (make deps)";
    test_support::TempDir dir;
    test_support::LogCapture logs;
    test_support::TlsPages pages({{"/", {"text/html; charset=utf-8", PAGE}}, {"/x", {"text/html", "<title>x</title>"}}});
    // exec replaces the shell, so the pid the transport spawned becomes Chromium's own, which the
    // socket and group checks rely on. "$@" passes each argument on unsplit.
    const auto wrapper = write_script(dir.path() / "chrome",
                                      "exec " + CHROMIUM.string() + " --no-sandbox --ignore-certificate-errors \"$@\"");
    // Declared outside the block because the group is probed after the backend is gone.
    pid_t pid = -1;
    {
        auto backend = HeadlessBackend::build(launch_chromium(dir.path() / "browser", wrapper, test_seams(pages.port)));
        ASSERT_TRUE(backend->set_agent_sites("alpha", {"site.test"}, {}));
        auto tab = backend->open("alpha", "https://site.test/");
        ASSERT_TRUE(tab) << tab.error().text;
        EXPECT_EQ(tab->url, "https://site.test/");
        EXPECT_EQ(tab->title, "Bonjour");
        std::uint16_t proxy_port = 0;
        {
            // The transport and proxy belong to state shared with the backend's other threads, so
            // they are read under its mutex. The cast is needed because pid() is reached through
            // the concrete pipe type.
            std::lock_guard lock(backend->shared()->st_mu);
            pid = std::dynamic_pointer_cast<cdp::PipeTransport>(backend->shared()->st.transport)->pid();
            proxy_port = backend->shared()->st.egress->port();
        }
        // The proxy must listen on loopback and on no wildcard address. The space after the port
        // ends the number, so 3128 would not match 31280. Chromium itself must have no listening
        // socket, since it is driven over a pipe.
        const std::string listening = listening_sockets();
        EXPECT_NE(listening.find("127.0.0.1:" + std::to_string(proxy_port) + " "), std::string::npos) << listening;
        EXPECT_EQ(listening.find("*:" + std::to_string(proxy_port) + " "), std::string::npos) << listening;
        EXPECT_EQ(listening.find("0.0.0.0:" + std::to_string(proxy_port) + " "), std::string::npos) << listening;
        // (Its niceness is checked unprivileged below: as root Chromium raises its own UI thread.)
        EXPECT_EQ(listening_of(pid), "");

        auto page = backend->read("alpha", tab->id);
        ASSERT_TRUE(page) << page.error().text;
        EXPECT_NE(page->text.find("│ bonjour"), std::string::npos);
        EXPECT_TRUE(logs.wait_for("navigateur: requête vers une adresse privée bloquée agent=\"alpha\" site=\"127.0.0.1\"", 10s));

        // The lower-case text finds "Publier", so the search ignores case, and the label returned
        // is the page's spelling, not the caller's.
        auto button = backend->label_info("alpha", tab->id, target::Text{"publier"});
        ASSERT_TRUE(button) << button.error().text;
        EXPECT_EQ(button->label, "Publier");
        EXPECT_FALSE(button->field);
        auto pw = backend->label_info("alpha", tab->id, target::Selector{"#pw"});
        ASSERT_TRUE(pw);
        EXPECT_TRUE(pw->secret);
        EXPECT_TRUE(pw->field);
        EXPECT_TRUE(pw->hint);
        // Nothing on the page sits at this point, and that gives a dedicated error rather than an
        // empty label.
        EXPECT_EQ(backend->label_info("alpha", tab->id, target::Point{1279, 799}).error(), nothing_aimed());

        auto shot = backend->approval_shot("alpha", tab->id, target::Point{40, 40});
        ASSERT_TRUE(shot) << shot.error().text;
        // The checks look at the leading bytes of the PNG and JPEG formats, so an error text or
        // the wrong encoding would not pass.
        EXPECT_TRUE(shot->starts_with("\x89PNG"));
        auto jpeg = backend->screenshot_jpeg("alpha", tab->id, 70);
        ASSERT_TRUE(jpeg);
        EXPECT_TRUE(jpeg->starts_with("\xFF\xD8"));

        ASSERT_TRUE(backend->act("alpha", tab->id, action::ClickText{"Publier"}));
        EXPECT_EQ(backend->read("alpha", tab->id)->title, "publié");
        ASSERT_TRUE(backend->act("alpha", tab->id, action::Fill{"#name", "Zoé"}));
        EXPECT_EQ(backend->read("alpha", tab->id)->title, "v:Zoé");
        test_support::spit(dir.path() / "doc.txt", "contenu");
        // The browser exposes just the file's base name to the page, hence "f:doc.txt" below
        // although a full path is given.
        ASSERT_TRUE(backend->act("alpha", tab->id, action::Upload{target::Selector{"#f"}, {(dir.path() / "doc.txt").string()}}));
        EXPECT_EQ(backend->read("alpha", tab->id)->title, "f:doc.txt");
        auto upload = backend->upload_target("alpha", tab->id, target::Selector{"#f"});
        ASSERT_TRUE(upload);
        EXPECT_TRUE(upload->file);

        // A link to another site: the navigation is refused and the tab reset. The click itself
        // succeeds, or reports the reset when the navigation got there before the click's answer.
        auto away = backend->act("alpha", tab->id, action::ClickText{"ailleurs"});
        if (!away) {
            EXPECT_EQ(away.error().text, "la page a quitté les sites autorisés — onglet remis à zéro");
        }
        // The reset happens apart from the click's answer, so the address is polled instead of
        // read once.
        EXPECT_TRUE(eventually([&] { return backend->current_url("alpha", tab->id) == "about:blank"; }, 10s));
        EXPECT_TRUE(logs.wait_for("navigateur: navigation bloquée agent=\"alpha\" site=\"other.test\"", 5s));
        EXPECT_EQ(backend->open("alpha", "https://other.test/").error().text,
                  "site non autorisé pour toi — demande-le avec browser_request_site");
    }
    EXPECT_TRUE(eventually([&] { return ::kill(-pid, 0) != 0; }, 10s));
}

// The product's exact arguments, unwrapped, as the unprivileged account the service runs as,
// where Chromium's own sandbox works: this user, or nobody when the test runs as root.
TEST(RealChromium, RunsSandboxedWithTheProductsArguments) {
    ASSERT_TRUE(fs::exists(CHROMIUM)) << "chromium-headless-shell missing (make deps)";
    test_support::TempDir dir;
    test_support::LogCapture logs;
    const auto profile = dir.path() / "profile";
    fs::create_directories(profile);
    fs::path program = CHROMIUM;
    if (::geteuid() == 0) {
        // Both directories are handed to uid 65534, the account setpriv switches to, because
        // Chromium has to write to its profile. The script and setpriv both replace themselves
        // with the next program, so the pid remains the spawned one.
        ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(profile.c_str(), 65534, 65534), 0);
        program = write_script(dir.path() / "as-nobody",
                               "exec setpriv --reuid=65534 --regid=65534 --clear-groups " + CHROMIUM.string() + " \"$@\"");
    }
    auto proxy = egress::Egress::launch();
    ASSERT_TRUE(proxy);
    auto t = cdp::PipeTransport::spawn_with(program, profile, (*proxy)->proxy_args());
    ASSERT_TRUE(t) << t.error().text;
    // chrome_args must give 20 entries, so adding or removing an argument fails here until the
    // count is updated.
    EXPECT_EQ(cdp::chrome_args(profile).size() + 2, 22u);
    auto version = (*t)->send("Browser.getVersion", Json::object(), std::nullopt, 20s);
    ASSERT_TRUE(version) << version.error().text;
    // The major version is pinned: installing another Chromium release line means changing this
    // text.
    EXPECT_NE(common::json::text_at(*version, "product").find("HeadlessChrome/156"), std::string::npos);
    // The version query needs no page; creating a target makes Chromium set one up as well.
    auto target = (*t)->send("Target.createTarget", Json{{"url", "about:blank"}}, std::nullopt, 20s);
    EXPECT_TRUE(target) << (target ? "" : target.error().text);
    EXPECT_EQ(logs.count("sans bac à sable"), 0u);
    const pid_t pid = (*t)->pid();
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), 10);
    // This is shared_ptr's reset, reached through the expected, not a method of the transport. It
    // drops the test's reference, after which the process group must vanish.
    t->reset();
    EXPECT_TRUE(eventually([&] { return ::kill(-pid, 0) != 0; }, 10s));
}

} // namespace
