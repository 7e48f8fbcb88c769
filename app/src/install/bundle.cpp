#include "install/bundle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/fd.hpp"
#include "common/text.hpp"

namespace app::install::bundle {

namespace {

constexpr std::string_view TARGET = "kestrune::agents";

bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

} // namespace

std::string file_name(std::string_view triple) { return fmt::format("kestrune-dudove-{}", triple); }

std::optional<fs::path> find(std::string_view triple, const std::optional<fs::path>& override_dir,
                             const std::optional<fs::path>& resource_dir, const fs::path& fallback_dir) {
    const std::string name = file_name(triple);
    std::vector<fs::path> candidates;
    if (override_dir) candidates.push_back(*override_dir / name);
    if (resource_dir) candidates.push_back(*resource_dir / "dudove" / name);
    candidates.push_back(fallback_dir / name);
    for (const fs::path& c : candidates)
        if (regular_file(c)) {
            log::info(TARGET, "binaire d'dudove embarqué choisi", {{"triple", triple}, {"path", common::text::utf8_lossy(c.native())}});
            return c;
        }
    log::info(TARGET, "binaire d'dudove embarqué introuvable", {{"triple", triple}});
    return std::nullopt;
}

std::expected<void, common::Error> elf_matches(const fs::path& path, std::string_view triple) {
    std::uint16_t want;
    if (triple == "x86_64-unknown-linux-gnu") want = 62;
    else if (triple == "aarch64-unknown-linux-gnu") want = 183;
    else return {};
    const std::string shown = common::text::utf8_lossy(path.native());
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(common::Error::unreadable(fmt::format("binaire d'dudove illisible ({}) : {}", shown, std::strerror(errno))));
    unsigned char head[20];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(common::Error::unreadable(fmt::format("binaire d'dudove illisible ({}) : {}", shown, std::strerror(errno))));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof head)
        return std::unexpected(
            common::Error::invalid(fmt::format("binaire d'dudove illisible ({}) : {}", shown, "fichier trop court (moins de 20 octets)")));
    const std::uint16_t machine = static_cast<std::uint16_t>(head[18] | (head[19] << 8));
    const bool ok = head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F' && head[4] == 2 && head[5] == 1 &&
                    machine == want;
    if (ok) return {};
    log::warn(TARGET, "binaire d'dudove : forme inattendue", {{"triple", triple}, {"path", shown}, {"machine", machine}});
    return std::unexpected(
        common::Error::invalid(fmt::format("le binaire {} n'est pas un exécutable Linux pour {} : binaire refusé", shown, triple)));
}

std::expected<void, common::Error> check_version(std::string_view output, std::string_view expected) {
    std::string_view last;
    for (std::string_view rest = output; !rest.empty();) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = common::text::trim(line);
        if (!line.empty()) last = line;
    }
    if (last == expected) return {};
    std::string shown;
    for (char c : last)
        if (c >= 0x21 && c <= 0x7E && shown.size() < 40) shown += c;
    log::warn(TARGET, "binaire d'dudove : version inattendue", {{"got", shown}, {"want", expected}});
    return std::unexpected(common::Error::invalid(
        fmt::format("le binaire d'dudove annonce la version « {} » au lieu de {} : binaire refusé", shown, expected)));
}

} // namespace app::install::bundle
