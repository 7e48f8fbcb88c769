// The optimizer asks a model for recommendations and reads its answer, which is never trusted:
// any text may come back, JSON or not, of any shape. What survives the reading is a list of at
// most MAX_RECOMMENDATIONS objects, every text cut to its bound, and nothing but operations of the
// closed catalogue. The input is the model's answer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/json.hpp"
#include "optimizer/analyze.hpp"

namespace an = dudove::optimizer::analyze;
using common::json::Json;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "optimizer_answer_fuzz: %s\n", what);
    std::abort();
}

// One agent's audit as the machine audits give it, for the references an answer may make.
const std::vector<Json>& audits() {
    static const std::vector<Json> a = [] {
        spdlog::set_level(spdlog::level::off);
        return std::vector<Json>{Json{{"machine", "local"},
                                      {"agents", Json::array({Json{{"id", "a1"}, {"lead", true},
                                                                   {"tasks", Json::array({Json{{"id", "t1"}}})}},
                                                              Json{{"id", "a2"}}})}}};
    }();
    return a;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    auto raw = an::parse_output(answer);
    if (!raw) {
        if (raw.error().text.empty()) fail("a refusal without a text");
        return 0;
    }
    const auto recommendations = an::finalize(*raw, audits(), "run-1", 1'700'000'000'000);
    if (recommendations.size() > an::MAX_RECOMMENDATIONS) fail("more recommendations than the bound");
    for (const auto& r : recommendations) {
        if (!r.is_object()) fail("a recommendation that is not an object");
        (void)common::json::compact(r);
    }
    return 0;
}
