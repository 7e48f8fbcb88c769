/*
 * Checks how a connection link is obtained from Post for Me, from cleaning the request to reading
 * the answer. check cleans a platform and account, and besoin and parse_besoin carry them through
 * one line of text. read_key finds the key in the environment files that Conf lists. generate
 * refuses a bad address first, then reads the key, looks the account up with a GET and asks for
 * the link with a POST. Those tests run against a fake local server that records its requests, so
 * they can also check what was not sent.
 */
#include "chief/link.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "loopback.hpp"
#include "postforme.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace link = dudove::chief::link;

const std::string PLATFORM_ERR = "plateforme : instagram, facebook, tiktok, tiktok_business, youtube, threads, pinterest";
const std::string ACCOUNT_ERR = "compte : nom du compte (lettres, chiffres, . _ -), 64 caractères au plus";

TEST(LinkCheck, CleansPlatformAndAccountThenRoundTrips) {
    auto checked = link::check("  INSTAGRAM ", " @@Bob.K");
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->first, "instagram");
    EXPECT_EQ(checked->second, "Bob.K");
    const std::string text = link::besoin(checked->first, checked->second);
    EXPECT_EQ(text, "lien de connexion instagram @Bob.K");
    // Parsing gives back the cleaned pair, so the line of text alone is enough to carry the
    // request.
    EXPECT_EQ(link::parse_besoin(text), checked);
}

TEST(LinkCheck, Refusals) {
    struct Case {
        std::string platform, account, error;
    };
    // Only outer spaces are removed, so "tik tok" stays unknown. "@@@" is empty once its signs are
    // gone, 65 characters is one too many, and accented letters are outside the permitted set.
    const std::vector<Case> cases = {
        {"myspace", "bob", PLATFORM_ERR},
        {"tik tok", "bob", PLATFORM_ERR},
        {"", "bob", PLATFORM_ERR},
        {"youtube", "@@@", ACCOUNT_ERR},
        {"youtube", std::string(65, 'a'), ACCOUNT_ERR},
        {"youtube", "bob k", ACCOUNT_ERR},
        {"youtube", "héloïse", ACCOUNT_ERR},
    };
    for (const auto& c : cases) {
        auto checked = link::check(c.platform, c.account);
        ASSERT_FALSE(checked) << c.platform << " " << c.account;
        EXPECT_EQ(checked.error(), common::Error::invalid(c.error)) << c.platform << " " << c.account;
    }
    auto longest = link::check("tiktok_business", std::string(64, 'a'));
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->second.size(), 64u);
}

// Parsing cleans nothing. Capitals, a doubled sign or a final space, which check would accept and
// repair, are refused here, so only text in the exact written form is taken.
TEST(LinkCheck, ParsesOnlyWhatBesoinWrites) {
    for (std::string_view text : {"lien de connexion INSTAGRAM @bob", "lien de connexion instagram @@bob",
                                  "lien de connexion myspace @bob", "lien de connexion instagram bob",
                                  "Lien de connexion instagram @bob", "lien de connexion instagram @bob "})
        EXPECT_FALSE(link::parse_besoin(text)) << text;
    // tiktok is the start of another platform's name; the longer one must be read whole.
    EXPECT_EQ(link::parse_besoin("lien de connexion tiktok_business @a-b_c.d"),
              (std::pair<std::string, std::string>{"tiktok_business", "a-b_c.d"}));
}

TEST(LinkCheck, DisplayNames) {
    EXPECT_EQ(link::display("instagram"), "Instagram");
    EXPECT_EQ(link::display("tiktok"), "TikTok");
    EXPECT_EQ(link::display("tiktok_business"), "TikTok Business");
    EXPECT_EQ(link::display("youtube"), "YouTube");
    // The lookup is exact, and an unknown name gives a question mark instead of an error.
    EXPECT_EQ(link::display("Instagram"), "?");
}


// The fake server expects this key and the environment file holds it. The tests also search the
// logs for it.
constexpr std::string_view KEY = "pfm_live_s3cr3t-KEY";
// Advice when the service answers 401 or 403. Other refusals, and answers without a link, get the
// one below.
const std::string HINT_KEY = "remplace POSTFORME_API_KEY sur le Mac par une clé valide, puis redemande";
const std::string HINT_LATER = "réessaie plus tard ; sinon génère le lien depuis le tableau de bord Post for Me";

