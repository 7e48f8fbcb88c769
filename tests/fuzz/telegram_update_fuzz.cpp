// Any bytes may come back from getUpdates: each update the reply holds is read into a message or
// a button press, and every rule the gateway applies to it (slash commands, mentions, entities
// cut in UTF-16 units, the header an agent reads, the sender's limit) must hold without a crash,
// and what it makes of valid text stays valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "common/text.hpp"
#include "telegram/updates.hpp"

namespace rules = dudove::telegram::rules;

namespace {

void utf8_or_abort(std::string_view text) {
    if (!common::text::is_valid_utf8(text)) std::abort();
}

void incoming(const rules::Incoming& m, rules::RateLimiter& limiter, std::int64_t now) {
    static const dudove::telegram::BotMe me{.id = 7000000001, .username = "kestrune_bot"};
    if (auto command = rules::parse_command(m.text, me.username)) {
        utf8_or_abort(command->arg);
        if (command->kind == rules::Command::Kind::Model) {
            if (auto model = rules::resolve_model(command->arg)) utf8_or_abort(rules::model_label(*model));
        }
    }
    const std::string body = rules::strip_mention(m.text, me.username);
    utf8_or_abort(body);
    (void)rules::addressed_to(m, me);
    for (const rules::Entity& e : m.entities)
        if (auto slice = rules::utf16_slice(m.text, e.offset, e.length)) utf8_or_abort(*slice);
    if (m.first_name) {
        const std::string name = rules::clean_first_name(*m.first_name);
        utf8_or_abort(name);
        if (name.find_first_of("@[]") != std::string::npos) std::abort();
    }
    utf8_or_abort(rules::agent_text(m, body, std::nullopt));
    utf8_or_abort(rules::agent_text(m, body, std::string_view("note : transféré")));
    (void)limiter.check(m.from_id, m.chat_id, m.message_id, now);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reply = common::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!reply) return 0;
    const common::json::Json* result = &*reply;
    if (reply->is_object())
        if (auto it = reply->find("result"); it != reply->end()) result = &*it;
    if (!result->is_array()) return 0;
    rules::RateLimiter limiter;
    std::int64_t now = 1'767'225'600'000;
    for (const auto& update : *result) {
        const rules::ParsedUpdate parsed = rules::parse_update(update);
        if (auto* m = std::get_if<rules::Incoming>(&parsed)) {
            incoming(*m, limiter, now);
        } else if (auto* c = std::get_if<rules::Callback>(&parsed)) {
            if (auto answer = rules::parse_callback(c->data); answer && answer->first.empty()) std::abort();
        }
        now += 1500;
    }
    return 0;
}
