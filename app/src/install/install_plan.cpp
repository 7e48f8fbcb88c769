/*
 * Builds the command list that puts the daemon on a remote machine; nothing is executed here.
 * binary_for picks the local executable for the probed machine, and plan validates its arguments,
 * stops if the checks find a problem, then appends steps whose order matters: the uploaded copy is
 * verified and tried under a temporary name before it replaces the current one, and the service is
 * set up last. The finished list is then hashed, so its steps must not change afterwards.
 */
#include "install/install_plan.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "install/bundle.hpp"
#include "install/install_checks.hpp"
#include "install/optional_steps.hpp"

namespace app::install {

namespace {


// True for an empty text as well, so callers test the length too.
bool lower_hex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

// Refuses ".." anywhere, even inside a name such as a..b, and characters such as spaces, quotes or
// $. The path ends up in scp's host:path argument, which the older scp protocol hands to the
// remote shell.
bool safe_remote_path(std::string_view v) {
    if (v.empty() || v[0] != '/' || v.find("..") != std::string_view::npos) return false;
    for (char c : v) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '/' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Why Claude Code is installed for kestrune, or nothing when it stays as it is.
std::optional<std::string_view> claude_reason(const Probe& probe, const PlanOptions& o) {
    if (!probe.claude) {
        // A full install gives no reason here because problems already refuses that case; an
        // update reinstalls a missing claude without needing the option.
        if (o.full && !o.install_claude) return std::nullopt;
        return "absent";
    }
    if (!probe.claude_version) return "version illisible";
    if (!claude_recent_enough(probe)) return "trop ancien";
    return std::nullopt;
}

} // namespace

std::string Check::text() const {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, None>) return "";
            else if constexpr (std::is_same_v<K, Sha256>) return "sha256=" + k.expected;
            else if constexpr (std::is_same_v<K, Version>) return "version=" + k.expected;
            else return "claude>=" + k.lowest;
        },
        kind);
}

// Arguments are quoted one by one, so a space inside one stays part of it. Timeout, check and
// optional flag do not appear, which is why plan_id adds them separately.
std::string Step::display() const {
    std::string out = program;
    for (const std::string& a : args) out += ' ' + link::ssh::sh_quote(a);
    return out;
}

Step ssh_step(const link::machines::Machine& machine, std::string label, const link::ssh::RemoteCmd& cmd, std::uint64_t timeout) {
    return Step{Check{Check::None{}}, std::move(label), "ssh", link::ssh::ssh_args(machine, cmd), timeout, false};
}

Step optional(Step step) {
    step.optional = true;
    return step;
}

// NUL bytes keep neighbouring fields apart: without them label "ab" with command "c" would hash
// like "a" with "bc". An edit to a label, command, timeout, check or flag therefore yields another
// id.
std::string plan_id(const std::vector<Step>& steps) {
    std::string input;
    for (const Step& s : steps) {
        input += s.label;
        input += '\0';
        input += s.display();
        input += '\0';
        input += std::to_string(s.timeout);
        input += '\0';
        input += s.check.text();
        input += '\0';
        if (s.optional) input += "facultative";
        input += '\0';
        input += '\n';
    }
    return common::crypto::hex(common::crypto::sha256(input));
}