class LinkKey : public test_support::TempDirFixture {};

TEST_F(LinkKey, LaterLineWinsAndQuotesGo) {
    // Four of these lines could set the key. The one with a space before the equals sign is
    // ignored, the third replaces "first", and the last is empty and does not replace anything.
    // The kept value loses its outer spaces and both layers of quotes, giving second.
    spit(dir_ / "a.env", "# clé\nPOSTFORME_API_KEY=first\r\n  export   POSTFORME_API_KEY = \"no\"\n"
                         "export POSTFORME_API_KEY= \"'second'\" \nPOSTFORME_API_KEY=\"\"\n");
    test_support::LogCapture logs;
    // A file that does not exist is passed over, and the search goes on to the next.
    auto key = link::read_key({.api = "https://x", .env_files = {dir_ / "absent.env", dir_ / "a.env"}});
    ASSERT_TRUE(key) << key.error().what;
    EXPECT_EQ(key->view(), "second");
    EXPECT_EQ(logs.count("chief: lien_connexion, clé Post for Me trouvée file=\"" + (dir_ / "a.env").string()), 1u);
}

TEST_F(LinkKey, SpaceBeforeEqualsYieldsNothing) {
    // Neither line counts: one has a space before the equals sign, the other a longer name. The
    // search then moves on to b.env.
    spit(dir_ / "a.env", "POSTFORME_API_KEY =k\nPOSTFORME_API_KEYS=k\n");
    spit(dir_ / "b.env", "POSTFORME_API_KEY=from-b\n");
    auto key = link::read_key({.api = "https://x", .env_files = {dir_ / "a.env", dir_ / "b.env"}});
    ASSERT_TRUE(key);
    EXPECT_EQ(key->view(), "from-b");

    test_support::LogCapture logs;
    auto none = link::read_key({.api = "https://x", .env_files = {dir_ / "a.env", dir_ / "absent"}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), link::fail("clé Post for Me introuvable sur le Mac",
                                       "ajoute POSTFORME_API_KEY=… dans ~/.kestrune/postforme.env (ou dans "
                                       "postforme/.env), puis redemande"));
    // The count is of the files tried, including the absent one.
    EXPECT_EQ(logs.count("clé Post for Me introuvable sur le Mac files=2"), 1u);
}

// Sets the environment for one test and puts it back.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        // The old value is copied before the change, because the pointer from getenv may not
        // survive setenv.
        if (const char* old = ::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // A variable that was not set before is removed again, not left empty.
    ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST_F(LinkKey, ConfFromEnvironment) {
    {
        // These two live in an inner scope so that they are undone before the second half sets the
        // same names. Every slash at the end of the address goes, not just one, since paths
        // starting with a slash are added to it.
        EnvVar api("KESTRUNE_POSTFORME_API", "https://pfm.example///");
        EnvVar env("KESTRUNE_POSTFORME_ENV", "/x/keys.env");
        const auto conf = link::Conf::from_env();
        EXPECT_EQ(conf.api, "https://pfm.example");
        EXPECT_EQ(conf.env_files, std::vector<fs::path>{"/x/keys.env"});
    }
    // A blank address counts as unset and gives the built-in https one. With no file named either,
    // the two default paths are taken under HOME, in this order.
    EnvVar api("KESTRUNE_POSTFORME_API", "  ");
    EnvVar env("KESTRUNE_POSTFORME_ENV", nullptr);
    EnvVar home("HOME", dir_.c_str());
    const auto conf = link::Conf::from_env();
    EXPECT_TRUE(conf.api.starts_with("https://")) << conf.api;
    EXPECT_FALSE(conf.api.ends_with("/"));
    EXPECT_EQ(conf.env_files, (std::vector<fs::path>{dir_ / ".kestrune/postforme.env", dir_ / "postforme/.env"}));
}

class LinkGenerate : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        // Without this, a failed base set-up would go on to write into a folder that may not
        // exist.
        if (HasFatalFailure()) return;
        spit(dir_ / "postforme.env", "POSTFORME_API_KEY=" + std::string(KEY) + "\n");
        auto server = fakes::FakePostForMe::start(std::string(KEY));
        ASSERT_TRUE(server) << server.error();
        pfm_ = std::move(*server);
        // The address is known only once the server has started, so the configuration is completed
        // last.
        conf_ = {.api = pfm_->base(), .env_files = {dir_ / "postforme.env"}};
    }

    // Keeps only the link requests, so a test can count them apart from the lookups. The server's
    // record covers the whole test, so the counts add up across calls.
    std::vector<test_support::HttpRequest> posts() const {
        std::vector<test_support::HttpRequest> out;
        for (auto& r : pfm_->requests())
            if (r.method == "POST") out.push_back(r);
        return out;
    }

    std::unique_ptr<fakes::FakePostForMe> pfm_;
    link::Conf conf_;
};

