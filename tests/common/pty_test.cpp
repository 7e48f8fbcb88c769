#include "common/pty.hpp"

#include <poll.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace common;

TEST(PtyStrip, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\x1b[1;32mword\x1b[0m\r\n", "word\n"},
        {"a\x1b]0;title\x07z", "az"},
        {"a\x1b]0;ti\x1bxtle\x1b\\z", "az"},
        {"a\x1b[12", "a"},
        {"a\x1b]0;never ends", "a"},
        {"\x1b=keep", "keep"},
        {"plain é 漢字\ttab", "plain é 漢字\ttab"},
        {"end\x1b", "end"},
        {"\x1b\xc3\xa9x", "x"},
        {"r\r\rr", "rr"},
    };
    for (const auto& c : cases) EXPECT_EQ(pty::strip_ansi(c.in), c.out) << c.in;
}

// Reads from the master until `needle` shows up or 5 s pass.
std::string read_until(int fd, std::string_view needle) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(PtySpawn, ChildSeesAWideControllingTerminal) {
    common::process::Spec cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", "stty size; tty >/dev/null && echo tty-ok; read line; echo got:$line; printf '%0300d\\n' 7"};
    auto spawned = pty::spawn(cmd);
    ASSERT_TRUE(spawned) << spawned.error();
    int fd = spawned->master.get();
    std::string first = read_until(fd, "tty-ok");
    EXPECT_NE(first.find("50 2000"), std::string::npos) << first;
    ASSERT_EQ(::write(fd, "abc\r", 4), 4);
    std::string rest = read_until(fd, "7\r\n");
    EXPECT_NE(rest.find("got:abc"), std::string::npos) << rest;
    // The 300-character line arrives whole on one line.
    EXPECT_NE(rest.find(std::string(299, '0') + "7\r\n"), std::string::npos);
    EXPECT_EQ(spawned->child.wait(), 0);
}

std::size_t open_fds() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(PtySpawn, StartFailureClosesEverything) {
    common::process::Spec cmd;
    cmd.program = "/nonexistent/program";
    const std::size_t before = open_fds();
    auto spawned = pty::spawn(cmd);
    EXPECT_EQ(open_fds(), before);
    ASSERT_FALSE(spawned);
    EXPECT_TRUE(spawned.error().starts_with("lancement dans le terminal : ")) << spawned.error();
    errno = ENOENT;
    EXPECT_EQ(pty::os_err("grantpt"), "grantpt : No such file or directory");
}

} // namespace
