/*
 * Starts desktop programs with their output discarded and turns a path into a form they accept.
 * show_in_folder first asks the file manager through run, which waits for the answer, and falls
 * back to launch, which waits only for a while because an opener may stay alive as the program it
 * opened. Both go through start and ended, so they report ends alike.
 */
#include "base/desktop.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/process.hpp"

namespace app::desktop {

namespace {

namespace fs = std::filesystem;

// Long enough for an opener that hands over to a running program, short enough for the command.
constexpr std::chrono::seconds SETTLE{3};

class SystemPrograms final : public Programs {
public:
    std::expected<Exit, std::string> run(const std::string& program, const std::vector<std::string>& args) override {
        auto child = start(program, args);
        if (!child) return std::unexpected(child.error());
        return ended(*child, child->wait());
    }
    std::expected<Exit, std::string> launch(const std::string& program, const std::vector<std::string>& args) override {
        // A session of its own: what it opened outlives a signal to the app's terminal, and the
        // app itself.
        auto child = start(program, args, true);
        if (!child) return std::unexpected(child.error());
        const auto status = child->wait_for(SETTLE);
        // Still running: it is the program it opened now, reaped once it ends.
        if (!status) return Exit{0};
        return ended(*child, *status);
    }

private:
    static std::expected<common::process::Child, std::string> start(const std::string& program, const std::vector<std::string>& args,
                                                                    bool own_session = false) {
        // The session and outlive settings go together: a program under run stays tied to the app,
        // one under launch does not.
        common::process::Spec invocation{.program = program, .args = args};
        invocation.new_session = own_session;
        invocation.outlive_us = own_session;
        invocation.out = common::process::Stdio::Null;
        invocation.err = common::process::Stdio::Null;
        return common::process::spawn(invocation);
    }
    static Exit ended(const common::process::Child& child, int status) {
        // A signalled end gives an empty Exit, which can never compare equal to a success of 0.
        if (status < 0 || child.signalled()) return Exit{};
        return Exit{status};
    }
};

// Works on the text of the path, without resolving symbolic links: "/a/b/../c" becomes "/a/c". If
// the current folder cannot be determined, the path is only normalized.
fs::path absolute_of(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal();
}

} // namespace

std::string exit_text(Exit exit) { return exit ? fmt::format("Some({})", *exit) : "None"; }

Programs& system_programs() {
    static SystemPrograms programs;
    return programs;
}

std::string file_uri(const fs::path& path) {
    const fs::path absolute = absolute_of(path);
    std::string uri = "file://";
    for (unsigned char c : absolute.native()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                           c == '_' || c == '~' || c == '/';
        if (plain)
            uri += static_cast<char>(c);
        else
            uri += fmt::format("%{:02X}", c);
    }
    return uri;
}

std::expected<Exit, std::string> show_in_folder(Programs& programs, const fs::path& path) {
    auto shown = programs.run("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.FileManager1", "--type=method_call",
                                            "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                                            "array:string:" + file_uri(path), "string:"});
    // --print-reply makes dbus-send wait for the reply, so its exit code tells whether the call
    // was answered. A failed start, a signal and a non-zero code all lead to the fallback.
    if (shown && *shown == Exit{0}) return shown;
    // No file manager answers ShowItems: its folder, opened as any folder is.
    const fs::path absolute = absolute_of(path);
    // "/home/a.txt" opens "/home"; the root has no relative part and is opened itself.
    const fs::path folder = absolute.has_relative_path() && absolute.has_parent_path() ? absolute.parent_path() : absolute;
    return programs.launch("xdg-open", {folder.native()});
}

} // namespace app::desktop