TEST_F(LinkGenerate, KnownAccountWithoutIdLinksWithoutExternalId) {
    // The listed name has a sign and other capitals, yet it must match "Bob.K". Its id is empty,
    // so the account is known but there is nothing to send as external_id.
    pfm_->add_account({"instagram", "@bob.k", ""});
    test_support::LogCapture logs;
    auto url = link::generate(conf_, "instagram", "Bob.K");
    ASSERT_TRUE(url) << url.error().what;
    EXPECT_TRUE(url->starts_with("https://connect.postforme.test/instagram/")) << *url;

    const auto reqs = pfm_->requests();
    // Exactly one lookup, then one link request, both carrying the key.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/v1/social-accounts?platform=instagram&username=Bob.K&limit=20");
    for (const auto& r : reqs) EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(KEY));
    EXPECT_EQ(reqs[1].target, "/v1/social-accounts/auth-url");
    // Instagram alone among the bodies checked here adds platform_data with its connection type;
    // the youtube one below has none.
    EXPECT_EQ(reqs[1].body, R"({"permissions":["posts","feeds"],"platform":"instagram",)"
                            R"("platform_data":{"instagram":{"connection_type":"instagram"}}})");
    EXPECT_EQ(logs.count("compte cherché chez Post for Me platform=\"instagram\" known=true external_id=false"), 1u);
    // The key must not appear anywhere in what was logged.
    EXPECT_EQ(logs.text().find(KEY), std::string::npos);
}

TEST_F(LinkGenerate, ExistingAccountIdGoesFirst) {
    pfm_->add_account({"youtube", "chaine", "UC123"});
    auto url = link::generate(conf_, "youtube", "chaine");
    ASSERT_TRUE(url) << url.error().what;
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(posts()[0].body, R"({"external_id":"UC123","permissions":["posts","feeds"],"platform":"youtube"})");
}

TEST_F(LinkGenerate, LookupFailures) {
    // A lookup the service cannot answer still asks for a link, without an account id.
    pfm_->force("GET", "/v1/social-accounts", 500, "{}");
    // This account has an id, so its absence from the POST shows that the failed lookup was really
    // ignored and not simply empty.
    pfm_->add_account({"tiktok", "bob", "T1"});
    auto url = link::generate(conf_, "tiktok", "bob");
    ASSERT_TRUE(url) << url.error().what;
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_FALSE(posts()[0].json.contains("external_id"));

    // A refused key ends it there.
    pfm_->force("GET", "/v1/social-accounts", 403, "{}");
    auto refused = link::generate(conf_, "tiktok", "bob");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), link::fail("clé Post for Me refusée (HTTP 403)", HINT_KEY));
    EXPECT_EQ(posts().size(), 1u);
}

