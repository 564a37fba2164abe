/*
 * Covers the extra metadata document that accompanies a version, and the authentication back-end
 * it may name. Back-ends are first turned into ids and rebuilt from them, with the log watched for
 * the warning that an unknown id causes. The document tests then parse JSON and compare either the
 * re-serialized text or the error text, so one table pins defaults, key order and messages
 * together. The remaining tests cover which include and object paths are accepted, and a full
 * round trip through a saved file.
 */
#include "version/extra_version_metadata.hpp"

#include <gtest/gtest.h>

#include "logs.hpp"
#include "support/temp_dir.hpp"
#include "test_data.hpp"

namespace evm = shared::version::extra_version_metadata;
namespace json = shared::json;
using version_test::data;

namespace {

TEST(AuthBackend, Ids) {
  struct Case {
    evm::AuthBackend backend;
    std::string_view id;
  };
  // The id is a prefix and, for two kinds, a payload: the whole address for Telegram, the client
  // id alone for Ely.by. The secret never becomes part of the id.
  const Case cases[] = {
      {evm::TelegramAuthBackend{"https://tg.example/auth_bot/login_v2"}, "telegram_https://tg.example/auth_bot/login_v2"},
      {evm::TelegramAuthBackend{""}, "telegram_"},
      {evm::ElyByAuthBackend{"launcher-id", "secret"}, "elyby_launcher-id"},
      {evm::MicrosoftAuthBackend{}, "microsoft"},
      {evm::OfflineAuthBackend{}, "offline"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.backend.get_id(), c.id);
    // Rebuilt from the id: the same back-end, an Ely.by one without its secret.
    auto expected = c.backend;
    // The id cannot restore the secret, so it is blanked in the expected value before comparing.
    if (auto* ely = std::get_if<evm::ElyByAuthBackend>(&expected)) ely->client_secret.clear();
    EXPECT_EQ(evm::AuthBackend::from_id(c.id), expected) << c.id;
  }
}

TEST(AuthBackend, FromId) {
  struct Case {
    std::string_view id;
    evm::AuthBackend backend;
    bool warned;
  };
  const Case cases[] = {
      {"microsoft", evm::MicrosoftAuthBackend{}, false},
      {"microsoft_anything", evm::MicrosoftAuthBackend{}, false},
      {"offline", evm::OfflineAuthBackend{}, false},
      {"offline_x_y", evm::OfflineAuthBackend{}, false},
      {"telegram_http://a_b/c_d", evm::TelegramAuthBackend{"http://a_b/c_d"}, false},
      {"telegram_", evm::TelegramAuthBackend{""}, false},
      {"elyby_client", evm::ElyByAuthBackend{"client", ""}, false},
      {"elyby_client_secret", evm::ElyByAuthBackend{"client", ""}, false},
      {"elyby_", evm::ElyByAuthBackend{"", ""}, false},
      {"telegram", evm::MicrosoftAuthBackend{}, true},
      {"elyby", evm::MicrosoftAuthBackend{}, true},
      {"Microsoft", evm::MicrosoftAuthBackend{}, true},
      {"Offline_x", evm::MicrosoftAuthBackend{}, true},
      {"", evm::MicrosoftAuthBackend{}, true},
      {"github_x", evm::MicrosoftAuthBackend{}, true},
  };
  for (const auto& c : cases) {
    // Declared outside the inner block because the callback holds a reference to it: the vector
    // has to outlive the listener, which ends with the block before the records are examined.
    std::vector<shared::logs::Record> records;
    {
      auto listener = shared::logs::add_listener([&](const shared::logs::Record& r) { records.push_back(r); });
      EXPECT_EQ(evm::AuthBackend::from_id(c.id), c.backend) << c.id;
    }
    if (c.warned) {
      // Must stop here on a mismatch, since the next lines index the first record.
      ASSERT_EQ(records.size(), 1u) << c.id;
      EXPECT_EQ(records[0].level, shared::logs::Level::Warn);
      EXPECT_EQ(records[0].target, "shared::version::extra_version_metadata");
      EXPECT_EQ(records[0].message, "Unknown auth backend id: " + std::string(c.id));
    } else {
      EXPECT_TRUE(records.empty()) << c.id;
    }
  }
}

// Folds success and failure into one string, so a table row can expect either; the "error: "
// prefix keeps the two apart.
std::string outcome(std::string_view text) {
  auto r = evm::ExtraVersionMetadata::parse(text);
  return r ? r->serialize() : "error: " + r.error().cause_text();
}

// Every key is written even when nothing was given: null for the optional values and an empty
// array for the lists.
constexpr std::string_view EMPTY_WRITTEN =
    R"({"auth_backend":null,"include":[],"resources_url_base":null,"extra_forge_libs":[],"recommended_xmx":null})";

std::string with_backend(std::string_view backend) {
  return R"({"auth_backend":)" + std::string(backend) +
         R"(,"include":[],"resources_url_base":null,"extra_forge_libs":[],"recommended_xmx":null})";
}

TEST(ExtraVersionMetadata, Reading) {
  struct Case {
    std::string what, text, expected;
  };
  // Unknown keys such as "x" and "skip" are ignored, and input key order has no effect on the
  // output. An include needs only `path`; overwrite and delete_extra default to true, recursive to
  // false, and switching overwrite off leaves delete_extra on. The lists may be left out but not
  // be null. `type` may follow the other back-end keys, and its Ely.by spelling is "ely.by", not
  // the "elyby" used in ids. A missing key is reported at the closing brace: column 49 for the
  // absent client_secret.
  const Case cases[] = {
      {"empty document", "{}", std::string(EMPTY_WRITTEN)},
      {"nulls where allowed", R"({"auth_backend":null,"resources_url_base":null,"recommended_xmx":null,"x":[1]})",
       std::string(EMPTY_WRITTEN)},
      {"include with only a path", R"({"include":[{"path":"mods"}]})",
       R"({"auth_backend":null,"include":[{"path":"mods","overwrite":true,"delete_extra":true,"recursive":false,"objects":[]}],)"
       R"("resources_url_base":null,"extra_forge_libs":[],"recommended_xmx":null})"},
      {"include without overwrite keeps delete_extra", R"({"include":[{"overwrite":false,"path":"config","skip":1}]})",
       R"({"auth_backend":null,"include":[{"path":"config","overwrite":false,"delete_extra":true,"recursive":false,"objects":[]}],)"
       R"("resources_url_base":null,"extra_forge_libs":[],"recommended_xmx":null})"},
      {"telegram", R"({"auth_backend":{"auth_base_url":"https://t.example","type":"telegram"}})",
       with_backend(R"({"type":"telegram","auth_base_url":"https://t.example"})")},
      {"ely.by", R"({"auth_backend":{"type":"ely.by","client_secret":"s","client_id":"c"}})",
       with_backend(R"({"type":"ely.by","client_id":"c","client_secret":"s"})")},
      {"microsoft with an unknown key", R"({"auth_backend":{"type":"microsoft","client_id":"c"}})",
       with_backend(R"({"type":"microsoft"})")},
      {"offline", R"({"auth_backend":{"type":"offline"}})", with_backend(R"({"type":"offline"})")},
      // errors
      {"include null", R"({"include":null})", "error: invalid type: null, expected a sequence at line 1 column 15"},
      {"extra_forge_libs null", R"({"extra_forge_libs":null})", "error: invalid type: null, expected a sequence at line 1 column 24"},
      {"document of the wrong kind", R"("x")", R"(error: invalid type: string "x", expected struct ExtraVersionMetadata at line 1 column 3)"},
      {"include of the wrong kind", R"({"include":["mods"]})", R"(error: invalid type: string "mods", expected struct Include at line 1 column 18)"},
      {"object of the wrong kind", R"({"include":[{"path":"a","objects":[1]}]})",
       "error: invalid type: integer `1`, expected struct Object at line 1 column 36"},
      {"include without path", R"({"include":[{"overwrite":true}]})", "error: missing field `path` at line 1 column 30"},
      {"object without url", R"({"include":[{"path":"a","objects":[{"path":"a/b","sha1":"s"}]}]})",
       "error: missing field `url` at line 1 column 60"},
      {"object with nothing", R"({"include":[{"path":"a","objects":[{}]}]})", "error: missing field `path` at line 1 column 37"},
      {"flag not a boolean", R"({"include":[{"path":"a","overwrite":"yes"}]})",
       R"(error: invalid type: string "yes", expected a boolean at line 1 column 41)"},
      {"flag given twice", R"({"include":[{"path":"a","recursive":true,"recursive":true}]})",
       "error: duplicate field `recursive` at line 1 column 52"},
      {"bad library", R"({"extra_forge_libs":[{"sha1":"s"}]})", "error: missing field `name` at line 1 column 33"},
      {"back-end not an object", R"({"auth_backend":[]})",
       "error: invalid type: sequence, expected internally tagged enum AuthBackend at line 1 column 18"},
      {"back-end without type", R"({"auth_backend":{"client_id":"c"}})", "error: missing field `type` at line 1 column 33"},
      {"type given twice", R"({"auth_backend":{"type":"offline","type":"microsoft"}})",
       "error: duplicate field `type` at line 1 column 40"},
      {"unknown type", R"({"auth_backend":{"type":"elyby"}})",
       "error: unknown variant `elyby`, expected one of `telegram`, `ely.by`, `microsoft`, `offline` at line 1 column 31"},
      {"ely.by without secret", R"({"auth_backend":{"type":"ely.by","client_id":"c"}})",
       "error: missing field `client_secret` at line 1 column 49"},
      {"telegram address not text", R"({"auth_backend":{"type":"telegram","auth_base_url":null}})",
       "error: invalid type: null, expected a string at line 1 column 55"},
      {"telegram address given twice", R"({"auth_backend":{"type":"telegram","auth_base_url":"a","auth_base_url":"a"}})",
       "error: duplicate field `auth_base_url` at line 1 column 70"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(c.text), c.expected);
  }
}

TEST(ExtraVersionMetadata, PathsStayInsideTheInstance) {
  struct Case {
    std::string_view path;
    // `root` is compared only when the include parses, so its value in refused rows has no effect.
    bool include_ok, object_ok, root;
  };
  // Paths are judged by whole components. "..a/b.." passes because neither part is exactly "..",
  // whereas "mods/.." is refused even though it would resolve to the instance directory itself. An
  // empty path or one made only of "." parts means the root, which an include may name but an
  // object may not, as an object has to be a file.
  const Case cases[] = {
      {"mods", true, true, false},
      {"config/a.toml", true, true, false},
      {"./mods/a.jar", true, true, false},
      {"a/./b", true, true, false},
      {"..a/b..", true, true, false},
      {"", true, false, true},
      {".", true, false, true},
      {"./", true, false, true},
      {"./.", true, false, true},
      {"..", false, false, false},
      {"mods/../../x", false, false, false},
      {"mods/..", false, false, false},
      {"/etc/passwd", false, false, false},
      {"/", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    const std::string include = R"({"include":[{"path":")" + std::string(c.path) + R"("}]})";
    auto r = evm::ExtraVersionMetadata::parse(include);
    EXPECT_EQ(bool(r), c.include_ok);
    if (r) {
      EXPECT_EQ(r->include[0].is_instance_root(), c.root);
    }
    // The surrounding include is a valid one, so a failure here can come only from the object's
    // own path.
    const std::string object = R"({"include":[{"path":"mods","objects":[{"path":")" + std::string(c.path) + R"(","sha1":"s","url":"u"}]}]})";
    EXPECT_EQ(bool(evm::ExtraVersionMetadata::parse(object)), c.object_ok);
  }
  auto r = evm::ExtraVersionMetadata::parse(R"({"include":[{"path":"a","objects":[{"path":"../x","sha1":"s","url":"u"}]}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause_text(),
            R"(invalid value: string "../x", expected a file path inside the instance directory at line 1 column 49)");
  // The raw literal leaves the escape to the JSON reader, which decodes it to a NUL byte; the path
  // is then refused.
  r = evm::ExtraVersionMetadata::parse(R"({"include":[{"path":"a\u0000b"}]})");
  EXPECT_FALSE(r);
}

// Exact text is compared, so a change in key order or spacing of the written form breaks this test
// and calls for a new golden file.
TEST(ExtraVersionMetadata, GoldenWrittenFormAndSave) {
  auto doc = evm::ExtraVersionMetadata::parse(data("extra_metadata.json"));
  ASSERT_TRUE(doc) << doc.error().detailed();
  EXPECT_EQ(doc->serialize(), data("extra_metadata.golden.json"));
  EXPECT_EQ(doc->recommended_xmx, "6G");
  ASSERT_EQ(doc->include.size(), 3u);
  EXPECT_TRUE(doc->include[2].is_instance_root());

  test_support::TempDir t;
  const auto file = t / "My pack.json";
  ASSERT_TRUE(doc->save(file));
  EXPECT_EQ(test_support::read_file(file), data("extra_metadata.golden.json"));
  // Reading the saved text back must give an equal document, which shows that writing loses
  // nothing the type holds.
  auto back = evm::ExtraVersionMetadata::parse(test_support::read_file(file));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *doc);

  // Saving does not create missing parent directories; it reports failure instead.
  EXPECT_FALSE(doc->save(t / "missing/dir/x.json"));
}

}  // namespace
