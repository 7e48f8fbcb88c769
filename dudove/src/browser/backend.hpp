#pragma once
// What the browser manager drives: one browser backend for the whole daemon, shared by every
// caller and called from many threads at once, and the address helpers every backend and the
// agents' tools share.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "browser/cookie.hpp"
#include "common/error.hpp"

namespace dudove::browser {

template <class T>
using Result = std::expected<T, common::Error>;
using Done = std::expected<void, common::Error>;

// A backend's failure: one French text the caller hands on unchanged.
inline common::Error backend_error(std::string text) { return common::Error::upstream(std::move(text)); }

// The refusal of a file upload where the backend cannot send one (the Mac's Chrome).
inline constexpr std::string_view NO_UPLOAD =
    "browser_upload n'est pas encore disponible sur le Chrome du Mac — seulement sur le navigateur du serveur (VPS)";

struct TabInfo {
    std::string id;
    std::string url; // stripped; "about:blank" for a page outside the agent's sites
    std::string title;
    bool loading = false;
    bool operator==(const TabInfo&) const = default;
};

struct PageText {
    std::string url, title, text;
    bool operator==(const PageText&) const = default;
};

namespace target {
struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
};
struct Selector {
    std::string selector;
    bool operator==(const Selector&) const = default;
};
struct Focused {
    bool operator==(const Focused&) const = default;
};
} // namespace target
using ActTarget = std::variant<target::Point, target::Text, target::Selector, target::Focused>;

namespace action {
struct Click {
    double x = 0, y = 0;
};
struct ClickText {
    std::string text;
};
struct Fill {
    std::string selector, text;
};
struct Type {
    std::string text;
};
struct Key {
    std::string key;
};
struct Scroll {
    std::string direction;
};
struct Upload {
    ActTarget target;
    std::vector<std::string> files;
};
} // namespace action
using Action = std::variant<action::Click, action::ClickText, action::Fill, action::Type, action::Key,
                            action::Scroll, action::Upload>;

// What names the element a target designates, and what kind of element it is.
struct TargetFacts {
    std::string label;
    bool secret = false; // a password, one-time code or card field
    bool field = false;  // editable
    bool hint = false;   // its names suggest a secret, or a short numeric input
    bool file = false;   // a file input, or holds one
    bool framed = false; // a frame, object or embed whose content cannot be read
    bool operator==(const TargetFacts&) const = default;
};

// The way back from a backend to the manager. Both may be called from any thread; they hold the
// manager weakly and do nothing once it is gone.
struct Source {
    std::function<std::vector<CdpCookie>(const std::string& site)> cookies;
    std::function<void(const std::string& site)> rejected;
};

// The vault's cookies of a site, or none.
using CookieLookup = std::function<std::optional<std::vector<CdpCookie>>(const std::string& site)>;

// Every implementation takes concurrent calls. The manager calls set_agent_sites, inject,
// forget_agent and reset_all under its state lock: none of them may call the Source on the
// calling thread.
class Backend {
public:
    virtual ~Backend() = default;

    // "none", "mac_bridge" or "headless".
    virtual std::string_view kind() const = 0;
    virtual Done ready() = 0;
    // The agent's complete list of sites from now on (sorted, no duplicates).
    virtual Done set_agent_sites(const std::string& agent, const std::vector<std::string>& sites,
                                 const CookieLookup& lookup) = 0;
    virtual Done inject(const std::string& agent, const std::string& site, const std::vector<CdpCookie>& cookies) = 0;
    virtual void forget_agent(const std::string& agent) = 0;
    virtual Done reset_all() = 0;
    virtual Result<TabInfo> open(const std::string& agent, const std::string& url) = 0;
    virtual Result<std::vector<TabInfo>> tabs(const std::string& agent) = 0;
    virtual Done close(const std::string& agent, const std::string& tab) = 0;
    // PNG bytes of the viewport.
    virtual Result<std::string> screenshot(const std::string& agent, const std::string& tab) = 0;
    virtual Result<std::string> screenshot_jpeg(const std::string& agent, const std::string& tab, std::uint8_t quality);
    virtual Result<PageText> read(const std::string& agent, const std::string& tab) = 0;
    virtual Result<std::string> label_at(const std::string& agent, const std::string& tab, const ActTarget& target) = 0;
    // not_found when nothing visible stands at the target: the action gate then refuses at once.
    virtual Result<TargetFacts> label_info(const std::string& agent, const std::string& tab, const ActTarget& target);
    virtual bool labels_at_point() const { return true; }
    virtual bool reads_fields() const { return true; }
    virtual Result<std::string> approval_shot(const std::string& agent, const std::string& tab,
                                              std::optional<target::Point> point);
    virtual Done act(const std::string& agent, const std::string& tab, const Action& action) = 0;
    virtual bool uploads_files() const { return false; }
    virtual Result<TargetFacts> upload_target(const std::string& agent, const std::string& tab,
                                              const ActTarget& target);
    // The tab's present address, stripped.
    virtual Result<std::string> current_url(const std::string& agent, const std::string& tab) = 0;
    virtual void set_source(Source source);
};

// No browser on this machine: bookkeeping succeeds, every page operation fails with one reason.
class NullBackend final : public Backend {
public:
    NullBackend() = default;
    explicit NullBackend(std::string reason) : reason_(std::move(reason)) {}

    std::string_view kind() const override { return "none"; }
    Done ready() override;
    Done set_agent_sites(const std::string& agent, const std::vector<std::string>& sites,
                         const CookieLookup& lookup) override;
    Done inject(const std::string& agent, const std::string& site, const std::vector<CdpCookie>& cookies) override;
    void forget_agent(const std::string& agent) override;
    Done reset_all() override;
    Result<TabInfo> open(const std::string& agent, const std::string& url) override;
    Result<std::vector<TabInfo>> tabs(const std::string& agent) override;
    Done close(const std::string& agent, const std::string& tab) override;
    Result<std::string> screenshot(const std::string& agent, const std::string& tab) override;
    Result<PageText> read(const std::string& agent, const std::string& tab) override;
    Result<std::string> label_at(const std::string& agent, const std::string& tab, const ActTarget& target) override;
    Done act(const std::string& agent, const std::string& tab, const Action& action) override;
    Result<std::string> current_url(const std::string& agent, const std::string& tab) override;

private:
    common::Error refusal() const;
    std::optional<std::string> reason_;
};

// The site of `sites` (in list order) that admits an http(s) URL: the host itself or a parent.
Result<std::string> check_url(const std::vector<std::string>& sites, std::string_view url);
// check_url succeeds, or the URL is "about:blank".
bool url_allowed(const std::vector<std::string>& sites, std::string_view url);
// The URL without what must not be shown or journaled: query, fragment, user and password.
std::string strip_url(std::string_view url);
// The URL's host as a browser reads it, or "<non web>".
std::string host_of(std::string_view url);

} // namespace dudove::browser
