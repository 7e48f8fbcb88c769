/*
 * Maps failure kinds to log names and HTTP statuses, and statuses back to kinds, so that a kind
 * can cross an HTTP boundary. The two status functions are separate tables kept in step by hand: a
 * new kind needs its case in both.
 */
#include "common/error.hpp"

#include <cstring>

namespace common {

std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::not_found: return "not_found";
    case ErrorKind::unreadable: return "unreadable";
    case ErrorKind::invalid: return "invalid";
    case ErrorKind::conflict: return "conflict";
    case ErrorKind::io: return "io";
    case ErrorKind::forbidden: return "forbidden";
    case ErrorKind::too_large: return "too_large";
    case ErrorKind::too_many: return "too_many";
    case ErrorKind::busy: return "busy";
    case ErrorKind::upstream: return "upstream";
    case ErrorKind::no_space: return "no_space";
    case ErrorKind::gone: return "gone";
    }
    // Only a value outside the enumerators gets here. With no default label, the compiler can warn
    // about a new kind left without a case.
    return "io";
}

std::uint16_t http_status(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::not_found: return 404;
    case ErrorKind::invalid: return 422;
    case ErrorKind::conflict: return 409;
    case ErrorKind::forbidden: return 403;
    case ErrorKind::too_large: return 413;
    case ErrorKind::too_many: return 429;
    case ErrorKind::busy: return 503;
    case ErrorKind::upstream: return 502;
    case ErrorKind::no_space: return 507;
    case ErrorKind::gone: return 410;
    case ErrorKind::unreadable:
    case ErrorKind::io: return 500;
    }
    return 500;
}

ErrorKind kind_of_status(int status) {
    switch (status) {
    case 400:
    case 422: return ErrorKind::invalid;
    case 401:
    case 403: return ErrorKind::forbidden;
    case 404: return ErrorKind::not_found;
    case 409: return ErrorKind::conflict;
    case 410: return ErrorKind::gone;
    case 413: return ErrorKind::too_large;
    case 429: return ErrorKind::too_many;
    case 500: return ErrorKind::io;
    case 503: return ErrorKind::busy;
    case 507: return ErrorKind::no_space;
    // 502 has no case of its own and lands here as upstream. 418 gives invalid, while 504 and even
    // 200 give upstream.
    default: return status >= 400 && status < 500 ? ErrorKind::invalid : ErrorKind::upstream;
    }
}

std::string errno_text(int err) {
    // strerror_r, unlike strerror, is safe while other threads report their own failures.
    char buf[256];
    // The GNU function may return a fixed text and leave buf untouched, so its result is what gets
    // copied, not buf.
    return ::strerror_r(err, buf, sizeof buf);
}

} // namespace common
