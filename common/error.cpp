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
    return "io";
}

std::string errno_text(int err) {
    // strerror_r, unlike strerror, is safe while other threads report their own failures.
    char buf[256];
    return ::strerror_r(err, buf, sizeof buf);
}

} // namespace common
