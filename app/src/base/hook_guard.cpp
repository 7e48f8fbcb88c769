/*
 * Rewrites the commands of a folder's settings so that the files they name are checked right
 * before they run, and carries out that check as the guard subcommand. On the writing side,
 * guarded_settings and guarded_servers walk the JSON and pass each command to a Guarding, which
 * puts the guard and its path and digest pairs in front; guarded_own_file sends a Markdown
 * header's hooks the same way. On the checking side, main reads those words back, calls check_in
 * and check, then becomes the program if one was given. The two sides share a word order and the
 * digest words "absent" and "unread", so a change to one needs the same change in the other.
 */
#include "base/hook_guard.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "base/log.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/text.hpp"

namespace app::hook_guard {

namespace {

using Json = nlohmann::json;

constexpr std::string_view TARGET = "kestrune::hook_guard";
constexpr std::string_view USAGE = "usage: kestrune-mcp guard 1|2 [--in FOLDER] [FILE EXPECTED]... [-- PROGRAM [ARGS...]]";

std::mutex& program_lock() {
    static std::mutex mu;
    return mu;
}
// Read or written only with program_lock held; program() copies the value out before it lets go of
// the lock.
std::optional<fs::path>& chosen() {
    static std::optional<fs::path> path;
    return path;
}

// nlohmann::json refuses to dump a string that is not valid UTF-8, and these texts end up in JSON,
// so other bytes of a path are replaced here.
std::string text_of(const fs::path& p) { return common::text::utf8_lossy(p.native()); }

// The prefix keeps a digest apart from the words "absent" and "unread", which travel in the same
// field.
std::string digest_of(std::string_view bytes) { return "sha256:" + common::crypto::hex(common::crypto::sha256(bytes)); }

// Why `file` is not what was trusted, or nothing when it is.
std::optional<std::string> differs(const Expected& file) {
    // Comes before the read: with no digest from the time of trust, even a file that can be read
    // now has nothing to be compared with.
    if (file.digest == "unread") return "could not be read when you trusted the folder";
    auto bytes = common::file::read(file.path, common::file::OUTSIDE);
    if (bytes) {
        if (file.digest == "absent") return "appeared since you trusted the folder";
        if (digest_of(*bytes) != file.digest) return "changed since you trusted the folder";
        return std::nullopt;
    }
    const int err = bytes.error();
    // ENOTDIR means a parent in the path is no longer a folder, so the file is as missing as with
    // ENOENT. That is the expected state for "absent" and a refusal for a digest.
    if (err == ENOENT || err == ENOTDIR) {
        if (file.digest == "absent") return std::nullopt;
        return "is gone since you trusted the folder";
    }
    if (err == ELOOP) return "is now a link, not the file you trusted";
    if (err == EINVAL || err == EISDIR) return "is no longer a plain file";
    return "cannot be read (" + common::errno_text(err) + ")";
}

// Words the CLI's shell reads back as they are.
std::string sh_quoted(std::string_view s) { return "'" + common::text::replace_all(s, "'", R"('\'')") + "'"; }
// PowerShell writes a quote inside single quotes as two: it's becomes 'it''s', where sh needs
// 'it'\''s'.
std::string ps_quoted(std::string_view s) { return "'" + common::text::replace_all(s, "'", "''") + "'"; }

// Events where a hook's exit code 2 would not stop an action but keep the model going (a stop
// refused): a refusal there is reported with 1, so that it cannot loop.
int refusal_code(std::string_view event) {
    for (std::string_view e : {"Stop", "SubagentStop", "TeammateIdle", "TaskCompleted"})
        if (e == event) return 1;
    return 2;
}

// Holds references to the folder, the files read and the guard's path, so all three must outlive
// it; the functions below build it for the length of one call.
class Guarding {
public:
    Guarding(const fs::path& where, const std::vector<project_trust::ConfigFile>& files, const std::optional<fs::path>& guard)
        : where_(where), files_(files), guard_(guard) {}

