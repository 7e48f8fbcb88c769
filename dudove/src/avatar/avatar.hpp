#pragma once
// An agent's profile image: whatever comes in (PNG, JPEG or WebP of 2 MiB at most) is stored as
// one upright 256 × 256 RGBA PNG, avatar.png in the agent's folder, and the record's `avatar`
// holds a short revision of that file so that readers can tell when it changed.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "avatar/image.hpp"
#include "base/home.hpp"
#include "common/error.hpp"
#include "store/store.hpp"

namespace dudove::avatar {

using common::Error;

inline constexpr std::size_t INCOMING_MAX = 2'097'152; // bytes of an image handed in
inline constexpr std::size_t STORED_MAX = 1'048'576;   // bytes of avatar.png when read back
inline constexpr std::size_t SIDE = 256;               // pixels of the stored square
inline constexpr std::size_t CHANGES_PER_HOUR = 6;     // an agent's own changes
inline constexpr std::int64_t HOUR_MS = 3'600'000;

// The format the bytes announce: too_large over 2 MiB, invalid for anything but PNG, JPEG or WebP.
std::expected<image::Format, Error> precheck(std::string_view bytes);

// The PNG to store: decoded as its announced format, turned upright, then `encode`d. invalid for
// a damaged file or one over the limits.
std::expected<std::string, Error> normalize(std::string_view bytes);

// The centred square of the image, resized to 256 × 256 and encoded as an RGBA PNG.
std::expected<std::string, Error> encode(const image::Rgba& upright);

// Normalises the bytes and stores them under the agent's record lock; the new revision.
std::expected<std::string, Error> set(const home::Home& home, std::string_view agent, std::string_view bytes);

// The stored PNG, or nothing (missing, a link, not a regular file, too large, not a PNG).
std::optional<std::string> read(const home::Home& home, std::string_view agent);

// Removes the stored image under the agent's record lock; whether the record held a revision.
std::expected<bool, Error> clear(const home::Home& home, std::string_view agent);

// A file of the agent's workspace, opened confined to it, of 2 MiB at most.
std::expected<std::string, Error> read_workspace_file(const home::Home& home, std::string_view agent,
                                                      std::string_view path);

// The stored PNG laid on white, as the JPEG (quality 90) the agent's bot shows.
std::expected<std::string, Error> telegram_jpeg(std::string_view png);

// The refusal for a failed `store::update` of an avatar edit.
Error update_refusal(const store::UpdateError<Error>& failure);

// The agents' own changes within the last hour, in memory only.
class AvatarRate {
public:
    // True, counting the change, when the agent made fewer than 6 within the hour before `now_ms`.
    bool allow(std::string_view agent, std::int64_t now_ms);

private:
    std::mutex mu_;
    std::map<std::string, std::deque<std::int64_t>, std::less<>> changes_;
};

} // namespace dudove::avatar
