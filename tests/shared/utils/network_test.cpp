/*
 * Table tests for two helpers: one joins a relative path to a base address, the other decides
 * whether an error means that no connection could be made. The second works by the kind of error:
 * HTTP client errors go by their flags or status, while plain texts are searched for known
 * phrases. Contexts wrapped around an error must not hide its cause.
 */
#include "utils/network.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using shared::Error;
using shared::HttpFailure;
using shared::utils::is_connect_error;
using shared::utils::url_from_rel_path;

TEST(UrlFromRelPath, JoinsBaseAndPath) {
  struct Case {
    std::string path;
    std::string base;
    std::string url;
  };
  const Case cases[] = {
      {"versions/x/x.json", "empty-url", "empty-url/versions/x/x.json"},
      {"versions/x/x.json", "empty-url///", "empty-url/versions/x/x.json"},
      {"versions/x/x.json", "https://h.example/base/", "https://h.example/base/versions/x/x.json"},
      {"libraries\\org\\a.jar", "https://h", "https://h/libraries/org/a.jar"},
      {"a.txt", "///", "/a.txt"},
      {"a.txt", "", "/a.txt"},
      // Each segment of the path is encoded as one segment of the address.
      {"mods/my mod.jar", "http://h", "http://h/mods/my%20mod.jar"},
      {"versions_extra/Pack #2.json", "http://h", "http://h/versions_extra/Pack%20%232.json"},
      {"versions_extra/What?.json", "http://h", "http://h/versions_extra/What%3F.json"},
      {"a/100%/%41~_-.b", "http://h", "http://h/a/100%25/%2541~_-.b"},
      {"/abs/a", "http://h", "http://h//abs/a"},
      {"ü/ß?#%", "http://h", "http://h/%C3%BC/%C3%9F%3F%23%25"},
      {"bad\xff" "name\xe2\x82", "http://h", "http://h/bad%EF%BF%BDname%EF%BF%BD"},
      {"x\xed\xa0\x80y", "http://h", "http://h/x%EF%BF%BD%EF%BF%BD%EF%BF%BDy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " | " + c.base);
    EXPECT_EQ(url_from_rel_path(c.path, c.base), c.url);
  }
}

TEST(IsConnectError, HttpClientErrorsUseTheClientsClassification) {
  struct Case {
    const char* name;
    Error error;
    bool offline;
  };
  // The connect flag decides, so a time-out counts only together with it. The text of a client
  // error is not searched: the row with "Connection refused" in its message is still false. Of the
  // statuses listed, only 523 counts as offline.
  const Case cases[] = {
      {"connect failure", Error::http({.connect = true}, 7, "Couldn't connect to server", "http://h/"), true},
      {"connect time-out", Error::http({.connect = true, .timeout = true}, 28, "Timeout was reached", "http://h/"),
       true},
      {"body time-out", Error::http({.timeout = true}, 28, "Operation timed out", "http://h/"), false},
      {"body read failure naming a phrase",
       Error::http({}, 18, "connection closed before message completed; Connection refused", "http://h/"), false},
      {"status 523", Error::http_status(523, "http://h/"), true},
      {"status 523 under contexts", Error::http_status(523, "http://h/").context("Error fetching").context("more"),
       true},
      {"status 503", Error::http_status(503, "http://h/"), false},
      {"status 404", Error::http_status(404, "http://h/"), false},
      {"connect failure under a context",
       Error::http({.connect = true}, 6, "Could not resolve host", "http://h/").context("Failed to fetch"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_connect_error(c.error), c.offline);
  }
}

TEST(IsConnectError, OtherErrorsAreSearchedForConnectionPhrases) {
  const char* phrases[] = {
      "peer closed connection without sending TLS close_notify",
      "connection closed",
      "connection reset",
      "connection aborted",
      "broken pipe",
      "SendRequest",
      "connection error",
      "Connection refused",
      "Network is unreachable",
      "Connection timed out",
  };
  for (const char* phrase : phrases) {
    SCOPED_TRACE(phrase);
    // The phrase may stand in the middle of a longer text, and the next check finds it in an outer
    // context whose inner error says nothing about connections.
    EXPECT_TRUE(is_connect_error(Error::text(std::string("login failed: ") + phrase + " (detail)")));
    EXPECT_TRUE(is_connect_error(Error::text("inner").context(std::string("outer: ") + phrase)));
  }

  // System errors count by what they report: a refused connection or an unreachable network does,
  // even under a context, while a missing file does not.
  EXPECT_TRUE(is_connect_error(Error::system(ECONNREFUSED).context("Failed to reach the login service")));
  EXPECT_TRUE(is_connect_error(Error::system(ENETUNREACH)));
  EXPECT_FALSE(is_connect_error(Error::system(ENOENT, "/x").context("Failed to read")));
  // Case matters.
  EXPECT_FALSE(is_connect_error(Error::text("connection refused")));
  EXPECT_FALSE(is_connect_error(Error::text("Connection Closed")));
  // A parsing error goes through the same search and holds none of the phrases.
  EXPECT_FALSE(is_connect_error(Error::json("expected struct VersionManifest")));
}

}  // namespace