TEST_F(LinkGenerate, LinkAnswers) {
    struct Case {
        int status;
        std::string body;
        std::expected<std::string, link::Failure> want;
    };
    // A link may be http or https and loses its outer spaces, but a space inside, another scheme
    // or another member name counts as no link. A body that is not JSON has its own message. For a
    // refusal the status picks the advice: 401 points to the key, 503 says to try later.
    const std::vector<Case> cases = {
        {200, R"({"url":"  https://pfm.test/c?x=1 \n"})", "https://pfm.test/c?x=1"},
        {201, R"({"url":"http://pfm.test/c"})", "http://pfm.test/c"},
        {200, R"({"url":"https://pfm.test/c d"})",
         std::unexpected(link::fail("Post for Me n'a pas rendu de lien", HINT_LATER))},
        {200, R"({"url":"ftp://pfm.test/c"})", std::unexpected(link::fail("Post for Me n'a pas rendu de lien", HINT_LATER))},
        {200, R"({"link":"https://pfm.test/c"})",
         std::unexpected(link::fail("Post for Me n'a pas rendu de lien", HINT_LATER))},
        {200, "<html>", std::unexpected(link::fail("réponse de Post for Me illisible",
                                                   "réessaie plus tard ; sinon regarde l'état de Post for Me"))},
        {401, "{}", std::unexpected(link::fail("Post for Me a refusé la demande de lien (HTTP 401)", HINT_KEY))},
        {503, "{}", std::unexpected(link::fail("Post for Me a refusé la demande de lien (HTTP 503)", HINT_LATER))},
    };
    for (const auto& c : cases) {
        pfm_->force("POST", "/v1/social-accounts/auth-url", c.status, c.body);
        EXPECT_EQ(link::generate(conf_, "facebook", "page"), c.want) << c.body;
    }
}

TEST_F(LinkGenerate, RedirectsAreNotFollowed) {
    // The key would travel to wherever a redirect points.
    auto elsewhere = fakes::FakePostForMe::start("autre");
    ASSERT_TRUE(elsewhere);
    const std::string location = "Location: " + (*elsewhere)->base() + "/v1/social-accounts/auth-url\r\n";
    // 307 and 308 tell a client to repeat the same method and body at the new address, so a client
    // that followed them would resend the POST in full.
    pfm_->force("GET", "/v1/social-accounts", 307, "{}", location);
    pfm_->force("POST", "/v1/social-accounts/auth-url", 308, "{}", location);
    auto url = link::generate(conf_, "instagram", "bob");
    ASSERT_FALSE(url);
    // The redirect's own body is read instead. It holds no url, hence the answer that no link was
    // given.
    EXPECT_EQ(url.error().what, "Post for Me n'a pas rendu de lien");
    EXPECT_TRUE((*elsewhere)->requests().empty());
}

TEST_F(LinkGenerate, WrongKeyIsRefusedByTheService) {
    // The server still expects the first key, so this 401 is its own answer to the lookup, not a
    // forced one.
    spit(dir_ / "postforme.env", "POSTFORME_API_KEY=stale\n");
    auto url = link::generate(conf_, "threads", "bob");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), link::fail("clé Post for Me refusée (HTTP 401)", HINT_KEY));
}

TEST_F(LinkGenerate, AddressesOtherThanHttpsOrLoopbackPortSendNothing) {
    test_support::LogCapture logs;
    // Plain http needs both a loopback address and a port. These miss one or the other, or use
    // another scheme, and the name localhost without a port is refused too.
    for (std::string api : {"http://localhost", "http://example.com:80", "ftp://127.0.0.1:21", "http://127.0.0.1"}) {
        auto url = link::generate({.api = api, .env_files = conf_.env_files}, "instagram", "bob");
        ASSERT_FALSE(url) << api;
        EXPECT_EQ(url.error(), link::fail("adresse de l'API Post for Me refusée (https seulement)",
                                          "corrige KESTRUNE_POSTFORME_API sur le Mac, ou retire-la"));
    }
    // The address is judged before any file is read, so a key that is there and valid is never
    // loaded.
    EXPECT_EQ(logs.count("clé Post for Me trouvée"), 0u);
    EXPECT_TRUE(pfm_->requests().empty());
}

TEST_F(LinkGenerate, NoServiceBehindThePort) {
    // held stays alive to the end of the test, so no other program can take the port and answer on
    // it.
    auto held = test_support::bind_loopback(false);
    ASSERT_TRUE(held) << held.error();
    test_support::LogCapture logs;
    auto url = link::generate({.api = "http://127.0.0.1:" + std::to_string(held->port), .env_files = conf_.env_files},
                              "pinterest", "bob");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), link::fail("Post for Me injoignable depuis le Mac", "vérifie la connexion du Mac, puis redemande"));
    // The code is 0 because no HTTP answer came. The failed lookup is only logged and the link is
    // still tried; it is that second failure which gives the error above.
    EXPECT_EQ(logs.count("liste des comptes illisible, lien sans external_id code=0"), 1u);
}

} // namespace
