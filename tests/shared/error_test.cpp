/*
 * Builds errors from literal values and reads them back, with no file or network access. Each
 * factory fixes the cause, context() adds a layer of text over it, and the accessors must still
 * reach the cause through those layers.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

enum class SampleError { First, Second };
std::string_view error_text(SampleError e) { return e == SampleError::First ? "First failed" : "Second failed"; }

TEST(Error, ChainTextsFromNewestContextDownToCause) {
  auto e = shared::Error::system(ENOENT, "/x/config.json").context("Failed to read config file").context("Start-up");
  EXPECT_EQ(e.kind(), shared::ErrorKind::System);
  EXPECT_EQ(e.errno_value(), ENOENT);
  // to_string gives the newest context alone, joined puts every layer on one line, and detailed
  // numbers the layers below the top from 0.
  EXPECT_EQ(e.to_string(), "Start-up");
  EXPECT_EQ(e.joined(), "Start-up: Failed to read config file: /x/config.json: No such file or directory (os error 2)");
  EXPECT_EQ(e.detailed(),
            "Start-up\n\nCaused by:\n    0: Failed to read config file\n"
            "    1: /x/config.json: No such file or directory (os error 2)");
  // With no context there is nothing below the top line, so the "Caused by" part is left out.
  EXPECT_EQ(shared::Error::text("plain").detailed(), "plain");
}

TEST(Error, ModuleErrorsKeepTheirValueAndType) {
  auto e = shared::Error::module(SampleError::Second).context("while syncing");
  EXPECT_EQ(e.cause_text(), "Second failed");
  EXPECT_EQ(e.module_error<SampleError>(), SampleError::Second);
  EXPECT_TRUE(e.is(SampleError::Second));
  EXPECT_FALSE(e.is(SampleError::First));
  // An error made from text holds no SampleError, so the result is empty rather than a default
  // such as First.
  EXPECT_FALSE(shared::Error::text("x").module_error<SampleError>().has_value());
}

TEST(Error, HttpClassification) {
  auto refused = shared::Error::http(shared::HttpFailure{.connect = true}, 7, "Couldn't connect to server", "http://127.0.0.1:1/");
  EXPECT_TRUE(refused.is_connect_failure());
  EXPECT_FALSE(refused.is_timeout());
  auto status = shared::Error::http_status(404, "http://127.0.0.1:1/a");
  EXPECT_EQ(status.http_status(), 404);
  EXPECT_FALSE(status.is_connect_failure());
  EXPECT_EQ(status.url(), "http://127.0.0.1:1/a");
}

}  // namespace
