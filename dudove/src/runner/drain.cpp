#include "runner/drain.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"

namespace dudove::runner {

void drain_stderr(std::string_view label, common::UniqueFd err, std::stop_token stop) {
    common::StoppableRead read(std::move(stop));
    char buf[8192];
    for (;;) {
        ssize_t n = read(err.get(), buf, sizeof buf);
        if (n > 0) continue;
        if (n == 0) return;
        if (errno == EINTR) continue;
        common::log::warn("lecture de stderr interrompue", {{"agent", label}, {"error", common::errno_text(errno)}});
        return;
    }
}

} // namespace dudove::runner
