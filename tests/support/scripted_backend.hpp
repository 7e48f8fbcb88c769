/*
 * Keeps a map of tabs that open, act and approval_shot change and that tabs, read and current_url
 * report, so a test can play a page that moves between two calls. The other answers come straight
 * from public fields the test sets. Many calls first pass through note, which builds the list that
 * calls() copies; actions are also kept whole for acted(). One mutex guards the two records and
 * the backend's own use of the map, but not the test's direct access to the public fields.
 */
#pragma once
// A browser backend played from a script in the test's own process: each tab has an address, a
// label for what an action aims at and a screenshot; every call is recorded in order.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "browser/backend.hpp"

namespace test_support {

namespace b = dudove::browser;

class ScriptedBackend final : public b::Backend {
public:
    struct Tab {
        std::string url;
        std::string title = "Titre";
        std::string text;
    };

    // The script, changed by the test between calls.
    std::map<std::string, Tab> pages;
    // Returned whole by label_info and upload_target, whatever the tab or target; label_at gives
    // only the label.
    b::TargetFacts facts{"Publier", false, false, false, false, false};
    std::optional<common::Error> facts_error; // label_info and upload_target fail with it
    std::string png = "\x89PNG\r\n\x1a\nshot";
    std::string jpeg = "\xFF\xD8\xFFjpeg";
    bool points = true, fields = true, uploads = true;
    // Stays set after use, so each later act moves its tab there too, until the test resets it.
    std::optional<std::string> move_to_after_act; // the page the action leads to
    std::optional<std::string> move_to_during_shot;

    std::vector<std::string> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    std::vector<b::Action> acted() const {
        std::lock_guard lock(mu_);
        return acted_;
    }

    std::string_view kind() const override { return "headless"; }
    b::Done ready() override { return {}; }
    b::Done set_agent_sites(const std::string& agent, const std::vector<std::string>&, const b::CookieLookup&) override {
        note("set_agent_sites " + agent);
        return {};
    }
    b::Done inject(const std::string&, const std::string&, const std::vector<b::CdpCookie>&) override { return {}; }
    void forget_agent(const std::string&) override {}
    b::Done reset_all() override { return {}; }
    b::Result<b::TabInfo> open(const std::string&, const std::string& url) override {
        // note takes mu_ itself and the mutex isn't recursive, so it has to run before the lock
        // below; the other methods that do both keep this order.
        note("open " + url);
        std::lock_guard lock(mu_);
        // The first tab opened on an empty map is "t1", the next "t2". close leaves the map alone,
        // so it doesn't free a number for reuse.
        const std::string id = fmt::format("t{}", pages.size() + 1);
        pages[id] = Tab{url, "Titre", ""};
        return b::TabInfo{id, url, "Titre", false};
    }
    // Locks mu_ itself, so it must not be called with the lock held. Tabs come in the map's string
    // order, not in opening order: "t10" is listed before "t2".
    b::Result<std::vector<b::TabInfo>> tabs_list() {
        std::lock_guard lock(mu_);
        std::vector<b::TabInfo> out;
        for (const auto& [id, t] : pages) out.push_back({id, t.url, t.title, false});
        return out;
    }
    b::Result<std::vector<b::TabInfo>> tabs(const std::string&) override {
        note("tabs");
        return tabs_list();
    }
    b::Done close(const std::string&, const std::string& tab) override {
        note("close " + tab);
        return {};
    }
    b::Result<std::string> screenshot(const std::string&, const std::string& tab) override {
        note("screenshot " + tab);
        return png;
    }
    b::Result<std::string> screenshot_jpeg(const std::string&, const std::string& tab, std::uint8_t quality) override {
        // The quality is written as a number: tab "t1" at 60 gives "screenshot_jpeg t1 60".
        note(fmt::format("screenshot_jpeg {} {}", tab, quality));
        return jpeg;
    }
    b::Result<b::PageText> read(const std::string&, const std::string& tab) override {
        note("read " + tab);
        std::lock_guard lock(mu_);
        // An unknown tab throws std::out_of_range here, whereas current_url returns an error for
        // it.
        const Tab& t = pages.at(tab);
        return b::PageText{t.url, t.title, t.text};
    }
    // Leaves no entry in calls() and succeeds even when facts_error is set.
    b::Result<std::string> label_at(const std::string&, const std::string&, const b::ActTarget&) override {
        return facts.label;
    }
    b::Result<b::TargetFacts> label_info(const std::string&, const std::string& tab, const b::ActTarget&) override {
        note("label_info " + tab);
        if (facts_error) return std::unexpected(*facts_error);
        return facts;
    }
    b::Result<b::TargetFacts> upload_target(const std::string&, const std::string& tab, const b::ActTarget&) override {
        note("upload_target " + tab);
        if (facts_error) return std::unexpected(*facts_error);
        return facts;
    }
    bool labels_at_point() const override { return points; }
    bool reads_fields() const override { return fields; }
    bool uploads_files() const override { return uploads; }
    b::Result<std::string> approval_shot(const std::string&, const std::string& tab,
                                         std::optional<b::target::Point>) override {
        note("approval_shot " + tab);
        std::lock_guard lock(mu_);
        // The address changes before the image is returned, so a current_url made after the shot
        // already sees the new page. An unknown tab gains an entry in the map.
        if (move_to_during_shot) pages[tab].url = *move_to_during_shot;
        return png;
    }
    b::Done act(const std::string&, const std::string& tab, const b::Action& action) override {
        note("act " + tab);
        std::lock_guard lock(mu_);
        // Kept before the tab moves and whatever its target. With move_to_after_act set to B, a
        // tab on A ends with its action in acted() and B as its current_url.
        acted_.push_back(action);
        if (move_to_after_act) pages[tab].url = *move_to_after_act;
        return {};
    }
    // Not noted, so a caller that checks the address between steps doesn't change the sequence a
    // test compares with calls().
    b::Result<std::string> current_url(const std::string&, const std::string& tab) override {
        std::lock_guard lock(mu_);
        auto it = pages.find(tab);
        if (it == pages.end()) return std::unexpected(b::backend_error("onglet inconnu"));
        return it->second.url;
    }

private:
    void note(std::string call) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
    std::vector<b::Action> acted_;
};

} // namespace test_support
