/*
 * Drives the HTTP client against a loopback server and checks both ends of an exchange: what the
 * caller gets back and what the server recorded. A test registers replies by path, makes a client
 * through the fixture and blocks on the client's coroutines with `run`, so the requests it made
 * have ended when it reads the server's log. The log is in order of arrival, which is why
 * sequential calls can be checked by index. The tests of the encoding functions call them directly
 * and send nothing.
 */
#include "http/client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <string>
#include <vector>

#include "http_fixture.hpp"
#include "utils/network.hpp"

namespace {

using namespace std::chrono_literals;
using shared::http::Bytes;
using shared::http::Client;
using shared::http::Headers;
using test_support::RecordedRequest;
using test_support::Reply;

// Adds nothing to the fixture: TEST_F takes the suite's name from the class, so these tests need a
// type of their own.
class HttpClient : public http_test::HttpTest {};

// The counter is an int because an unsigned char would wrap from 255 to 0 and never end the loop.
// The first byte is NUL, so code that treated this body as a C string would see it as empty.
std::string every_byte_value() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST_F(HttpClient, GetsBodiesAsTextBytesAndJson) {
  server.on_get("/text", Reply::text("héllo"));
  server.on_get("/bin", every_byte_value());
  server.on_get("/doc", Reply::json(R"({"a":1})"));
  auto client = make_client();

  EXPECT_EQ(run(client->get_text(server.url("/text"))), "héllo");
  auto bytes = run(client->get_bytes(server.url("/bin")));
  ASSERT_TRUE(bytes.has_value());
  auto expected = every_byte_value();
  EXPECT_EQ(*bytes, Bytes(expected.begin(), expected.end()));
  EXPECT_EQ(run(client->get_json(server.url("/doc"))), R"({"a":1})");

  auto requests = server.requests();
  // An ASSERT, since the indexing below would run past the end of a shorter log.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("User-Agent"), "brelvix-launcher");
  // The third request is the JSON one. The test passed no headers to it, so `get_json` adds this
  // one by itself.
  EXPECT_EQ(requests[2].header("Accept"), "application/json");
}

TEST_F(HttpClient, ResponseCarriesStatusHeadersAndAddress) {
  server.on_get("/a", Reply::text("x").with_header("X-Thing", "42"));
  auto client = make_client();
  auto response = run(client->get(server.url("/a?q=1")));
  ASSERT_TRUE(response.has_value()) << response.error().detailed();
  EXPECT_EQ(response->status, 200);
  // Registered as "X-Thing" and looked up in lower case: header names are compared without regard
  // to case.
  EXPECT_EQ(response->header("x-thing"), "42");
  EXPECT_EQ(response->url, server.url("/a?q=1"));
  // The route "/a" answers although the request has a query: routes match on the path, while
  // `target` keeps the address as it was sent.
  EXPECT_EQ(server.requests().at(0).target, "/a?q=1");
}

TEST_F(HttpClient, PostsFormAndJsonBodiesAsSentWithCustomHeaders) {
  // Echoes the body, so the encoded form can be read from the reply itself.
  server.on_post("/form", [](const RecordedRequest& r) { return Reply::text("got " + r.body); });
  server.on_post("/json", [](const RecordedRequest&) { return Reply::json("{}"); });
  auto client = make_client();

  auto form = run(client->post_form(server.url("/form"), {{"grant type", "a&b=c"}, {"name", "ü~*"}},
                                    {.headers = {{"Accept", "application/json"}}}));
  ASSERT_TRUE(form.has_value()) << form.error().detailed();
  // The blank becomes "+", "&" and "=" inside a value become %26 and %3D so that they do not split
  // the pair, and "ü" becomes its two UTF-8 bytes, %C3%BC. "~" is escaped in a form while "*" is
  // not.
  EXPECT_EQ(form->body, "got grant+type=a%26b%3Dc&name=%C3%BC%7E*");

  const std::string json = R"({"token":"abc","n":[1,2]})";
  auto posted = run(client->post_json(server.url("/json"), json, {.headers = {{"Authorization", "Bearer t0k"}}}));
  ASSERT_TRUE(posted.has_value()) << posted.error().detailed();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[1].body, json);
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer t0k");
  // libcurl can add "Expect: 100-continue" to a POST and hold the body back until the server
  // agrees. The request has to go out without it.
  EXPECT_FALSE(requests[1].header("Expect").has_value());
}

