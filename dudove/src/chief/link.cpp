/*
 * Obtains a connection link for a social account from the Post for Me HTTP service, and writes and
 * parses the short request text that names such an account. check turns raw input into a canonical
 * platform and account name, and generate expects values in that form. generate tests the API
 * address, reads the key from the env files, looks for an existing account whose external_id can
 * be reused, then posts the request for the link. The env file's text, the Key and the formatted
 * header are each zeroed through wipe once they have served.
 */
#include "chief/link.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "base/home.hpp"
#include "base/media.hpp"
#include "common/curl.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace dudove::chief::link {

namespace {

namespace log = common::log;

// Exact lower-case spellings, as check compares them and as they are sent to the service; their
// order is that of the refusal message. A new entry needs the array size raised and a branch in
// display, which otherwise answers "?".
constexpr std::array<std::string_view, 7> PLATFORMS{"instagram", "facebook", "tiktok", "tiktok_business",
                                                    "youtube",   "threads",  "pinterest"};
// Counted in bytes, which equals characters here because account_char lets only ASCII through.
constexpr std::size_t ACCOUNT_MAX = 64;
// Shared by besoin and parse_besoin, trailing space included; after a change, texts written with
// the old head no longer parse.
constexpr std::string_view BESOIN_HEAD = "lien de connexion ";
constexpr std::string_view DEFAULT_API = "https://api.postforme.dev";
// The owner's own env file, then the one the social-posting project keeps beside its code.
constexpr std::string_view OWN_ENV = ".kestrune/postforme.env";
constexpr std::string_view PROJECT_ENV = "postforme/.env";
constexpr std::string_view KEY_NAME = "POSTFORME_API_KEY";
constexpr std::chrono::milliseconds CALL_LIMIT{20'000};
// An env file is a few lines; an answer of the service a few hundred bytes.
constexpr std::size_t ENV_FILE_MAX = 1 << 16;
constexpr std::size_t ANSWER_MAX = 1 << 20;

// Given on a 401 or 403 from either call, where waiting would not help; other refusals of the link
// request get HINT_LATER.
constexpr std::string_view HINT_KEY = "remplace POSTFORME_API_KEY sur le Mac par une clé valide, puis redemande";
constexpr std::string_view HINT_LATER = "réessaie plus tard ; sinon génère le lien depuis le tableau de bord Post for Me";

// Uses explicit_bzero because a plain memset just before the bytes are dropped may be optimised
// away. It covers size() bytes, not spare capacity, so a string must not be shortened while its
// tail still holds key bytes.
void wipe(std::string& bytes) {
    if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
    bytes.clear();
}

// ASCII only and independent of the locale, unlike isalnum; an accented letter is refused.
bool account_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Removes every leading @, so "@@bob" gives "bob" and a text of @ alone gives an empty view. The
// result points into the caller's bytes.
std::string_view drop_ats(std::string_view text) {
    while (!text.empty() && text.front() == '@') text.remove_prefix(1);
    return text;
}

// Each end is stripped on its own, without asking for a matching pair: 'abc' and abc' both give
// abc.
std::string_view trim_quotes(std::string_view text) {
    auto quote = [](char c) { return c == '"' || c == '\''; };
    while (!text.empty() && quote(text.front())) text.remove_prefix(1);
    while (!text.empty() && quote(text.back())) text.remove_suffix(1);
    return text;
}

// The env file whole, read into one buffer sized once, so no stray copy of the key is left behind
// by a growing string. Nothing when it cannot be read.
std::optional<std::string> read_env_file(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test below
    // then refuses anything but a regular file.
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > ENV_FILE_MAX)
        return std::nullopt;
    // Sized to the limit rather than to st_size, so a file that grows after fstat cannot force a
    // reallocation; reading stops at 65,536 bytes.
    std::string bytes(ENV_FILE_MAX, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Earlier reads may already have put part of the key in the buffer.
            wipe(bytes);
            return std::nullopt;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    // Shrinking keeps the same allocation, and the tail cut off holds nothing but the zeros it was
    // filled with.
    bytes.resize(filled);
    return bytes;
}

// The last non-empty POSTFORME_API_KEY of the file, as a view into `text`.
std::optional<std::string_view> key_in(std::string_view text) {
    // A later match replaces an earlier one, but an empty assignment leaves the key found before
    // in place.
    std::optional<std::string_view> found;
    for (std::string_view line : common::text::split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = common::text::trim(line);
        // Seven is the length of "export " with its space; trim takes any further blanks.
        if (line.starts_with("export ")) line = common::text::trim(line.substr(7));
        // The "=" must follow the name directly, so POSTFORME_API_KEY_OLD=x is passed over, as is
        // a name followed by a space. substr(0, 1) gives an empty view when the line ends at the
        // name, where indexing would read past the end.
        if (!line.starts_with(KEY_NAME) || line.substr(KEY_NAME.size()).substr(0, 1) != "=") continue;
        std::string_view value = common::text::trim(line.substr(KEY_NAME.size() + 1));
        // Blanks inside the quotes go too: export POSTFORME_API_KEY=" abc " ends as abc. The view
        // points into text, so the caller has to copy it before wiping the file's bytes.
        value = common::text::trim(trim_quotes(value));
        if (!value.empty()) found = value;
    }
    return found;
}

// application/x-www-form-urlencoded.
std::string form_encode(std::string_view text) {
    std::string out;
    // Unsigned bytes keep the values between 0 and 255, so an escape is exactly two hex digits. "a
    // b" becomes a+b and "é" becomes %C3%A9.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

bool holds_white_space(std::string_view text) {
    // next_scalar moves pos on, so the loop has no step of its own. Decoding first lets
    // is_white_space judge whole characters instead of single bytes of them.
    for (std::size_t pos = 0; pos < text.size();)
        if (common::text::is_white_space(common::text::next_scalar(text, pos))) return true;
    return false;
}

bool api_allowed(std::string_view api) {
    return api.starts_with("https://") || api.starts_with("http://127.0.0.1:") || api.starts_with("http://localhost:");
}

// One answer of the service: a status and a body, or no reply at all (status 0) with the kind of
// the transport's failure.
struct Answer {
    long status = 0;
    std::string body;
    bool too_big = false;
    std::string failure;
};

// libcurl calls this for each chunk received; user is the Answer of the running call, set through
// CURLOPT_WRITEDATA.
std::size_t collect_answer(char* data, std::size_t size, std::size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const std::size_t n = size * count;
    // A chunk that would cross the limit is refused whole, while a body of exactly 1,048,576 bytes
    // is kept. Returning 0 for a non-empty chunk makes libcurl abort the transfer, and too_big
    // then tells answer_json to ignore the partial body.
    if (answer->body.size() + n > ANSWER_MAX) {
        answer->too_big = true;
        return 0;
    }
    answer->body.append(data, n);
    return n;
}

// The one client of both calls: its headers hold the key, wiped when the client goes.
class Client {
public:
    // A header that cannot be added raises nothing here: the && chain stops, ok_ becomes false,
    // and later calls answer with status 0 and "initialisation".
    explicit Client(const Key& key) {
        std::string authorization = fmt::format("Authorization: Bearer {}", key.view());
        ok_ = common::curl::append(headers_, authorization.c_str()) &&
              common::curl::append(headers_, "Accept: application/json") &&
              common::curl::append(headers_, "Content-Type: application/json") &&
              common::curl::append(headers_, "User-Agent: kestrune-dudove");
        // The formatted line is one more copy of the key, no longer needed once the list is built.
        wipe(authorization);
    }

    // Runs one blocking request, a GET when post_body is null and a POST otherwise. An HTTP
    // refusal is not a failure at this level: callers judge the status themselves.
    Answer call(const std::string& url, const std::string* post_body) const {
        Answer answer;
        auto lib = common::curl::api();
        auto handle = ok_ && lib ? common::curl::easy() : std::unexpected(std::string("init"));
        if (!lib || !handle) {
            answer.failure = "initialisation";
            return answer;
        }
        const common::curl::Api& c = **lib;
        CURL* curl = handle->get();
        c.easy_setopt(curl, CURLOPT_URL, url.c_str());
        if (post_body) {
            c.easy_setopt(curl, CURLOPT_POST, 1L);
            // libcurl keeps this pointer without copying the bytes, so the body must stay alive
            // and unchanged until easy_perform returns.
            c.easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->c_str());
            c.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
        } else {
            c.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        }
        c.easy_setopt(curl, CURLOPT_HTTPHEADER, headers_.get());
        common::curl::keep_rules(c, curl, {.protocols = "http,https", .timeout = CALL_LIMIT});
        c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_answer);
        c.easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        const CURLcode code = c.easy_perform(curl);
        c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
        // A transfer can fail after its status has arrived, for instance when collect_answer stops
        // an oversized 200. That status is kept and the body left to answer_json; status 0 is for
        // calls that got no HTTP reply.
        if (code != CURLE_OK && answer.status <= 0) {
            answer.status = 0;
            answer.failure = common::curl::transport_failure(code);
        }
        return answer;
    }

private:
    common::curl::Headers headers_;
    bool ok_ = false;
};

// An answer that did not parse, or was cut for its size, reads as nothing.
std::optional<common::json::Json> answer_json(const Answer& answer) {
    if (answer.too_big) return std::nullopt;
    auto parsed = common::json::parse(answer.body);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// The existing account's id, when the lookup found the account and it has one; a failure only
// when the service refused the key.
std::expected<std::optional<std::string>, Failure> look_up(const Client& client, const Conf& conf,
                                                           std::string_view platform, std::string_view account) {
    // Encoding keeps characters such as & or = in a value from being read as further query
    // parameters.
    const std::string url = fmt::format("{}/v1/social-accounts?platform={}&username={}&limit=20", conf.api,
                                        form_encode(platform), form_encode(account));
    const Answer answer = client.call(url, nullptr);
    // A refused key ends the whole attempt, since the link request would carry the same one.
    if (answer.status == 401 || answer.status == 403) {
        log::warn("chief: lien_connexion, clé Post for Me refusée", {{"code", answer.status}});
        return std::unexpected(fail(fmt::format("clé Post for Me refusée (HTTP {})", answer.status), std::string(HINT_KEY)));
    }
    // Other failures are not fatal. Returning nullopt here makes a successful result that holds no
    // id, and generate goes on to ask for a link without external_id.
    if (answer.status == 0 || answer.status >= 400) {
        log::warn("chief: lien_connexion, liste des comptes illisible, lien sans external_id", {{"code", answer.status}});
        return std::nullopt;
    }
    bool known = false;
    std::optional<std::string> external_id;
    const auto body = answer_json(answer);
    const common::json::Json* data = nullptr;
    if (body && body->is_object())
        if (auto it = body->find("data"); it != body->end() && it->is_array()) data = &*it;
    if (data) {
        // Names are compared again on this side, ignoring ASCII case and leading @, so "@Ma.Page"
        // matches "ma.page". Elements of another shape are skipped.
        for (const auto& element : *data) {
            if (!element.is_object()) continue;
            auto name = element.find("username");
            if (name == element.end() || !name->is_string()) continue;
            if (!common::text::ascii_iequals(drop_ats(name->get_ref<const std::string&>()), account)) continue;
            // The search ends at the first matching name even if it has no usable external_id; the
            // log then shows the account as known while the result stays empty.
            known = true;
            if (auto id = element.find("external_id"); id != element.end() && id->is_string() &&
                                                       !id->get_ref<const std::string&>().empty())
                external_id = id->get<std::string>();
            break;
        }
    }
    log::info("chief: lien_connexion, compte cherché chez Post for Me",
              {{"platform", platform}, {"known", known}, {"external_id", external_id.has_value()}});
    return external_id;
}

} // namespace

Conf Conf::from_env() {
    Conf conf;
    const char* api = std::getenv("KESTRUNE_POSTFORME_API");
    if (api && !common::text::trim(api).empty())
        conf.api = api;
    else
        conf.api = DEFAULT_API;
    while (!conf.api.empty() && conf.api.back() == '/') conf.api.pop_back();

    const char* env = std::getenv("KESTRUNE_POSTFORME_ENV");
    if (env && !common::text::trim(env).empty()) {
        // An explicit file replaces the two default files instead of coming before them.
        conf.env_files.emplace_back(env);
    } else if (auto home = home::user_home()) {
        // Order matters, as read_key stops at the first file with a key. Without a home directory
        // the list stays empty and read_key reports the key as not found.
        conf.env_files.push_back(*home / OWN_ENV);
        conf.env_files.push_back(*home / PROJECT_ENV);
    }
    return conf;
}

Failure fail(std::string what, std::string hint) { return Failure{std::move(what), std::move(hint)}; }

std::expected<std::pair<std::string, std::string>, common::Error> check(std::string_view platform,
                                                                         std::string_view account) {
    // The normalised form is what gets compared and returned: " TikTok " gives tiktok.
    const std::string id = common::text::ascii_lower(common::text::trim(platform));
    if (std::find(PLATFORMS.begin(), PLATFORMS.end(), id) == PLATFORMS.end()) {
        std::string all;
        for (std::string_view p : PLATFORMS) all += (all.empty() ? "" : ", ") + std::string(p);
        return std::unexpected(common::Error::invalid(fmt::format("plateforme : {}", all)));
    }
    // White space goes first, then the @ signs: " @Ma.Page " gives Ma.Page with its case kept. A
    // blank left behind the @, as in "@ bob", fails account_char.
    const std::string_view name = drop_ats(common::text::trim(account));
    if (name.empty() || name.size() > ACCOUNT_MAX || !std::all_of(name.begin(), name.end(), account_char))
        return std::unexpected(common::Error::invalid(
            fmt::format("compte : nom du compte (lettres, chiffres, . _ -), {} caractères au plus", ACCOUNT_MAX)));
    return std::pair{id, std::string(name)};
}

// Expects values returned by check; with others the text may not parse back.
std::string besoin(std::string_view platform, std::string_view account) {
    return fmt::format("{}{} @{}", BESOIN_HEAD, platform, account);
}

std::optional<std::pair<std::string, std::string>> parse_besoin(std::string_view text) {
    if (!text.starts_with(BESOIN_HEAD)) return std::nullopt;
    const std::string_view rest = text.substr(BESOIN_HEAD.size());
    // The first " @" splits the text: in "tiktok @bob" at is 6, the platform is tiktok and the
    // account, two characters further, is bob.
    const std::size_t at = rest.find(" @");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view platform = rest.substr(0, at);
    const std::string_view account = rest.substr(at + 2);
    auto checked = check(platform, account);
    // check normalises, so comparing its result with the input lets through only text already in
    // canonical form: "TikTok @bob" and "tiktok @@bob" are both refused.
    if (!checked || checked->first != platform || checked->second != account) return std::nullopt;
    return std::move(*checked);
}

// Matches the lower-case identifiers that check returns, so "Instagram" itself gives "?". The
// views point at string literals and stay valid for the whole run.
std::string_view display(std::string_view platform) {
    if (platform == "instagram") return "Instagram";
    if (platform == "facebook") return "Facebook";
    if (platform == "tiktok") return "TikTok";
    if (platform == "tiktok_business") return "TikTok Business";
    if (platform == "youtube") return "YouTube";
    if (platform == "threads") return "Threads";
    if (platform == "pinterest") return "Pinterest";
    return "?";
}

Key::Key(std::string_view bytes) : bytes_(bytes) {}
Key::~Key() { wipe(bytes_); }
// Copied, then the source wiped: a moved short string would leave its bytes in the source.
Key::Key(Key&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_); }

