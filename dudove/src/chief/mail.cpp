#include "chief/mail.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "base/home.hpp"

namespace dudove::chief::mail {

std::mutex LOCK;

std::string unreadable(const std::filesystem::path& path, std::string_view why) {
    return fmt::format("{} illisible : {}", home::quoted(path), why);
}

std::expected<common::json::Json, common::Error> read_array(const std::filesystem::path& path) {
    auto bytes = common::file::read(path);
    if (!bytes) {
        if (bytes.error() == ENOENT) return common::json::Json::array();
        return std::unexpected(common::Error::unreadable(unreadable(path, common::errno_text(bytes.error()))));
    }
    auto parsed = common::json::parse(*bytes);
    if (!parsed) return std::unexpected(common::Error::unreadable(unreadable(path, parsed.error())));
    if (!parsed->is_array()) return std::unexpected(common::Error::unreadable(unreadable(path, "tableau JSON attendu")));
    return std::move(*parsed);
}

std::expected<std::vector<std::string>, common::Error> string_list(const common::json::Json& list,
                                                                   std::string_view field) {
    if (!list.is_array())
        return std::unexpected(common::Error::invalid(fmt::format("invalid type for field `{}`: expected a list", field)));
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& item : list) {
        if (!item.is_string())
            return std::unexpected(
                common::Error::invalid(fmt::format("invalid type for field `{}`: expected a list of strings", field)));
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::expected<void, common::Error> write_list(const std::filesystem::path& path, const common::json::Ordered& list) {
    if (auto written = home::write_private(path, common::json::pretty(list)); !written)
        return std::unexpected(common::Error::io(std::move(written.error())));
    return {};
}

} // namespace dudove::chief::mail
