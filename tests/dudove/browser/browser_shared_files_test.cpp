// The daemon's site policy and opener read the browser extension's own files: what is compiled in
// is those files, byte for byte.
#include <string_view>

#include <gtest/gtest.h>

#include "browser/seal.hpp"
#include "temp_dir.hpp"

namespace dudove::browser::site {
extern const std::string_view psl_snapshot;
extern const std::string_view blocked_snapshot;
extern const std::string_view seal_script;
}

namespace {

TEST(SharedFiles, AreTheExtensionsFiles) {
    namespace site = dudove::browser::site;
    const std::filesystem::path dir = EXTENSION_DIR;
    EXPECT_EQ(site::psl_snapshot, test_support::slurp(dir / "psl.txt"));
    EXPECT_EQ(site::blocked_snapshot, test_support::slurp(dir / "blocked-sites.json"));
    EXPECT_EQ(site::seal_script, test_support::slurp(dir / "cookie-seal.js"));
    const auto& labels = dudove::browser::seal::shared();
    EXPECT_NE(site::seal_script.find("const COPY_LABEL = \"" + labels.encryption_label + "\";"), std::string_view::npos);
    EXPECT_NE(site::seal_script.find("const SIGN_LABEL = \"" + labels.signature_label + "\";"), std::string_view::npos);
}

} // namespace
