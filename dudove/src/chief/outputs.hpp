#pragma once
// What a pass hands back: its prompt going in, the files it left in `out/` coming out, and the
// reading of those files that tells deliverables from reports and says, in the pass's own words,
// why it did not deliver. Nothing here fails: what cannot be read is left out or read as empty.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chief/kind.hpp"
#include "common/json.hpp"

namespace dudove::chief::jobs {

namespace fs = std::filesystem;

// One file of `out/`, as listed when the pass ended.
struct Output {
    std::string nom;
    std::uint64_t octets = 0;
    std::string sha256; // 64 lower-case hexadecimal characters

    bool operator==(const Output&) const = default;
};

// Why a pass did not deliver; `il_faut` is what the owner must do, when the pass said.
struct Blocage {
    std::string raison;
    std::optional<std::string> il_faut;

    bool operator==(const Blocage&) const = default;
};

// The deliverables' names, in order, and the blockage when there is one.
struct Assessment {
    std::vector<std::string> livrables;
    std::optional<Blocage> blocage;

    bool operator==(const Assessment&) const = default;
};

// {"nom", "octets", "sha256"}
common::json::Ordered output_json(const Output& output);
// {"raison", "il_faut"}, `il_faut` null when the pass did not say.
common::json::Ordered blocage_json(const Blocage& blocage);

// At most this many outputs are kept, out of the first OUT_LOOKED entries of `out/`.
inline constexpr std::size_t OUT_KEPT = 8;
inline constexpr std::size_t OUT_LOOKED = 64;
inline constexpr std::uint64_t OUT_FILE_MAX = 268'435'456;
inline constexpr std::uint64_t OUT_TOTAL_MAX = 536'870'912;
// A report is read this far to be assessed.
inline constexpr std::size_t REPORT_READ = 16'384;

// The prompt of a pass: the type, who asked, the need quoted as data, and the staged inputs
// ("in/{name}").
std::string prompt(Kind kind, std::string_view requester, std::string_view need,
                   const std::vector<std::string>& inputs);

// The regular files of <workspace>/jobs/<id>/out/, hashed, hidden names and links left out.
std::vector<Output> outputs(const fs::path& workspace, std::string_view id);

// `assess` over the outputs, reports read from `out/` (their first REPORT_READ bytes).
Assessment assess_outputs(Kind kind, const fs::path& workspace, std::string_view id,
                          const std::vector<Output>& outputs, std::string_view final_text);

// Deliverables and blockage from (name, text) pairs, a report's text being its content and a
// deliverable's the empty text, and from the pass's final answer.
Assessment assess(Kind kind, const std::vector<std::pair<std::string, std::string>>& files,
                  std::string_view final_text);

// Notes, bilan, rapport, BLOCAGE.md…: a text file (or a name without extension) whose stem says it
// reports rather than delivers.
bool is_report(std::string_view name);
// The name in lower case, cut before its last "."; the whole of it when it has none.
std::string stem(std::string_view name);

// One line of at most 200 characters without Markdown's heading, list, quote, bold and code marks.
std::string clean_line(std::string_view text);
// The cleaned value after a label made of one of `prefixes` (lower case) and a colon:
// "**Raison :** plus de place" gives "plus de place"; nothing when no label starts the line.
std::optional<std::string> after_prefix(std::string_view line, std::initializer_list<std::string_view> prefixes);

} // namespace dudove::chief::jobs