std::expected<Key, Failure> read_key(const Conf& conf) {
    // A file that cannot be read, or has no usable key, just leads on to the next.
    for (const auto& file : conf.env_files) {
        auto text = read_env_file(file);
        if (!text) continue;
        std::optional<Key> key;
        // found points into *text, so the Key takes its own copy before that buffer is wiped.
        if (auto found = key_in(*text)) key.emplace(*found);
        wipe(*text);
        if (key) {
            log::info("chief: lien_connexion, clé Post for Me trouvée", {{"file", file.string()}});
            return std::move(*key);
        }
    }
    log::warn("chief: lien_connexion, clé Post for Me introuvable sur le Mac", {{"files", conf.env_files.size()}});
    return std::unexpected(fail("clé Post for Me introuvable sur le Mac",
                                fmt::format("ajoute {}=… dans ~/{} (ou dans {}), puis redemande", KEY_NAME, OWN_ENV,
                                            PROJECT_ENV)));
}

std::expected<std::string, Failure> generate(const Conf& conf, std::string_view platform, std::string_view account) {
    // Tested first, so that the key is not even read when the address is refused.
    if (!api_allowed(conf.api)) {
        log::warn("chief: lien_connexion, adresse d'API refusée (https seulement)");
        return std::unexpected(fail("adresse de l'API Post for Me refusée (https seulement)",
                                    "corrige KESTRUNE_POSTFORME_API sur le Mac, ou retire-la"));
    }
    auto key = read_key(conf);
    if (!key) return std::unexpected(key.error());
    const Client client(*key);

    auto existing = look_up(client, conf, platform, account);
    if (!existing) return std::unexpected(existing.error());

    common::json::Ordered request = common::json::Ordered::object();
    // The inner optional is empty when no account or no id was found; the field is then left out
    // rather than sent empty.
    if (*existing) request["external_id"] = **existing;
    request["permissions"] = common::json::Ordered::array({"posts", "feeds"});
    request["platform"] = platform;
    if (platform == "instagram")
        request["platform_data"] = common::json::Ordered{{"instagram", {{"connection_type", "instagram"}}}};
    const std::string body = common::json::compact(request);

    const Answer answer = client.call(fmt::format("{}/v1/social-accounts/auth-url", conf.api), &body);
    // Has to precede the other tests: 0 is below 400, so a missing reply would otherwise be
    // reported as an unreadable one.
    if (answer.status == 0) {
        log::warn("chief: lien_connexion, Post for Me injoignable", {{"platform", platform}, {"kind", answer.failure}});
        return std::unexpected(fail("Post for Me injoignable depuis le Mac", "vérifie la connexion du Mac, puis redemande"));
    }
    // look_up may have passed and this call still get a 401 or 403, so a refused key is recognised
    // here again.
    if (answer.status >= 400) {
        log::warn("chief: lien_connexion, Post for Me refuse", {{"platform", platform}, {"code", answer.status}});
        const bool key_refused = answer.status == 401 || answer.status == 403;
        return std::unexpected(fail(fmt::format("Post for Me a refusé la demande de lien (HTTP {})", answer.status),
                                    std::string(key_refused ? HINT_KEY : HINT_LATER)));
    }
    log::info("chief: lien_connexion, réponse de Post for Me", {{"platform", platform}, {"code", answer.status}});
    const auto reply = answer_json(answer);
    if (!reply)
        return std::unexpected(
            fail("réponse de Post for Me illisible", "réessaie plus tard ; sinon regarde l'état de Post for Me"));
    if (reply->is_object())
        if (auto url = reply->find("url"); url != reply->end() && url->is_string()) {
            const std::string_view link = common::text::trim(url->get_ref<const std::string&>());
            const bool scheme = link.starts_with("https://") || link.starts_with("http://");
            if (scheme && !holds_white_space(link))
                return std::string(link);
        }
    log::warn("chief: lien_connexion, réponse sans URL", {{"platform", platform}});
    return std::unexpected(fail("Post for Me n'a pas rendu de lien", std::string(HINT_LATER)));
}

} // namespace dudove::chief::link
