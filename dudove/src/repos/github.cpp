#include "repos/github.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/curl.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "base/outside_text.hpp"

namespace dudove::repos {

namespace log = common::log;
namespace text = common::text;

namespace {

constexpr std::chrono::milliseconds CALL_LIMIT{30'000};
constexpr std::size_t ANSWER_MAX = 8u << 20;

struct Answer {
    std::string bytes;
    bool too_big = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const std::size_t len = size * n;
    if (answer->bytes.size() + len > ANSWER_MAX) {
        answer->too_big = true;
        return 0;
    }
    answer->bytes.append(data, len);
    return len;
}

using common::json::text_at;

const Json& at_or_null(const Json& object, std::string_view key) {
    static const Json NONE = nullptr;
    if (!object.is_object()) return NONE;
    auto it = object.find(std::string(key));
    return it == object.end() ? NONE : *it;
}

// The token, and its secret after GitHub's type prefix, replaced by "***".
std::string masked(std::string_view text, std::string_view token) {
    std::string out = text::replace_all(text, token, "***");
    for (std::string_view prefix : {std::string_view("github_pat_"), std::string_view("ghp_")})
        if (token.starts_with(prefix) && token.size() > prefix.size()) out = text::replace_all(out, token.substr(prefix.size()), "***");
    return out;
}

Failure github_status(long status, const Json& answer, std::uint16_t as) {
    return Failure{fmt::format("GitHub {} : {}", status, api_message(answer)), as};
}

} // namespace

Result<std::pair<long, Json>> github(std::string_view method, std::string_view path, std::string_view token,
                                     const std::optional<Json>& body, const Endpoints& ep) {
    auto unreachable = [](std::string_view why) {
        return std::unexpected(Failure{fmt::format("GitHub injoignable : {}", scrub(why)), 502});
    };
    auto lib = common::curl::api();
    if (!lib) return unreachable(lib.error());
    const common::curl::Api& c = **lib;
    auto handle = common::curl::easy();
    if (!handle) return unreachable(handle.error());
    CURL* curl = handle->get();

    const std::string url = ep.api + std::string(path);
    // The token lives only in this list, wiped before it is freed.
    std::string authorization = fmt::format("Authorization: Bearer {}", token);
    common::curl::Headers headers;
    bool listed = common::curl::append(headers, authorization.c_str()) &&
                  common::curl::append(headers, "Accept: application/vnd.github+json") &&
                  common::curl::append(headers, "X-GitHub-Api-Version: 2022-11-28") &&
                  common::curl::append(headers, "User-Agent: kestrune-dudove");
    std::fill(authorization.begin(), authorization.end(), '\0');
    const std::string payload = body ? common::json::compact(*body) : std::string();
    if (body) listed = listed && common::curl::append(headers, "Content-Type: application/json");
    if (!listed) return unreachable("initialisation");

    Answer answer;
    char error_buffer[CURL_ERROR_SIZE] = {};
    const std::string verb(method);
    c.easy_setopt(curl, CURLOPT_URL, url.c_str());
    c.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
    if (body) {
        c.easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
        c.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    }
    c.easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    common::curl::keep_rules(c, curl, {.protocols = "http,https", .timeout = CALL_LIMIT});
    c.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    c.easy_setopt(curl, CURLOPT_WRITEDATA, &answer);

    const CURLcode code = c.easy_perform(curl);
    if (code != CURLE_OK) {
        if (answer.too_big) return unreachable("réponse trop volumineuse");
        return unreachable(error_buffer[0] ? std::string_view(error_buffer) : std::string_view(c.easy_strerror(code)));
    }
    long status = 0;
    c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // GitHub, or a proxy before it, may echo the token, escaped or not: every text read from here
    // is masked once decoded.
    auto value = common::json::parse(answer.bytes);
    if (value) value = common::json::parse(masked(common::json::compact(*value), token));
    return std::pair<long, Json>{status, value ? std::move(*value) : Json(nullptr)};
}

std::string api_message(const Json& answer) {
    const Json& message = at_or_null(answer, "message");
    if (!message.is_string()) return "réponse illisible";
    std::string out = message.get<std::string>();
    std::vector<std::string> details;
    if (const Json& errors = at_or_null(answer, "errors"); errors.is_array())
        for (const Json& item : errors)
            if (const Json& m = at_or_null(item, "message"); m.is_string()) details.push_back(m.get<std::string>());
    if (!details.empty()) out = fmt::format("{} ({})", out, text::join(details, " ; "));
    return out;
}

Result<Json> push_via_mirror(const fs::path& mirror, const fs::path& clone, std::string_view url,
                             std::string_view agent, const Repo& grant, std::string_view branch,
                             std::string_view token, const Endpoints& ep) {
    if (auto ok = valid_branch(agent, branch, grant.base); !ok) return std::unexpected(Failure{ok.error(), 422});
    if (auto safe = clone_safe(clone); !safe) return std::unexpected(safe.error());
    if (auto head = refresh_mirror(mirror, url, grant, token, ep); !head) return std::unexpected(head.error());
    // The refresh took time: the clone is looked at again right before the mirror reads it.
    if (auto safe = clone_safe(clone); !safe) return std::unexpected(safe.error());

    const std::string ref = fmt::format("refs/heads/{}", branch);
    const std::string base_ref = fmt::format("refs/heads/{}", grant.base);
    if (auto r = git(mirror, std::nullopt, {"fetch", "--quiet", "--no-tags", "--", clone.string(), fmt::format("+{}:{}", ref, ref)}, ep);
        !r)
        return std::unexpected(Failure{
            fmt::format("branche {} introuvable dans ton clone ({}) : crée-la et committe d'abord", branch, r.error()),
            422});
    auto ahead = git(mirror, std::nullopt, {"rev-list", "--count", fmt::format("{}..{}", base_ref, ref), "--"}, ep);
    if (!ahead) return std::unexpected(Failure{ahead.error(), 500});
    if (*ahead == "0")
        return std::unexpected(Failure{
            fmt::format("branche {} sans commit d'avance sur {} : rien à pousser", branch, grant.base), 422});
    // No "+": GitHub refuses what is not a fast-forward.
    if (auto r = git(mirror, std::string(token), {"push", "--quiet", "--", std::string(url), fmt::format("{}:{}", ref, ref)}, ep);
        !r)
        return std::unexpected(Failure{r.error(), 502});
    const std::string last = git(mirror, std::nullopt, {"log", "-1", "--format=%h %s", ref, "--"}, ep).value_or("");
    log::info("dépôt : branche poussée", {{"agent", agent}, {"site", grant.site}, {"branch", branch}, {"ahead", *ahead}});
    return Json{{"branch", branch}, {"ahead", *ahead}, {"last", last}};
}

Result<Json> push(const home::Home& home, std::string_view agent, const Repo& grant, std::string_view branch,
                  const Endpoints& ep) {
    auto tok = token(home);
    if (!tok) return std::unexpected(tok.error());
    std::lock_guard lock(MIRROR_LOCK);
    return push_via_mirror(mirror_dir(home, grant.site), repo_dir(home, agent, grant.site),
                           remote_url(ep, grant.github), agent, grant, branch, *tok, ep);
}

Result<Json> open_pr(const home::Home& home, std::string_view agent, const Repo& grant, std::string_view branch,
                     std::string_view title, std::string_view body, const Endpoints& ep) {
    if (auto ok = valid_branch(agent, branch, grant.base); !ok) return std::unexpected(Failure{ok.error(), 422});
    const std::string cut_title(text::take_scalars(text::trim(title), 200));
    if (cut_title.empty()) return std::unexpected(Failure{"titre requis", 422});
    const std::string cut_body(text::take_scalars(body, 8000));
    auto tok = token(home);
    if (!tok) return std::unexpected(tok.error());

    auto made = github("POST", fmt::format("/repos/{}/pulls", grant.github), *tok,
                       Json{{"title", cut_title}, {"head", branch}, {"base", grant.base}, {"body", cut_body}}, ep);
    if (!made) return std::unexpected(made.error());
    const auto& [status, answer] = *made;
    if (status == 201) {
        log::info("dépôt : PR ouverte", {{"agent", agent}, {"site", grant.site}, {"branch", branch},
                                        {"number", autonomy::non_negative(at_or_null(answer, "number")).value_or(0)}});
        return Json{{"state", "opened"}, {"number", at_or_null(answer, "number")}, {"url", at_or_null(answer, "html_url")}};
    }
    if (status == 422 && api_message(answer).find("already exists") != std::string::npos) {
        const std::string owner = grant.github.substr(0, grant.github.find('/'));
        auto open = github("GET", fmt::format("/repos/{}/pulls?state=open&head={}:{}", grant.github, owner, branch),
                           *tok, std::nullopt, ep);
        if (!open) return std::unexpected(open.error());
        if (const Json& list = open->second; list.is_array() && !list.empty())
            return Json{{"state", "exists"}, {"number", at_or_null(list[0], "number")},
                        {"url", at_or_null(list[0], "html_url")}};
    }
    return std::unexpected(github_status(status, answer, 502));
}

Result<Json> merge_pr(const home::Home& home, std::string_view agent, const Repo& grant, std::uint64_t number,
                      const Endpoints& ep) {
    auto tok = token(home);
    if (!tok) return std::unexpected(tok.error());
    auto read = github("GET", fmt::format("/repos/{}/pulls/{}", grant.github, number), *tok, std::nullopt, ep);
    if (!read) return std::unexpected(read.error());
    const auto& [status, pr] = *read;
    if (status != 200) return std::unexpected(github_status(status, pr, status == 404 ? 404 : 502));

    const Json& head = at_or_null(pr, "head");
    const std::string head_ref = text_at(head, "ref");
    const std::string base_ref = text_at(at_or_null(pr, "base"), "ref");
    const std::string state = text_at(pr, "state");
    const std::string head_repo = text_at(at_or_null(head, "repo"), "full_name");
    if (state != "open")
        return std::unexpected(Failure{fmt::format("PR #{} n'est pas ouverte ({})", number, state), 409});
    // A fork may carry a branch of the same name: the head repository must be this one.
    if (!valid_branch(agent, head_ref, grant.base) || base_ref != grant.base ||
        !text::ascii_iequals(head_repo, grant.github)) {
        log::warn("dépôt : fusion refusée, PR d'une autre branche",
                  {{"agent", agent}, {"site", grant.site}, {"number", number}, {"head", head_ref}, {"base", base_ref},
                   {"head_repo", head_repo}});
        return std::unexpected(Failure{fmt::format("PR #{} : seule une PR de ta branche ({}/…) de ce dépôt vers {} se fusionne",
                                                   number, agent, grant.base),
                                       403});
    }
    if (const Json& mergeable = at_or_null(pr, "mergeable"); mergeable.is_boolean() && !mergeable.get<bool>())
        return std::unexpected(Failure{
            fmt::format("PR #{} en conflit : rebase ta branche sur origin/{} et repousse", number, grant.base), 409});
    const std::string sha = text_at(head, "sha");
    if (text::scalar_count(sha) < 7) return std::unexpected(Failure{"GitHub : tête de PR sans SHA", 502});
    const std::string title(text::take_scalars(text_at(pr, "title"), 200));

    // The head's id makes GitHub refuse the merge when the branch moved since it was read.
    auto merged = github("PUT", fmt::format("/repos/{}/pulls/{}/merge", grant.github, number), *tok,
                         Json{{"merge_method", "squash"}, {"commit_title", fmt::format("{} (#{})", title, number)},
                              {"sha", sha}},
                         ep);
    if (!merged) return std::unexpected(merged.error());
    const auto& [merge_status, answer] = *merged;
    const Json& done = at_or_null(answer, "merged");
    if (merge_status != 200 || !done.is_boolean() || !done.get<bool>())
        return std::unexpected(
            github_status(merge_status, answer, merge_status == 405 || merge_status == 409 ? 409 : 502));

    log::info("dépôt : PR fusionnée",
              {{"agent", agent}, {"site", grant.site}, {"number", number}, {"head", head_ref}, {"sha", sha}});
    {
        std::lock_guard lock(MIRROR_LOCK);
        if (auto r = refresh_mirror(mirror_dir(home, grant.site), remote_url(ep, grant.github), grant, *tok, ep); !r)
            log::warn("dépôt : miroir non rafraîchi après la fusion", {{"site", grant.site}, {"error", r.error().message}});
    }
    return Json{{"state", "merged"},      {"number", number}, {"sha", at_or_null(answer, "sha")},
                {"base", grant.base},     {"title", title},   {"url", at_or_null(pr, "html_url")}};
}

std::string merge_notice(std::string_view display_name, const Repo& grant, const Json& merged) {
    const Json& number = at_or_null(merged, "number");
    return fmt::format("🔀 {} a fusionné PR #{} sur {} ({}) : {}\n{}", display_name,
                       number.is_string() ? number.get<std::string>() : number.dump(), grant.site, grant.base,
                       base::outside_text::quote_body(text_at(merged, "title")), text_at(merged, "url"));
}

} // namespace dudove::repos
