#pragma once
// One agent's tool calls through the tool-call frame, against a loopback stand-in of the daemon's
// API named by the home's dudove.json.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api_stub.hpp"
#include "common/json.hpp"
#include "mcp/mcp.hpp"
#include "mcp/tools.hpp"
#include "service/service.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace mcp_test {

using Outcome = std::pair<std::string, bool>; // the text, and whether it is an error

inline Outcome ok(std::string text) { return {std::move(text), false}; }
inline Outcome failed(std::string text) { return {std::move(text), true}; }

class ToolFixture : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        auto created = dudove::store::create(home_, {"Ana", "", std::nullopt, std::nullopt});
        ASSERT_TRUE(created);
        id_ = created->id;
        ASSERT_TRUE(dudove::service::write_info(home_, {stub_.port(), "tok", "2.8.117", 1}));
    }
    Outcome run(std::string_view tool, common::json::Json args,
                dudove::mcp::Profile profile = dudove::mcp::Profile::Full) {
        common::json::Json params{{"name", tool}};
        if (!args.is_null()) params["arguments"] = std::move(args);
        common::json::Json result = dudove::mcp::call_tool(home_, id_, profile, params);
        EXPECT_EQ(result.at("content").size(), 1u) << result.dump();
        return {result.at("content").at(0).at("text").get<std::string>(), result.at("isError").get<bool>()};
    }
    // The last request the stand-in read: its method, target and body.
    std::vector<std::string> last_request() const {
        auto seen = stub_.requests();
        if (seen.empty()) return {};
        return {seen.back().method, seen.back().target, seen.back().body};
    }

    test_support::ApiStub stub_;
    std::string id_;
};

} // namespace mcp_test
