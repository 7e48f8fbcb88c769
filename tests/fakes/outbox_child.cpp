// outbox-child: pushes messages through a real outbox and its worker, so that a test can kill it
// at any point and check that nothing it accepted is lost.
//   outbox-child <outbox file> <Bot API base> <token> <prefix> <count>
// Prints "accepted <text>" once each push has returned, then "pushed", then keeps sending until
// its stdin ends.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "telegram/bot_api.hpp"
#include "telegram/outbox.hpp"

using namespace dudove::telegram;

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 6) {
        std::fputs("usage: outbox-child <file> <base> <token> <prefix> <count>\n", stderr);
        return 2;
    }
    const std::string prefix = argv[4];
    const int count = std::atoi(argv[5]);
    auto bot = BotApi::create(argv[2], argv[3]);
    auto box = outbox::Outbox::open(argv[1]);
    auto worker = outbox::Worker::start(box, [bot](const outbox::Item& item) -> outbox::SendResult {
        const auto& send = std::get<outbox::Send>(item.op);
        auto id = bot->send_message(send.chat_id, send.text, send.html, send.reply_to, send.keyboard);
        if (!id) return std::unexpected(id.error());
        return *id;
    });
    if (!worker) return 1;
    for (int i = 0; i < count; ++i) {
        const std::string text = fmt::format("{}-{}", prefix, i);
        box->push(i % 2 ? "alpha" : "beta", outbox::Send{.chat_id = 100 + i % 3, .text = text});
        const std::string line = fmt::format("accepted {}\n", text);
        if (::write(1, line.data(), line.size()) < 0) return 1;
    }
    if (::write(1, "pushed\n", 7) < 0) return 1;
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}
