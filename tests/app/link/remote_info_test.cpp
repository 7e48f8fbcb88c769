#include "link/remote_info.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"

namespace {

using namespace app::link;

// Plays one scripted outcome of the remote read.
class Scripted final : public ssh::Runner {
public:
    std::expected<ssh::Output, common::Error> answer;
    std::vector<std::string> args;
    std::chrono::milliseconds limit{};
    std::expected<ssh::Output, common::Error> run(const std::string& program, const std::vector<std::string>& a,
                                                std::chrono::milliseconds l) override {
        EXPECT_EQ(program, "ssh");
        args = a;
        limit = l;
        return answer;
    }
};

const machines::Machine MACHINE{"kt", "MACHINE", "kt-vps", std::nullopt, std::nullopt, std::nullopt, 1};
const std::string TOKEN(64, 'a');

TEST(ReadInfo, TheFileIsCheckedKeyByKey) {
    const std::pair<std::string, std::string> cases[] = {
        {"{\"port\":1,\"token\":\"" + TOKEN + "\"}\n \n", ""},
        {"{\"port\":0,\"token\":\"" + TOKEN + "\"}", "dudove.json du VPS : port invalide"},
        {"{\"port\":65536,\"token\":\"" + TOKEN + "\"}", "dudove.json du VPS : port invalide"},
        {"{\"port\":8080.0,\"token\":\"" + TOKEN + "\"}", "dudove.json du VPS : port invalide"},
        {"{\"port\":\"80\",\"token\":\"" + TOKEN + "\"}", "dudove.json du VPS : port invalide"},
        {"{\"port\":80,\"token\":\"" + std::string(64, 'A') + "\"}", "dudove.json du VPS : jeton invalide"},
        {"{\"port\":80,\"token\":\"" + std::string(63, 'a') + "\"}", "dudove.json du VPS : jeton invalide"},
        {"{\"port\":80}", "dudove.json du VPS : jeton invalide"},
        {"{\"port\":80,\"port\":81,\"token\":\"" + TOKEN + "\"}", "dudove.json du VPS illisible"},
        {"x{\"port\":80}", "dudove.json du VPS illisible"},
    };
    for (const auto& [text, error] : cases) {
        Scripted runner;
        runner.answer = ssh::Output{text, "", 0};
        auto info = remote_info::read_info(runner, MACHINE);
        if (error.empty()) {
            ASSERT_TRUE(info) << info.error();
            EXPECT_EQ(info->port, 1);
            EXPECT_EQ(info->version, "");
        } else {
            ASSERT_FALSE(info) << text;
            EXPECT_EQ(info.error().text, error) << text;
            EXPECT_EQ(info.error().why, Unlinked::down) << text;
        }
    }
}

TEST(ReadInfo, ExitStatusesNameTheCause) {
    using common::ErrorKind;
    const std::tuple<std::optional<int>, Unlinked, ErrorKind, std::string> cases[] = {
        {42, Unlinked::not_installed, ErrorKind::not_found, "dudove pas encore installé sur ce VPS (dudove.json du VPS illisible) : "},
        {43, Unlinked::no_sudo, ErrorKind::forbidden, "sudo sans mot de passe indisponible (dudove.json du VPS illisible) : "},
        {255, Unlinked::ssh_unreachable, ErrorKind::upstream, "ssh injoignable : dudove.json du VPS illisible : ssh n'a pas pu joindre kt-vps"},
        {1, Unlinked::info_unreadable, ErrorKind::unreadable, "lecture d'dudove.json impossible (dudove.json du VPS illisible) : "},
        {std::nullopt, Unlinked::info_unreadable, ErrorKind::unreadable, "lecture d'dudove.json impossible (dudove.json du VPS illisible) : "},
    };
    for (const auto& [code, why, kind, starts] : cases) {
        Scripted runner;
        runner.answer = ssh::Output{"", "sudo: a password is required", code};
        auto info = remote_info::read_info(runner, MACHINE);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().why, why) << info.error().text;
        EXPECT_TRUE(info.error().text.starts_with(starts)) << info.error().text;
        // What a peer's caller is handed keeps the reason as its kind and the text as it was.
        const common::Error handed = info.error();
        EXPECT_EQ(handed.kind, kind) << handed.text;
        EXPECT_EQ(handed.text, info.error().text);
    }
    Scripted late;
    late.answer = std::unexpected(common::Error::upstream("ssh : délai dépassé (60 s)"));
    const auto timed_out = remote_info::read_info(late, MACHINE);
    EXPECT_EQ(timed_out.error().why, Unlinked::ssh_unreachable);
    EXPECT_EQ(timed_out.error().text, "ssh injoignable : dudove.json du VPS illisible : ssh : délai dépassé (60 s)");
    EXPECT_EQ(late.limit, std::chrono::seconds(60));
    EXPECT_EQ(late.args.back(), "sh -c " + ssh::sh_quote(std::string(remote_info::READ_INFO_SCRIPT)));
}

TEST(ReadInfo, TheTokenStaysOutOfTheLog) {
    test_support::LogCapture logs;
    Scripted runner;
    runner.answer = ssh::Output{"{\"port\":45000,\"token\":\"" + TOKEN + "\",\"version\":\"2.8.117\",\"pid\":7}", "", 0};
    auto info = remote_info::read_info(runner, MACHINE);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->token, TOKEN);
    EXPECT_EQ(logs.count("dudove.json du VPS lu (jeton gardé en mémoire)"), 1u);
    EXPECT_EQ(logs.count(TOKEN), 0u);
}

} // namespace
