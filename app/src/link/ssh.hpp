#pragma once
// The one place the app runs commands on a remote machine: the ssh command line of a registered
// machine, one child in its own process group under a time limit with bounded capture, OpenSSH
// failures told in French, and the table of ssh children still running for the app's exit. The
// small file helpers of the agents modules stand beside it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "link/machines.hpp"

namespace app::link::ssh {

inline constexpr std::size_t MAX_CAPTURE = 262'144;

struct Output {
    std::string stdout_text;
    std::string stderr_text;
    std::optional<std::int32_t> code; // none when a signal ended the child
};

// A shell script, run remotely as "sh -c <script>", or an argument vector.
struct RemoteCmd {
    struct Script {
        std::string text;
    };
    struct Argv {
        std::vector<std::string> words;
    };
    std::variant<Script, Argv> form;

    static RemoteCmd script(std::string text) { return {Script{std::move(text)}}; }
    static RemoteCmd argv(std::vector<std::string> words) { return {Argv{std::move(words)}}; }
};

class Runner {
public:
    virtual ~Runner() = default;
    // Starts the program and waits for it under the limit; any exit status is an Output. io when
    // it cannot start, upstream when it ran past the limit and was killed.
    virtual std::expected<Output, common::Error> run(const std::string& program, const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit) = 0;
};

// The children a run is waiting for, by pid. An entry goes before its child is reaped, and
// kill_all signals under the lock, so a pid that may already belong to another process is never
// signalled.
struct Children {
    std::mutex mu;
    std::map<pid_t, std::string> running;

    // SIGKILLs the group of every child still held; how many were signalled.
    std::size_t kill_all();
    std::size_t size();
};

class RealRunner final : public Runner {
public:
    // Every child it starts is held in `children` until reaped.
    explicit RealRunner(std::shared_ptr<Children> children) : children_(std::move(children)) {}
    std::expected<Output, common::Error> run(const std::string& program, const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit) override;

private:
    std::shared_ptr<Children> children_;
};

std::vector<std::string> common_opts(const machines::Machine& machine);
std::vector<std::string> ssh_args(const machines::Machine& machine, const RemoteCmd& cmd);
RemoteCmd as_root(RemoteCmd cmd, bool login_is_root);
std::string sh_quote(std::string_view word);
std::string failure_message(std::string_view program, std::string_view ssh_host, const Output& output);

std::expected<Output, common::Error> run_remote_raw(Runner& runner, const machines::Machine& machine,
                                                    const RemoteCmd& cmd, std::uint64_t limit_s);

// The sibling temporary ".<name>.tmp-<pid>-<n>" of an atomic write of `target`.
std::filesystem::path unique_tmp(const std::filesystem::path& target);
// Copies `source` to a fresh temporary beside `destination` with `mode`, flushes it and renames
// it into place. invalid for a destination without a folder, io when a step fails.
std::expected<void, common::Error> install_local_file(const std::filesystem::path& source,
                                                      const std::filesystem::path& destination, std::uint32_t mode);
// unreadable when the file cannot be opened or read.
std::expected<std::string, common::Error> sha256_file(const std::filesystem::path& path);

} // namespace app::link::ssh