std::expected<Plan, common::Error> plan(const link::machines::Machine& machine, const Probe& probe, const fs::path& local_binary,
                                        std::string_view expected_sha, std::string_view random, const PlanOptions& o,
                                        const Sources& sources) {
    if (random.size() < 16 || random.size() > 64 || !lower_hex(random)) return std::unexpected(common::Error::invalid("aléa invalide"));
    if (expected_sha.size() != 64 || !lower_hex(expected_sha))
        return std::unexpected(common::Error::invalid("empreinte SHA-256 locale invalide"));
    const auto found = problems(probe, o.full, o.install_claude, o.install_sandbox);
    if (!found.empty()) {
        log::warn(LOG, "plan refusé : vérifications en échec", {{"machine", machine.id}, {"count", found.size()}});
        std::string joined;
        for (const auto& p : found) joined += (joined.empty() ? "" : " ; ") + p;
        return std::unexpected(common::Error::conflict(std::move(joined)));
    }
    const std::string upload_dir = fmt::format("/tmp/kestrune-dudove-{}", random);
    const std::string uploaded = upload_dir + "/kestrune-dudove";
    auto root = [&](std::string label, link::ssh::RemoteCmd cmd, std::uint64_t limit) {
        return ssh_step(machine, std::move(label), link::ssh::as_root(std::move(cmd), probe.is_root), limit);
    };
    auto as_login = [&](std::string label, link::ssh::RemoteCmd cmd, std::uint64_t limit) {
        return ssh_step(machine, std::move(label), cmd, limit);
    };
    using RC = link::ssh::RemoteCmd;
    std::vector<Step> steps;
    // Comes first because later steps run commands as kestrune. An update does not reach this
    // point without the user: problems refuses it.
    if (o.full && !probe.user_home)
        steps.push_back(root("Créer l'utilisateur kestrune (sans sudo ni connexion)",
                             RC::argv({"useradd", "--create-home", "--shell", "/usr/sbin/nologin", "--comment", "Kestrune agents",
                                       "kestrune"}),
                             60));
    if (const auto why = claude_reason(probe, o)) {
        // Held to https like every other download of a plan: the installer is piped into a shell.
        const std::string fetch = fmt::format("set -o pipefail; curl -fsSL --proto =https --proto-redir =https {} | bash",
                                              link::ssh::sh_quote(sources.claude_installer));
        // kestrune is created with nologin as its shell, so -s names a real one, here bash for
        // pipefail. Without pipefail a failed curl would be hidden by bash ending well on empty
        // input.
        steps.push_back(root("Installer claude pour kestrune (installateur officiel)",
                             RC::argv({"runuser", "-l", "kestrune", "-s", "/bin/bash", "-c", fetch}), 600));
        Step verify = root(fmt::format("Vérifier Claude pour kestrune (au moins {})", MIN_CLAUDE),
                           RC::argv({"runuser", "-l", "kestrune", "-s", "/bin/sh", "-c", "\"$HOME/.local/bin/claude\" --version"}),
                           60);
        verify.check = Check{Check::ClaudeMin{std::string(MIN_CLAUDE)}};
        steps.push_back(std::move(verify));
        log::info(LOG, "plan : claude officiel installé pour kestrune",
                  {{"machine", machine.id},
                   {"full", o.full},
                   {"why", *why},
                   {"version", probe.claude_version.value_or("")},
                   {"min", MIN_CLAUDE}});
    }
    if (o.install_sandbox)
        for (Step& s : sandbox_steps(machine, probe)) steps.push_back(std::move(s));
    // Placed after the sandbox steps so that it tests their result, and planned even when none
    // were asked for. bwrap mounts / read-only and runs true, which is enough to show that its
    // namespaces can be created.
    steps.push_back(root("Vérifier que le bac à sable (bwrap) démarre pour kestrune",
                         RC::argv({"runuser", "-u", "kestrune", "--", "bwrap", "--ro-bind", "/", "/", "true"}), 60));
    if (o.install_voice)
        for (Step& s : voice_steps(machine, probe, o.full, sources)) steps.push_back(std::move(s));
    if (o.install_browser)
        for (Step& s : browser_steps(machine, probe, sources)) steps.push_back(std::move(s));
    // Owned by root and writable by root alone, so the daemon's user can run the binary but not
    // replace it. install -d also accepts an existing directory.
    steps.push_back(root("Préparer /opt/kestrune", RC::argv({"install", "-d", "-m", "0755", "-o", "root", "-g", "root", "/opt/kestrune"}), 60));
    // mkdir without -p fails if the name exists, so the upload goes into a directory this login
    // has just made and other ordinary users cannot enter.
    steps.push_back(as_login("Dossier d'envoi privé", RC::argv({"mkdir", "-m", "0700", upload_dir}), 60));

    const std::string local = local_binary.native();
    // An absolute path starts with a slash, so scp cannot take a colon in it for the end of a host
    // name.
    if (!local_binary.is_absolute())
        return std::unexpected(common::Error::invalid(fmt::format("fichier local non absolu : {}", common::text::utf8_lossy(local))));
    if (!safe_remote_path(uploaded)) return std::unexpected(common::Error::invalid(fmt::format("chemin distant refusé : {}", uploaded)));
    Step upload{Check{Check::None{}}, "Envoyer le binaire (scp)", "scp", {"-q"}, 600, false};
    for (auto& opt : link::ssh::common_opts(machine)) upload.args.push_back(opt);
    upload.args.push_back("--");
    upload.args.push_back(local);
    upload.args.push_back(fmt::format("{}:{}", machine.ssh_host, uploaded));
    steps.push_back(std::move(upload));

    // sha256sum ends with 0 whatever the digest is, so the comparison rests on the check attached
    // here.
    Step sha = as_login(fmt::format("Vérifier l'empreinte SHA-256 (attendue : {})", expected_sha), RC::argv({"sha256sum", uploaded}), 60);
    sha.check = Check{Check::Sha256{std::string(expected_sha)}};
    steps.push_back(std::move(sha));
    // Written as .new beside the live binary: the current one stays untouched, and the later mv is
    // a rename within one directory.
    steps.push_back(root("Poser le nouveau binaire (root, 0755)",
                         RC::argv({"install", "-m", "0755", "-o", "root", "-g", "root", uploaded, "/opt/kestrune/kestrune-dudove.new"}),
                         60));
    // Run as kestrune, the service's user, and before the swap: a binary that does not start shows
    // up while the old one is still in place.
    Step version = root(fmt::format("Vérifier que le nouveau binaire démarre et annonce la version {}", DUDOVE_VERSION),
                        RC::argv({"runuser", "-l", "kestrune", "-s", "/bin/sh", "-c", "/opt/kestrune/kestrune-dudove.new version"}), 60);
    version.check = Check{Check::Version{std::string(DUDOVE_VERSION)}};
    steps.push_back(std::move(version));
    // An identical binary is skipped, since linking it would overwrite an older .prev with the
    // version being reinstalled. The hard link keeps the old file alive when mv replaces its name.
    // "|| true" lets a first install, with nothing to keep, succeed.
    steps.push_back(root("Garder l'ancien binaire (kestrune-dudove.prev), s'il existe",
                         RC::script("test -e /opt/kestrune/kestrune-dudove && ! cmp -s /opt/kestrune/kestrune-dudove "
                                    "/opt/kestrune/kestrune-dudove.new && ln -f /opt/kestrune/kestrune-dudove "
                                    "/opt/kestrune/kestrune-dudove.prev || true"),
                         60));
    steps.push_back(root("Remplacer l'ancien binaire (atomique)",
                         RC::argv({"mv", "-f", "/opt/kestrune/kestrune-dudove.new", "/opt/kestrune/kestrune-dudove"}), 60));
    // unlink and rmdir rather than a recursive delete: rmdir fails if anything else is in the
    // directory.
    steps.push_back(as_login("Retirer la copie envoyée", RC::argv({"unlink", uploaded}), 60));
    steps.push_back(as_login("Ranger le dossier d'envoi (vide)", RC::argv({"rmdir", upload_dir}), 60));
    // Calls the binary by its final path, so it has to follow the mv.
    steps.push_back(root("Service systemd : installer, activer, (re)démarrer",
                         RC::argv({"/opt/kestrune/kestrune-dudove", "install-service", "--system", "--user", "kestrune"}), 120));

    // Braces evaluate left to right, so plan_id reads the steps before the move empties them;
    // swapping these two members of Plan would hash a moved-from list.
    Plan p{plan_id(steps), std::move(steps), upload_dir, machine.ssh_host, machine.identity_file, o.full};
    log::info(LOG, "plan d'installation préparé",
              {{"machine", machine.id},
               {"full", o.full},
               {"install_voice", o.install_voice},
               {"install_browser", o.install_browser},
               {"steps", p.steps.size()}});
    return p;
}

std::expected<fs::path, common::Error> binary_for(const Probe& probe, const std::optional<fs::path>& override_dir,
                                                 const std::optional<fs::path>& resource_dir, const fs::path& fallback_dir) {
    auto triple = target_triple(probe);
    if (!triple) return std::unexpected(triple.error());
    auto found = bundle::find(*triple, override_dir, resource_dir, fallback_dir);
    if (!found)
        return std::unexpected(common::Error::not_found(
            fmt::format("binaire d'dudove pour {} absent de l'app (attendu : {})", *triple, bundle::file_name(*triple))));
    // Finding a file is not enough: one whose content does not fit the triple is refused here with
    // the error elf_matches gives.
    if (auto ok = bundle::elf_matches(*found, *triple); !ok) return std::unexpected(ok.error());
    return *found;
}

} // namespace app::install
