#pragma once
// The failure a module hands across its boundary: a kind for the caller to decide on, and the
// French text for whoever reads it. Callers branch on the kind, never on the words of the text.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace common {

enum class ErrorKind {
    not_found,  // nothing stands under that name
    unreadable, // it stands there but cannot be read
    invalid,    // the value or the request is refused as it is
    conflict,   // refused in the present state of things
    io,         // the system failed: a write, a rename, the database
    forbidden,  // outside what the caller may reach, whatever the state
    too_large,  // bigger than the limit set for it
    too_many,   // one more than may run or wait at once
    busy,       // held by other work for now: try again later
    upstream,   // an outside service failed or could not be reached
    no_space,   // the disk has not room enough for it
    gone,       // it was there once and has been withdrawn
};

struct Error {
    ErrorKind kind = ErrorKind::io;
    std::string text;
    // The machine code a peer acts on, written before the text only where a protocol asks for it
    // ("SESSION_DEAD"); empty for words alone. A constant of static storage, never a built text.
    std::string_view code = {};

    static Error not_found(std::string text) { return {ErrorKind::not_found, std::move(text)}; }
    static Error unreadable(std::string text) { return {ErrorKind::unreadable, std::move(text)}; }
    static Error invalid(std::string text) { return {ErrorKind::invalid, std::move(text)}; }
    static Error conflict(std::string text) { return {ErrorKind::conflict, std::move(text)}; }
    static Error io(std::string text) { return {ErrorKind::io, std::move(text)}; }
    static Error forbidden(std::string text) { return {ErrorKind::forbidden, std::move(text)}; }
    static Error too_large(std::string text) { return {ErrorKind::too_large, std::move(text)}; }
    static Error too_many(std::string text) { return {ErrorKind::too_many, std::move(text)}; }
    static Error busy(std::string text) { return {ErrorKind::busy, std::move(text)}; }
    static Error upstream(std::string text) { return {ErrorKind::upstream, std::move(text)}; }
    static Error no_space(std::string text) { return {ErrorKind::no_space, std::move(text)}; }
    static Error gone(std::string text) { return {ErrorKind::gone, std::move(text)}; }

    bool operator==(const Error&) const = default;
};

// "not_found", "unreadable"…: for logs and test output.
std::string_view kind_name(ErrorKind kind);

// The HTTP status a daemon answers a failure of this kind with.
std::uint16_t http_status(ErrorKind kind);
// The kind a daemon's failure status reads back as, so that the kind it answered with reaches its
// client: io for 500 (unreadable answers 500 too), invalid for another 4xx, upstream otherwise.
ErrorKind kind_of_status(int status);

// The system's text of an errno value, as every message of the daemon quotes it
// ("No such file or directory").
std::string errno_text(int err);

inline std::ostream& operator<<(std::ostream& out, ErrorKind kind) { return out << kind_name(kind); }

// The text alone: an error reads in a message or a log field exactly as its text.
inline std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.text; }

} // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const common::Error& error, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.text, ctx);
    }
};
