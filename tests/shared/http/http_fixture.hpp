// What the HTTP client tests share: a runtime, a loopback server, a client.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "support/test_server.hpp"

namespace http_test {

class HttpTest : public ::testing::Test {
 protected:
  std::shared_ptr<shared::http::Client> make_client(shared::http::ClientOptions options = {}) {
    auto client = shared::http::Client::create(std::move(options));
    EXPECT_TRUE(client.has_value());
    return client ? *client : nullptr;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  shared::runtime::Runtime runtime{2, 1};
  test_support::TestServer server;
};

}  // namespace http_test
