#pragma once
// The bridge link's WebSocket. Beast stays out of this header: under the sanitizers, compiling all
// of its asynchronous operations in one file took well over a minute, so each step is compiled in a
// file of its own (browser_sync_socket.cpp, browser_sync_handshake.cpp, browser_sync_read.cpp,
// browser_sync_write.cpp). One read stays outstanding across calls, so a read that times out loses
// nothing: the message it was taking arrives at the next call.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "browser_relay/browser_sync.hpp"

struct addrinfo;

namespace app::browser_relay::browser_sync {

class Socket {
public:
    Socket();
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // A TCP connection to the first loopback address of `found` on `port`; the error's kind
    // ("TimedOut", "ConnectionRefused"…) when it fails, none when no address is on the loopback.
    struct ConnectError {
        bool off_loopback = false;
        std::string kind;
    };
    std::expected<void, ConnectError> connect(const addrinfo* found, std::uint16_t port, milliseconds limit);
    int native_handle();

    // The upgrade of `path` on `host`; the token follows only once the bridge proved the app's key.
    bool handshake(const std::string& host, const std::string& path, milliseconds limit);

    enum class Got { text, close, other, nothing, failure };
    struct Read {
        Got got = Got::nothing;
        std::string text;
    };
    // One message, or nothing within `limit`.
    Read read(milliseconds limit);
    // Writes one text message within `limit`.
    bool write(std::string_view text, milliseconds limit);

private:
    struct Stream; // the Beast stream, in the link's own files alone
    std::unique_ptr<Stream> stream_;
};

} // namespace app::browser_relay::browser_sync
