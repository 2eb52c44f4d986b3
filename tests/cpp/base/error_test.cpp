/*
 * Checks Error::to_string for each kind: invalid addresses and io errors get a prefix, io errors
 * use the system's message for the code, and plain messages pass unchanged.
 */
#include "core/base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace ombrel {
namespace {

TEST(Error, TextForms) {
  EXPECT_EQ(Error::invalid_address("invalid socket address syntax").to_string(),
            "invalid address: invalid socket address syntax");
  EXPECT_EQ(Error::io(std::error_code(EADDRINUSE, std::system_category())).to_string(),
            "io error: Address already in use");
  EXPECT_EQ(Error::message("settings json not found: x").to_string(), "settings json not found: x");
}

}  // namespace
}  // namespace ombrel