    // The pairs the guard checks for what `words` name; empty when they name no folder file.
    std::vector<std::string> pairs(const std::vector<std::string>& words) const {
        std::vector<std::string> out;
        bool relative = false;
        for (const auto& path : project_trust::named_files(where_, words, &relative)) {
            // Only entries of kind "run" count as read here. A path found under another kind alone
            // is treated like one not read at all.
            const project_trust::ConfigFile* read = nullptr;
            for (const auto& f : files_)
                if (f.kind == "run" && f.path == path) read = &f;
            // A folder named is not among the files read: its program reads it, it runs nothing.
            // Anything else not read then is nothing the owner saw.
            std::error_code ec;
            // symlink_status does not follow links, so a link to a folder is not skipped here: it
            // goes on to be listed as "unread", which the guard refuses.
            if (!read && fs::is_directory(fs::symlink_status(path, ec))) continue;
            out.push_back(text_of(path));
            out.push_back(read ? expected_of(*read) : "unread");
        }
        // A path from the working folder is the trusted file only while the command starts in the
        // folder, where the CLI starts it until a chat's cd moves it elsewhere.
        if (relative && !out.empty()) out.insert(out.begin(), {"--in", text_of(where_)});
        return out;
    }

    // A shell command, guarded: its text stays whole after the guard's own line.
    std::optional<std::string> shell(const std::string& command, int code, bool powershell, std::string_view what) const {
        // The whole command goes in as one word, leaving named_files to find the paths inside it.
        // When it finds none, the command is returned untouched and needs no guard.
        const auto checked = pairs({command});
        if (checked.empty()) return command;
        if (!guard_) return dropped(what);
        std::string line;
        const std::string c = std::to_string(code);
        if (powershell) {
            // The & is needed because PowerShell takes a quoted text at the start of a line for a
            // plain string, not for a program to call.
            line = "& " + ps_quoted(text_of(*guard_)) + " guard " + c;
            for (const auto& w : checked) line += " " + ps_quoted(w);
            line += "; if ($LASTEXITCODE -ne 0) { exit " + c + " }";
        } else {
            // With code 2 this builds: '/opt/kestrune-mcp' guard 2 '/p/a.sh' 'sha256:…' || exit 2.
            // The exit also covers a guard that the shell cannot start, since that too is a
            // non-zero status.
            line = sh_quoted(text_of(*guard_)) + " guard " + c;
            for (const auto& w : checked) line += " " + sh_quoted(w);
            line += " || exit " + c;
        }
        // The line feed ends the guard's statement, so operators within the command, such as || or
        // a pipe, do not bind to the guard.
        return line + "\n" + command;
    }

    // A program and its arguments, guarded: the guard becomes the program once the files hold.
    // False when it is left out.
    bool exec(Json& entry, int code, std::string_view what) const {
        // The entry must hold "command", since operator[] on a non-const object would add a null
        // one; both callers test for it first.
        const auto& command = entry["command"];
        if (!command.is_string()) return true;
        std::vector<std::string> words{command.get<std::string>()};
        // An "args" that is not an array counts as empty. Arguments that are not strings are not
        // searched for file names, but are still carried over below.
        Json args = entry.contains("args") && entry["args"].is_array() ? entry["args"] : Json::array();
        for (const auto& a : args)
            if (a.is_string()) words.push_back(a.get<std::string>());
        const auto checked = pairs(words);
        if (checked.empty()) return true;
        if (!guard_) {
            dropped(what);
            return false;
        }
        Json guarded = Json::array({"guard", std::to_string(code)});
        for (const auto& w : checked) guarded.push_back(w);
        // main ends the pairs at the first "--", so a "--" among the program's own arguments
        // reaches it unchanged.
        guarded.push_back("--");
        // `command` refers into `entry`, so it has to be copied here, before entry["command"] is
        // overwritten. With code 2, node with ["hook.js"] ends as the guard with
        // ["guard","2",…pairs…,"--","node","hook.js"].
        guarded.push_back(command);
        for (const auto& a : args) guarded.push_back(a);
        entry["command"] = text_of(*guard_);
        entry["args"] = std::move(guarded);
        return true;
    }

private:
    // The empty result is what shell returns to its caller; exec ignores it and returns false.
    std::optional<std::string> dropped(std::string_view what) const {
        log::warn(TARGET, "kestrune-mcp introuvable : commande du dossier qui nomme ses fichiers laissée de côté",
                  {{"folder", text_of(where_)}, {"what", std::string(what)}});
        return std::nullopt;
    }

