#pragma once
// One WebSocket connection to the Mac's bridge. Beast stays out of this header: under the
// sanitizers, compiling all of its asynchronous operations in one file took two minutes, so each
// step is compiled in a file of its own (macbridge_link.cpp, macbridge_handshake.cpp,
// macbridge_send.cpp, macbridge_receive.cpp). Every step ends within the time it is given.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser/macbridge.hpp"

namespace dudove::browser::macbridge {

class Link {
public:
    using Duration = std::chrono::steady_clock::duration;

    Link();
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    struct ConnectError {
        bool bad_address = false; // nothing was tried
        std::string message;      // the socket's own text, for the log
    };
    std::expected<void, ConnectError> connect(const BridgeAddr& addr, Duration limit);

    // The upgrade of `target` on `host`, carrying the token header when there is one.
    bool handshake(const std::string& host, const std::string& target, const std::optional<std::string>& token,
                   Duration limit);

    // One text message; the short word of the failure.
    std::expected<void, std::string> send(std::string_view text, Duration limit);

    struct Message {
        bool text = false;
        std::string data;
    };
    struct ReceiveError {
        bool closed = false; // the bridge closed the WebSocket
        std::string word;
    };
    std::expected<Message, ReceiveError> receive(Duration limit);

private:
    struct Stream; // the Beast stream, in the link's own files alone
    std::unique_ptr<Stream> stream_;
};

} // namespace dudove::browser::macbridge
