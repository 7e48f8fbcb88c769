#pragma once
// A private folder or home per test, and the small file helpers the tests share.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/home.hpp"
#include "temp_dir.hpp"

namespace test_support {

// The fresh folder itself as the daemon's home, with nothing laid out in it.
class BareHomeFixture : public TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        home_.root = dir_;
    }

    dudove::home::Home home_;
};

} // namespace test_support

namespace store_test {

namespace fs = std::filesystem;

// A home laid out like the daemon's, in "home" under the test's folder.
class HomeFixture : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        if (HasFatalFailure()) return;
        home_.root = dir_ / "home";
        ASSERT_TRUE(home_.ensure_layout());
    }

    dudove::home::Home home_;
};

} // namespace store_test
