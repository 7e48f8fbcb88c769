// The files a shell line's redirections write, whatever its commands are.
#include <gtest/gtest.h>

#include "common/bash_scan.hpp"

namespace {

namespace bs = common::bash_scan;

TEST(BashWritten, EachOutputRedirectionIsListedAndACopyOfADescriptorIsNot) {
    // `2>&1` names no file and is left out, while `/dev/null` is listed like other targets. `1<>`
    // also opens for writing, so it counts. Redirections inside `$(...)` and in the script given
    // to `sh -c` are found too.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"cat a > b", {"b"}},
        {"cat a >> b 2>&1", {"b"}},
        {"cat a &> b", {"b"}},
        {"cat a >| b; ls 1<> c", {"b", "c"}},
        {"cat < a 2>/dev/null", {"/dev/null"}},
        {"echo $(cat a > b)", {"b"}},
        {"sh -c 'ls > out'", {"out"}},
        {"grep -r x . | head", {}},
    };
    for (const auto& [line, want] : cases) {
        std::vector<std::string> got;
        for (const auto& w : bs::scan(line).written) got.push_back(w.text);
        EXPECT_EQ(got, want) << line;
    }
}

} // namespace
