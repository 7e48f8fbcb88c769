// The null backend and the address helpers every backend shares.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "browser/backend.hpp"

namespace {

using namespace dudove::browser;

// Pins what callers get when no browser is attached, and how the shared URL and cookie helpers
// behave at their edges. The null backend accepts bookkeeping calls but answers page calls with an
// error text, by default the one below. The address tests are tables run through check_url,
// strip_url and host_of, so a new case is one more row. The cookie test compares exact JSON, so a
// renamed or added member shows up there.
const std::string NOT_CONNECTED = "navigateur des agents pas encore branché sur cette machine";

TEST(NullBackend, BookkeepingSucceedsAndPagesFailWithOneReason) {
    NullBackend none;
    EXPECT_EQ(none.kind(), "none");
    EXPECT_TRUE(none.set_agent_sites("alpha", {"example.com"}, {}));
    EXPECT_TRUE(none.inject("alpha", "example.com", {CdpCookie{.name = "a", .value = "b", .path = "/"}}));
    EXPECT_TRUE(none.reset_all());
    none.forget_agent("alpha");

    EXPECT_EQ(none.ready().error().text, NOT_CONNECTED);
    EXPECT_EQ(none.open("alpha", "https://example.com/").error().text, NOT_CONNECTED);
    EXPECT_EQ(none.tabs("alpha").error().text, NOT_CONNECTED);
    EXPECT_EQ(none.close("alpha", "t").error().text, NOT_CONNECTED);
    EXPECT_EQ(none.screenshot("alpha", "t").error().text, NOT_CONNECTED);
    EXPECT_EQ(none.read("alpha", "t").error().text, NOT_CONNECTED);
    EXPECT_EQ(none.label_at("alpha", "t", target::Focused{}).error().text, NOT_CONNECTED);
    EXPECT_EQ(none.label_info("alpha", "t", target::Text{"ok"}).error().text, NOT_CONNECTED);
    EXPECT_EQ(none.approval_shot("alpha", "t", target::Point{1, 2}).error().text, NOT_CONNECTED);
    EXPECT_EQ(none.act("alpha", "t", action::Key{"Enter"}).error().text, NOT_CONNECTED);
    EXPECT_EQ(none.current_url("alpha", "t").error().text, NOT_CONNECTED);
    // This call and upload_target answer with texts of their own instead of the connection reason,
    // so a caller learns which alternative to use.
    EXPECT_EQ(none.screenshot_jpeg("alpha", "t", 70).error().text,
              "capture trop lourde pour être rendue (et pas de JPEG ici) — lis la page avec browser_read");
    EXPECT_EQ(none.upload_target("alpha", "t", target::Selector{"input"}).error().text,
              "browser_upload n'est pas encore disponible sur le Chrome du Mac — seulement sur le navigateur du "
              "serveur (VPS)");
    // The capability flags are independent of whether calls work: the first two are true although
    // label_info and read fail above.
    EXPECT_TRUE(none.labels_at_point());
    EXPECT_TRUE(none.reads_fields());
    EXPECT_FALSE(none.uploads_files());

    // A reason given to the constructor replaces the default text, in ready() as well as in
    // open().
    NullBackend why("HOME absent : jeton du pont non écrit");
    EXPECT_EQ(why.open("alpha", "https://example.com/").error().text, "HOME absent : jeton du pont non écrit");
    EXPECT_EQ(why.ready().error().text, "HOME absent : jeton du pont non écrit");
}

TEST(BrowserUrls, CheckUrl) {
    const std::vector<std::string> sites = {"docs.example.com", "example.com", "other.org"};
    const std::pair<const char*, const char*> admitted[] = {
        {"https://EXAMPLE.com/x", "example.com"},
        {"https://www.example.com:8443/", "example.com"},
        {"https://a.docs.example.com/", "docs.example.com"}, // the first match in list order
        {"http://other.org", "other.org"},
    };
    for (const auto& [url, site] : admitted) EXPECT_EQ(check_url(sites, url), site) << url;

    const std::string not_web = "adresse refusée (seuls http/https)";
    const std::string not_granted = "site non autorisé pour toi — demande-le avec browser_request_site";
    const std::pair<const char*, std::string> refused[] = {
        {"https://badexample.com/", not_granted}, // the letters without a dot before them
        {"https://127.0.0.1/", not_granted},
        {"ftp://example.com/", not_web},
        {"javascript:alert(1)", not_web},
        {"no url", not_web},
        {"about:blank", not_web},
        {"file:///etc/passwd", not_web},
    };
    for (const auto& [url, text] : refused) EXPECT_EQ(check_url(sites, url).error().text, text) << url;

    // url_allowed is wider than check_url by exactly "about:blank", which check_url refuses above;
    // with a fragment it is refused again. An empty site list admits no web address.
    EXPECT_TRUE(url_allowed(sites, "about:blank"));
    EXPECT_TRUE(url_allowed(sites, "https://example.com/"));
    EXPECT_FALSE(url_allowed(sites, "about:blank#x"));
    EXPECT_FALSE(url_allowed({}, "https://example.com/"));
}

// Credentials, query, fragment and default port go, while another port such as 8443 stays. A data:
// or blob: address keeps just its scheme, since the rest is content. Text that does not parse is
// cut at the first "?" or "#".
TEST(BrowserUrls, StripAndHost) {
    const std::pair<const char*, const char*> stripped[] = {
        {"https://user:pw@Example.com:443/a/b?q=1#frag", "https://example.com/a/b"},
        {"https://example.com:8443/a?q", "https://example.com:8443/a"},
        {"https://example.com", "https://example.com/"},
        {"http://example.com:80/", "http://example.com/"},
        {"data:text/html,<b>secret</b>", "data:"},
        {"blob:https://example.com/uuid", "blob:"},
        {"about:blank#top", "about:blank"},
        {"chrome://settings/passwords?x", "chrome://settings/passwords"},
        {"not a url?token=1", "not a url"},
        {"nothing#here", "nothing"},
    };
    for (const auto& [url, out] : stripped) EXPECT_EQ(strip_url(url), out) << url;

    // The host comes out normalised: lower case, punycode, no port. In "0x7f.1" the hex part is
    // 127 and the last part fills the remaining three bytes, giving 127.0.0.1.
    EXPECT_EQ(host_of("https://WWW.Bücher.example:8443/x"), "www.xn--bcher-kva.example");
    EXPECT_EQ(host_of("http://0x7f.1/"), "127.0.0.1");
    EXPECT_EQ(host_of("about:blank"), "<non web>");
    EXPECT_EQ(host_of("nope"), "<non web>");
}

// Unset optional members are omitted rather than written as null, while the two booleans appear
// even when false. The keys are in alphabetical order because nlohmann's default object sorts
// them.
TEST(CdpCookie, LeavesAbsentMembersOut) {
    CdpCookie host_only{.name = "sid", .value = "v", .url = "https://example.com/", .path = "/", .secure = true};
    EXPECT_EQ(to_json(host_only).dump(),
              R"({"httpOnly":false,"name":"sid","path":"/","secure":true,"url":"https://example.com/","value":"v"})");
    CdpCookie full{.name = "a", .value = "b", .domain = ".example.com", .path = "/p", .http_only = true,
                   .same_site = "Lax", .expires = 1700000000.0};
    EXPECT_EQ(to_json(full).dump(),
              R"({"domain":".example.com","expires":1700000000.0,"httpOnly":true,"name":"a","path":"/p","sameSite":"Lax","secure":false,"value":"b"})");
}

} // namespace
