// Any bytes may come back from the Bot API (or a proxy in front of it) to a call other than
// getUpdates: sendMessage, editMessageText, getMe, getFile, getChatMember, answerCallbackQuery.
// Each reply, whatever its status and body, gives a value or an error with a kind and a text
// that never holds the token. The first two bytes pick the status, the third picks the call.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "botapi.hpp"
#include "common/text.hpp"
#include "telegram/bot_api.hpp"

using dudove::telegram::BotApi;
using dudove::telegram::TgError;

namespace {

constexpr char TOKEN[] = "7:geheim";

struct Served {
    std::unique_ptr<fakes::FakeBotApi> server;
    std::shared_ptr<BotApi> api;
};

Served& served() {
    static Served s = [] {
        spdlog::set_level(spdlog::level::off);
        auto started = fakes::FakeBotApi::start();
        if (!started) std::abort();
        Served made{std::move(*started), nullptr};
        made.server->add_bot(TOKEN, {.id = 7, .username = "kestrune_bot"});
        made.api = BotApi::create(made.server->base_url(), TOKEN);
        return made;
    }();
    return s;
}

void checked(const TgError& e) {
    const std::string shown = e.display();
    if (shown.find("geheim") != std::string::npos || !common::text::is_valid_utf8(shown)) std::abort();
}

template <class T>
void checked(const BotApi::Result<T>& result) {
    if (!result) checked(result.error());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    Served& s = served();
    fakes::Fault fault;
    // From 200: an informational status is no answer, and the client would wait out its deadline.
    fault.status = 200 + (data[0] | (data[1] << 8)) % 400;
    fault.body.assign(reinterpret_cast<const char*>(data) + 3, size - 3);
    static constexpr const char* METHODS[] = {"sendMessage", "editMessageText", "getMe",
                                              "getFile", "getChatMember", "answerCallbackQuery"};
    const std::size_t pick = data[2] % std::size(METHODS);
    s.server->fail_next(TOKEN, METHODS[pick], fault);
    const BotApi& api = *s.api;
    switch (pick) {
    case 0: checked(api.send_message(42, "bonjour", true, std::nullopt, std::nullopt)); break;
    case 1: checked(api.edit_message(42, 7, "modifié", false)); break;
    case 2: checked(api.get_me()); break;
    case 3: checked(api.get_file("file-1")); break;
    case 4: checked(api.get_chat_member(42, 7)); break;
    default: checked(api.answer_callback("cb-1", std::string_view("ok"))); break;
    }
    return 0;
}