    const fs::path& where_;
    const std::vector<project_trust::ConfigFile>& files_;
    const std::optional<fs::path>& guard_;
};

void guard_servers(Json& servers, const Guarding& g) {
    if (!servers.is_object()) return;
    // No increment in the loop header: erase already returns the next entry, and stepping again
    // would skip one.
    for (auto it = servers.begin(); it != servers.end();) {
        Json& server = it.value();
        // A server without a command, such as one reached by URL, passes here but may still have a
        // headersHelper to guard.
        bool kept = !server.is_object() || !server.contains("command") || g.exec(server, 1, "mcpServers." + it.key());
        if (kept && server.is_object())
            if (auto helper = server.find("headersHelper"); helper != server.end() && helper->is_string()) {
                // The helper is a shell text even though the server's own command is a program
                // with arguments. If it cannot be guarded, the whole server is dropped, not just
                // the helper.
                auto guarded = g.shell(helper->get<std::string>(), 1, false, "mcpServers." + it.key() + ".headersHelper");
                if (guarded) *helper = *guarded;
                else kept = false;
            }
        it = kept ? std::next(it) : servers.erase(it);
    }
}

} // namespace

std::optional<fs::path> program() {
    {
        std::lock_guard lock(program_lock());
        if (chosen()) return *chosen();
    }
    std::error_code ec;
    // On Linux this link leads to the running executable: /opt/k/app gives /opt/k/kestrune-mcp. If
    // it cannot be read there is no guard, and commands naming folder files are then left out.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path() / "kestrune-mcp";
}

void use_program(std::optional<fs::path> path) {
    std::lock_guard lock(program_lock());
    chosen() = std::move(path);
}

// An empty file that was found has the digest of zero bytes, which is not "absent": deleting it
// later is still noticed.
std::string expected_of(const project_trust::ConfigFile& file) {
    if (file.found) return digest_of(file.bytes);
    return file.error ? "unread" : "absent";
}

// Stops at the first file that differs; an empty list passes.
std::optional<std::string> check(const std::vector<Expected>& files) {
    for (const auto& f : files)
        if (auto why = differs(f))
            return "Kestrune ran nothing: " + text_of(f.path) + ", which this command of the folder's settings names, " + *why +
                   ". Look at the folder's trust panel in Kestrune Agent again and trust what it shows now: the folder's next chat "
                   "then runs it.";
    return std::nullopt;
}

std::optional<std::string> check_in(const fs::path& folder) {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    // equivalent compares the folders themselves, not their spelling, so a path through a link to
    // the same folder passes. An error from either call ends in the refusal.
    if (!ec && fs::equivalent(here, folder, ec) && !ec) return std::nullopt;
    return "Kestrune ran nothing: this command of the folder's settings names files from " + text_of(folder) + ", and it would start in " +
           (here.empty() ? std::string("another folder") : text_of(here)) +
           ", where those names lead to other files. Ask the chat to go back to its folder, or look at the folder's trust panel in "
           "Kestrune Agent again.";
}

int main(const std::vector<std::string>& args) {
    // Used for a usage error found before the code is known. The lambda captures it by reference,
    // so later refusals exit with the code from the arguments.
    int code = 2;
    auto fail = [&](const std::string& text) {
        const std::string line = text + "\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        return code;
    };
    if (args.empty() || (args[0] != "1" && args[0] != "2"))
        return fail(std::string(USAGE));
    code = args[0][0] - '0';
    std::vector<Expected> files;
    std::size_t i = 1;
    // A --in with nothing after it is not taken here; the loop below then finds half a pair and
    // answers with the usage.
    if (i + 1 < args.size() && args[i] == "--in") {
        if (auto refused = check_in(args[i + 1])) return fail(*refused);
        i += 2;
    }
    // Steps by pairs, so "--" is recognised only where a path would stand. For 2 /p/a.sh sha256:…
    // -- node a.js it stops at index 3 and the program starts at index 4.
    for (; i < args.size() && args[i] != "--"; i += 2) {
        if (i + 1 >= args.size()) return fail(std::string(USAGE));
        files.push_back({args[i], args[i + 1]});
    }
    // All files are checked before anything starts, and the exec follows at once in this same
    // process.
    if (auto refused = check(files)) return fail(*refused);
    if (i + 1 >= args.size()) return 0; // no program: the check alone
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must stay unchanged until the exec. The
    // cast only meets execvp's signature.
    for (std::size_t k = i + 1; k < args.size(); ++k) argv.push_back(const_cast<char*>(args[k].c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // Reached only when execvp failed, since on success it does not return.
    return fail("Kestrune could not start " + args[i + 1] + ": " + common::errno_text(errno));
}

Json guarded_settings(const Json& settings, const fs::path& where, const std::vector<project_trust::ConfigFile>& files,
                      const std::optional<fs::path>& guard) {
    if (!settings.is_object()) return settings;
    const Guarding g(where, files, guard);
    // The changes go into a copy; the caller's settings stay as they were.
    Json out = settings;
    if (auto hooks = out.find("hooks"); hooks != out.end() && hooks->is_object())
        for (auto& [event, groups] : hooks->items()) {
            if (!groups.is_array()) continue;
            const int code = refusal_code(event);
            for (auto& group : groups) {
                if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
                // The hooks to keep are gathered in a new array, so that none is erased from the
                // list being walked. If all are dropped, the group stays with an empty list.
                Json kept = Json::array();
                for (auto& hook : group["hooks"]) {
                    const std::string what = "hooks." + event;
                    // Hooks with no command text have nothing to guard and are carried as they
                    // are. Of the rest, "args" marks a program with arguments; without it the
                    // command is a shell text.
                    if (!hook.is_object() || !hook.contains("command") || !hook["command"].is_string()) kept.push_back(hook);
                    else if (hook.contains("args")) {
                        if (g.exec(hook, code, what)) kept.push_back(hook);
                    } else if (auto c = g.shell(hook["command"].get<std::string>(), code, hook.contains("shell") && hook["shell"] == "powershell", what)) {
                        hook["command"] = *c;
                        kept.push_back(hook);
                    }
                }
                group["hooks"] = std::move(kept);
            }
        }
    // These run outside any hook event, so they refuse with 1. One that cannot be guarded loses
    // its key, and the iterator is not used after the erase.
    for (auto key : project_trust::COMMAND_KEYS)
        if (auto it = out.find(key); it != out.end() && it->is_string()) {
            if (auto c = g.shell(it->get<std::string>(), 1, false, key)) *it = *c;
            else out.erase(it);
        }
    for (auto key : project_trust::COMMAND_OBJECTS)
        if (auto it = out.find(key); it != out.end() && it->is_object() && it->contains("command") && (*it)["command"].is_string()) {
            if (auto c = g.shell((*it)["command"].get<std::string>(), 1, false, key)) (*it)["command"] = *c;
            else out.erase(it);
        }
    if (auto servers = out.find("mcpServers"); servers != out.end()) guard_servers(*servers, g);
    return out;
}

Json guarded_servers(const Json& servers, const fs::path& where, const std::vector<project_trust::ConfigFile>& files,
                     const std::optional<fs::path>& guard) {
    Json out = servers;
    guard_servers(out, Guarding(where, files, guard));
    return out;
}

std::optional<std::string> guarded_own_file(const project_trust::ConfigFile& file, const fs::path& where,
                                            const std::vector<project_trust::ConfigFile>& files, const std::optional<fs::path>& guard) {
    if (file.path.extension() != ".md") return file.bytes;
    const auto fh = project_trust::front_hooks(file.bytes);
    // Without hooks in the header the bytes pass through unchanged, like those of files that are
    // not .md.
    if (fh.state == project_trust::FrontHooks::State::none) return file.bytes;
    if (fh.state == project_trust::FrontHooks::State::unsure) {
        log::warn(TARGET, "en-tête de hooks illisible à coup sûr : fichier du dossier laissé hors de la copie", {{"file", text_of(file.path)}});
        return std::nullopt;
    }
    // The header's hooks are wrapped as a small settings object, so they follow the same rules as
    // those of the settings file.
    const Json guarded = guarded_settings(Json{{"hooks", fh.hooks}}, where, files, guard)["hooks"];
    // When no hook needed a guard, the original bytes are returned, which keeps the header's
    // layout and comments.
    if (guarded == fh.hooks) return file.bytes;
    // Only the bytes from fh.begin up to fh.end are replaced; the rest of the header and the body
    // stay byte for byte.
    std::string out = file.bytes.substr(0, fh.begin) + project_trust::front_hooks_block(guarded) + file.bytes.substr(fh.end);
    // What the CLI will read back must be what was written, or the file is not carried.
    const auto back = project_trust::front_hooks(out);
    if (back.state != project_trust::FrontHooks::State::read || back.hooks != guarded) {
        log::warn(TARGET, "en-tête de hooks réécrit mal relu : fichier du dossier laissé hors de la copie", {{"file", text_of(file.path)}});
        return std::nullopt;
    }
    return out;
}

} // namespace app::hook_guard
