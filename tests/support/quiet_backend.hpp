/*
 * Answers each overridden browser call at once with a default-constructed result and ignores its
 * arguments. The class keeps no state, so calls don't affect one another: opening or closing a tab
 * changes nothing that a later call returns. The virtual calls it leaves alone, such as label_info
 * and screenshot_jpeg, keep the behaviour Backend gives them.
 */
#pragma once
// A browser backend for tests where every operation succeeds and shows nothing; a test derives
// from it and overrides only what it watches.
#include <string>
#include <string_view>
#include <vector>

#include "browser/backend.hpp"

namespace test_support {

class QuietBackend : public dudove::browser::Backend {
public:
    using Done = dudove::browser::Done;
    // An alias template, so that a deriving test can write its return types as Result<T> without
    // the browser namespace.
    template <class T>
    using Result = dudove::browser::Result<T>;

    std::string_view kind() const override { return "none"; }
    Done ready() override { return {}; }
    Done set_agent_sites(const std::string&, const std::vector<std::string>&,
                         const dudove::browser::CookieLookup&) override {
        return {};
    }
    Done inject(const std::string&, const std::string&, const std::vector<dudove::browser::CdpCookie>&) override {
        return {};
    }
    void forget_agent(const std::string&) override {}
    Done reset_all() override { return {}; }
    Result<dudove::browser::TabInfo> open(const std::string&, const std::string&) override {
        return dudove::browser::TabInfo{};
    }
    // Stays empty even after open succeeded; a test that needs its tab listed overrides this as
    // well.
    Result<std::vector<dudove::browser::TabInfo>> tabs(const std::string&) override {
        return std::vector<dudove::browser::TabInfo>{};
    }
    Done close(const std::string&, const std::string&) override { return {}; }
    Result<std::string> screenshot(const std::string&, const std::string&) override { return std::string(); }
    Result<dudove::browser::PageText> read(const std::string&, const std::string&) override {
        return dudove::browser::PageText{};
    }
    Result<std::string> label_at(const std::string&, const std::string&, const dudove::browser::ActTarget&) override {
        return std::string();
    }
    Done act(const std::string&, const std::string&, const dudove::browser::Action&) override { return {}; }
    Result<std::string> current_url(const std::string&, const std::string&) override { return std::string(); }
};

} // namespace test_support