TEST_F(HttpClient, FormEncoding) {
  EXPECT_EQ(shared::http::form_urlencode({}), "");
  // An empty name or value keeps its "=", so the text still splits into two pairs.
  EXPECT_EQ(shared::http::form_urlencode({{"a", ""}, {"", "b"}}), "a=&=b");
  EXPECT_EQ(shared::http::form_urlencode({{"k", "A-z0.9_*"}}), "k=A-z0.9_*");
  // A blank turns into "+", so a literal "+" has to turn into %2B for the two to stay apart.
  EXPECT_EQ(shared::http::form_urlencode({{"redirect_uri", "http://127.0.0.1:80/x?y=1 2+3"}}),
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A80%2Fx%3Fy%3D1+2%2B3");
  // One path segment or query value: unreserved characters only, a blank as %20.
  EXPECT_EQ(shared::http::percent_encode("A-z0.9_~"), "A-z0.9_~");
  // Unlike the form encoding, this escapes "*" as %2A and writes a blank as %20. Since "/" becomes
  // %2F, the "/../" inside the value cannot climb out of its path segment.
  EXPECT_EQ(shared::http::percent_encode("a b/../c?d=1&e*\xC3\xA9"), "a%20b%2F..%2Fc%3Fd%3D1%26e%2A%C3%A9");
}

TEST_F(HttpClient, RawStatusGivesErrorRepliesWithTheirBodies) {
  server.on("/token", Reply::status_code(400, R"({"error":"authorization_pending"})"));
  auto client = make_client();

  // With `raw_status` a 400 is an ordinary response whose body the caller can read. The same
  // request without it, below, ends as an error that carries the status.
  auto raw = run(client->post_form(server.url("/token"), {{"code", "x"}}, {.raw_status = true}));
  ASSERT_TRUE(raw.has_value()) << raw.error().detailed();
  EXPECT_EQ(raw->status, 400);
  EXPECT_EQ(raw->body, R"({"error":"authorization_pending"})");

  auto refused = run(client->post_form(server.url("/token"), {{"code", "x"}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().http_status(), 400);
}

TEST_F(HttpClient, RedirectsFollowedOrNot) {
  server.on_get("/target", "arrived");
  server.on("/moved", Reply::redirect("/target", 302));
  auto following = make_client();
  auto followed = run(following->get(server.url("/moved")));
  ASSERT_TRUE(followed.has_value()) << followed.error().detailed();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  // The response reports the address it finally came from, not the one asked for.
  EXPECT_EQ(followed->url, server.url("/target"));

  auto staying = make_client({.follow_redirects = false});
  auto not_followed = run(staying->get(server.url("/moved")));
  ASSERT_TRUE(not_followed.has_value()) << not_followed.error().detailed();
  EXPECT_EQ(not_followed->status, 302);
  EXPECT_EQ(not_followed->header("Location"), "/target");
  // One visit in total: the second client stopped at the 302 and left the target alone.
  EXPECT_EQ(server.requests_to("/target").size(), 1u);
}

TEST_F(HttpClient, AddressesWithSpacesReachTheirFiles) {
  server.on_get("/files/My Pack/a b.txt", "with spaces");
  auto client = make_client();
  EXPECT_EQ(run(client->get_text(server.url("/files/My Pack/a b.txt"))), "with spaces");
  // An address already escaped is sent as it is, not escaped twice.
  EXPECT_EQ(run(client->get_text(server.url("/files/My%20Pack/a%20b.txt"))), "with spaces");
  // Streams go through the same address encoding, and the blank in the query is escaped as well as
  // those in the path.
  auto stream = run(client->get_stream(server.url("/files/My Pack/a b.txt?q=x y")));
  ASSERT_TRUE(stream.has_value()) << stream.error().detailed();
  EXPECT_EQ(stream->status(), 200);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/files/My%20Pack/a%20b.txt");
  EXPECT_EQ(requests[1].target, "/files/My%20Pack/a%20b.txt");
  EXPECT_EQ(requests[2].target, "/files/My%20Pack/a%20b.txt?q=x%20y");
}

// Names the program itself puts into an address (an instance's name, an
// id) reach the file of that name, "#", "?" and "%" included.
TEST_F(HttpClient, NamesPutIntoAnAddressReachTheirFiles) {
  auto client = make_client();
  for (std::string name : {"Pack #2", "What?", "100%", "a%41", "x&y=1;+"}) {
    SCOPED_TRACE(name);
    const std::string rel = "versions_extra/" + name + ".json";
    server.on_get("/" + rel, Reply::text("document of " + name));
    // `url_from_rel_path` has to escape the name before the client sees the address. The client
    // leaves a valid escape alone, so a raw "a%41" would reach the server as "aA", and a raw "#"
    // would cut the name off as a fragment.
    EXPECT_EQ(run(client->get_text(shared::utils::url_from_rel_path(rel, server.base_url()))), "document of " + name);
  }
}

TEST_F(HttpClient, WhatTheClientEncodesInAnAddress) {
  using shared::http::encode_url;
  // A "%" followed by two hex digits counts as an escape and stays. Any other "%" becomes %25:
  // "100%/" gives "100%25/", "%zz" gives "%25zz", and "%4" at the end gives "%254". Characters
  // that divide an address, such as "?", "#", "&" and the brackets of an IPv6 host, are left as
  // they are.
  const std::pair<std::string, std::string> rows[] = {
      {"http://h/a b", "http://h/a%20b"},
      {"http://h/a%20b%2f", "http://h/a%20b%2f"},
      {"http://h/100%/%zz%4", "http://h/100%25/%25zz%254"},
      {"http://h/\"<>\\^`{|}", "http://h/%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"http://h/\t\x7f\xC3\xA9", "http://h/%09%7F%C3%A9"},
      {"http://h:8/a?q=a b&r=1#f g", "http://h:8/a?q=a%20b&r=1#f%20g"},
      {"http://u@h/p/;x=1,2+3!$&'()*~", "http://u@h/p/;x=1,2+3!$&'()*~"},
      {"http://[::1]:8/", "http://[::1]:8/"},
      {"https://h", "https://h"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(encode_url(in), out) << in;
}

TEST_F(HttpClient, DecodesGzipAndChunkedBodies) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  server.on_get("/gz", Reply::gzip(text));
  server.on_get("/chunked", Reply::chunked(text, 1000));
  auto gz_and_chunked = Reply::gzip(text);
  // Sends the compressed body in chunks, so the client has to join the chunks before it can
  // decompress them.
  gz_and_chunked.chunk_size = 777;
  server.on_get("/both", gz_and_chunked);
  auto client = make_client();

  EXPECT_EQ(run(client->get_text(server.url("/gz"))), text);
  EXPECT_EQ(run(client->get_text(server.url("/chunked"))), text);
  EXPECT_EQ(run(client->get_text(server.url("/both"))), text);
  const auto requests = server.requests();
  auto accept = requests.at(0).header("Accept-Encoding");
  ASSERT_TRUE(accept.has_value());
  EXPECT_NE(accept->find("gzip"), std::string_view::npos);
  // Shows that the server really compressed the text: a reply sent plain under the same route
  // would have passed the comparisons above.
  EXPECT_LT(gz_and_chunked.body.size(), text.size() / 4);
}

TEST_F(HttpClient, ConcurrentRequestsReuseAHandfulOfConnections) {
  server.on_get("/f", "payload");
  auto client = make_client();
  constexpr int rounds = 10, width = 5;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::future<shared::Result<std::string>>> batch;
    for (int i = 0; i < width; ++i) {
      // `use_future` starts the request and returns at once, so the five of a round can overlap.
      // The round then waits for them all, which leaves their connections idle for the next round
      // to take.
      batch.push_back(asio::co_spawn(runtime.executor(), client->get_text(server.url("/f")), asio::use_future));
    }
    for (auto& f : batch) EXPECT_EQ(f.get(), "payload");
  }
  auto stats = server.stats();
  EXPECT_EQ(stats.requests, std::size_t{rounds * width});
  // 50 requests over at most 5 connections: a client that opened one for each request would reach
  // 50.
  EXPECT_LE(stats.connections_accepted, std::size_t{width});
  EXPECT_GE(stats.max_in_flight, 1u);
}

TEST_F(HttpClient, ARequestOutlivesTheCallersHandleOnTheClient) {
  server.on_get("/a", "still here");
  // An awaitable does not run until it is awaited or spawned, and the temporary handle dies at the
  // end of this statement. The task itself must therefore keep the client alive.
  auto task = make_client()->get_text(server.url("/a"));  // the handle is gone before the task starts
  EXPECT_EQ(run(std::move(task)), "still here");
}

TEST_F(HttpClient, HeadLimitStopsAtTheHead) {
  // The head arrives at once; the body only after the limit has passed.
  server.on_get("/slow-body", Reply::text("late").with(test_support::Behaviour::StallAfterHeaders, 300ms));
  auto client = make_client();
  // The 100 ms limit is shorter than the 300 ms wait for the body, so this succeeds only if the
  // limit stops counting once the head is in.
  auto text = run(client->get_text(server.url("/slow-body"), {.head_timeout = 100ms}));
  ASSERT_TRUE(text.has_value()) << text.error().detailed();
  EXPECT_EQ(*text, "late");
}

}  // namespace
