// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/offline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "auth/auth_flow.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using launcher::auth::AuthData;
using launcher::auth::AuthMessageProvider;
using launcher::auth::OfflineAuthProvider;
using launcher::auth::offline_uuid;
using launcher::auth::UserInfo;

// The two literal UUIDs pin the result for a name: a change in the hashing or the namespace would
// give existing players another identity. The comparisons after them show that the result is
// repeatable and depends on letter case.
TEST(OfflineUuid, IsTheVersion3NameBasedUuidOverTheDnsNamespace) {
  EXPECT_EQ(offline_uuid("Steve"), "e9df5bd1-28bb-31c6-8eb0-4ad41f47d874");
  EXPECT_EQ(offline_uuid("Player_1"), "5426d833-7025-3c24-84fb-6442620f53a9");
  EXPECT_EQ(offline_uuid("Steve"), offline_uuid("Steve"));
  EXPECT_NE(offline_uuid("steve"), offline_uuid("Steve"));
  // The names include an empty one and one whose letters take several bytes in UTF-8; the layout
  // has to hold for both.
  for (const char* name : {"", "a", "Игрок", "0123456789abcdef"}) {
    const std::string u = offline_uuid(name);
    ASSERT_EQ(u.size(), 36u) << name;
    for (std::size_t i = 0; i < u.size(); ++i) {
      // 32 hex digits in groups of 8, 4, 4, 4 and 12 put the four dashes at these indexes and make
      // 36 characters.
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(u[i], '-') << u;
      } else {
        EXPECT_TRUE((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f')) << u;
      }
    }
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
    // variant bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(u[14], '3') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
  }
}

TEST(OfflineAuthProvider, NewAccountWaitsForTheNicknameStoredOneNeedsNothing) {
  shared::runtime::Runtime runtime(2, 1);
  OfflineAuthProvider provider;
  EXPECT_EQ(provider.get_name(), "Offline");
  EXPECT_FALSE(provider.get_auth_url());

  auto messages = AuthMessageProvider::create(runtime, {});
  // The login blocks until a nickname arrives, so it runs on its own thread while this one waits
  // for the request and answers it.
  auto login = std::async(std::launch::async, [&] {
    return runtime.block_on(launcher::auth::perform_auth(provider, std::nullopt, messages));
  });
  while (!runtime.block_on(messages->is_offline_nickname_requested())) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(runtime.block_on(messages->get_message()));  // no window with a link
  runtime.block_on(messages->set_offline_nickname("Player_1"));
  ASSERT_EQ(login.wait_for(10s), std::future_status::ready);
  auto data = login.get();
  ASSERT_TRUE(data);
  // The nickname itself serves as the access token, and the UUID is the one offline_uuid gives for
  // Player_1.
  EXPECT_EQ(*data, AuthData("Player_1", std::nullopt, UserInfo("5426d833-7025-3c24-84fb-6442620f53a9", "Player_1")));

  // A stored account checks out at once, without asking.
  auto again = runtime.block_on(launcher::auth::perform_auth(provider, *data, messages));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *data);
  // The same message provider is used for both logins, so false also shows that the first request
  // was cleared.
  EXPECT_FALSE(runtime.block_on(messages->is_offline_nickname_requested()));
}

}  // namespace
