// The demo instance server: two complete instances on a loopback port.
//
//   brelvix_demo_server [--port N] [--parent-pid N] [--corrupt-library] [--game-exit-code N] [--game-seconds N]
//                       [--update-archive FILE [--update-version ID] [--update-signing-key PEM]
//                        [--update-signed-version ID] [--update-tamper] [--update-unsigned]] [--instance-name NAME]
//                       [--twin-instance] [--trickle PATH] [--logging-instance] [--forge-instance]
//                       [--revision N [--withhold-revision]]
//
// It serves the instance list (/data/version_manifest.json), a chain of two
// version documents (a base and a loader-like child), extra metadata with the
// offline back-end and an include rule, the client jar holding a tiny game,
// two libraries (one with a .sha1 file, one with its digest in the document),
// one native jar, an asset index with its objects, a stand-in agent jar, and
// the update version file holding this build's identifier. A second instance,
// "Brelvix Legacy", is shaped like a game of the LWJGL 2 years (see `legacy`).
// Every document is
// written with the launcher's own records, and every digest is computed from
// the bytes served. Each request is logged to standard output.
//
// The port is its own: when another program listens there, the server says
// so and ends with status 1 (no port sharing). "demo instance server on
// <address>" on standard output tells that it listens. With --parent-pid it
// ends when that process (its parent) ends, however that ends.
//
// Options for tests of the failure roads:
//   --corrupt-library   one library (demo-lib-b) is served with bytes that do
//                       not match the SHA-1 its version document states;
//   --game-exit-code N  the game is started with -Dbrelvix.demo.exit=N and so
//                       ends with status N;
//   --game-seconds N    the game runs N seconds (-Dbrelvix.demo.seconds=N)
//                       instead of its default 3;
//   --instance-name NAME the demo instance is called NAME, its extra
//                       metadata served as versions_extra/NAME.json (for
//                       names with "#", "?" or "%" in them);
//   --twin-instance     a third instance, "Brelvix Twin", on the demo
//                       instance's game version: both share its natives
//                       folder (for syncs of one while the other's game runs);
//   --trickle PATH      the file served at PATH (e.g. /files/demo-client.jar)
//                       comes one byte every 100 ms;
//   --logging-instance  one more instance, "Brelvix Logging", shaped like
//                       1.12.2: `minecraftArguments` and a `logging` entry
//                       whose logger configuration file is served too.
//   --forge-instance    one more instance, "Brelvix Forge", shaped like a
//                       Forge installer's document of the 1.13 to 1.16 years:
//                       it inherits the demo base and its `arguments` hold
//                       only a `game` list (no `jvm`).
//   --revision N        the demo instance's own document (demo-1.0) is its
//                       revision N: served at /versions/demo-1.0-rN.json,
//                       with the JVM argument -Dbrelvix.demo.revision=N;
//   --withhold-revision that document is listed but answers 404 (a server
//                       that lists a version before it can serve it).
//
// Updates: the version file holds this build's identifier, so its update
// window finds it up to date. With --update-archive, FILE is served as the
// update archive with its Ed25519 signature beside it (.sig), made with the
// build's own signing key (update_signing/ in the build folder) or the key
// of --update-signing-key, and the version file holds --update-version. The
// signature names the release: --update-signed-version, else the published one.
//   --update-tamper     one byte of the archive is changed after signing;
//   --update-unsigned   no signature is served.
#include <CLI/CLI.hpp>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "build_settings.hpp"
#include "build_version.hpp"
#include "files.hpp"
#include "json/json.hpp"
#include "utils/network.hpp"
#include "utils/release_signature.hpp"
#include "version/asset_metadata.hpp"
#include "version/extra_version_metadata.hpp"
#include "version/version_manifest.hpp"
#include "version/version_metadata.hpp"

namespace {

namespace vm = shared::version::version_metadata;
namespace evm = shared::version::extra_version_metadata;
namespace am = shared::version::asset_metadata;
namespace man = shared::version::version_manifest;

struct Served {
  std::string body;
  std::string type;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "demo server: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha1(std::string_view bytes) {
  shared::files::Sha1 h;
  h.update(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  return h.hex_digest();
}

struct Options {
  int port = 0;
  std::optional<int> parent_pid;
  bool corrupt_library = false;
  std::optional<int> game_exit_code;
  std::optional<int> game_seconds;
  std::string update_archive;
  std::string update_version = std::string(build_config::version);
  std::optional<std::string> update_signed_version;
  std::string update_signing_key = BRELVIX_DEMO_SIGNING_KEY;
  bool update_tamper = false;
  bool update_unsigned = false;
  std::optional<std::string> instance_name;
  bool twin_instance = false;
  std::string trickle;
  bool logging_instance = false;
  bool forge_instance = false;
  int revision = 1;
  bool withhold_revision = false;
};

// The Ed25519 signature of `data` with the private key in the PEM file `key_file`.
std::string sign(std::string_view data, const std::string& key_file) {
  std::FILE* f = std::fopen(key_file.c_str(), "r");
  EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  if (!key) {
    std::fprintf(stderr, "demo server: no signing key in %s\n", key_file.c_str());
    std::exit(1);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t length = 0;
  std::string signature;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &length, bytes, data.size()) == 1) {
    signature.resize(length);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length, bytes, data.size()) != 1) {
      signature.clear();
    }
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (signature.empty()) {
    std::fprintf(stderr, "demo server: cannot sign with %s\n", key_file.c_str());
    std::exit(1);
  }
  return signature;
}

class Instance {
 public:
  Instance(std::string base, const Options& options) : base_(std::move(base)), options_(options) {}

  std::map<std::string, Served> build() {
    const std::string files = BRELVIX_DEMO_FILES;
    auto client = add("/files/demo-client.jar", read_file(files + "/demo-client.jar"), "application/java-archive");
    // Found through its repository base and its .sha1 file.
    auto lib_a = read_file(files + "/demo-lib-a.jar");
    add("/libraries/dev/brelvix/demo-lib-a/1.0/demo-lib-a-1.0.jar", lib_a, "application/java-archive");
    add("/libraries/dev/brelvix/demo-lib-a/1.0/demo-lib-a-1.0.jar.sha1", sha1(lib_a), "text/plain");
    // Its address and digest in the document, no .sha1 file.
    auto lib_b = add("/files/demo-lib-b-1.0.jar", read_file(files + "/demo-lib-b.jar"), "application/java-archive");
    if (options_.corrupt_library) {
      // The document keeps the digest of the real jar; the bytes served are not it.
      files_["/files/demo-lib-b-1.0.jar"].body += "corrupted in transit";
    }
    auto natives =
        add("/files/demo-natives-1.0-natives-linux.jar", read_file(files + "/demo-natives-linux.jar"),
            "application/java-archive");
    add("/files/authlib-injector-demo.jar", read_file(BRELVIX_DEMO_AGENT), "application/java-archive");

    // Assets: an index with two objects under the instance's own resource base.
    am::AssetsMetadata assets;
    for (std::string name : {"brelvix/demo/hello.txt", "brelvix/demo/lang/en_us.json"}) {
      std::string body = name.ends_with(".json") ? R"({"demo.greeting":"Hello from the demo instance"})"
                                                 : "Hello from the Brelvix demo instance.\n";
      auto hash = sha1(body);
      add("/resources/" + hash.substr(0, 2) + "/" + hash, body, "application/octet-stream");
      assets.objects[name] = am::ObjectData{hash};
    }
    auto index = add("/assets/indexes/demo.json", shared::json::write(assets), "application/json");

    vm::VersionMetadata base;
    base.id = "demo-base";
    base.main_class = "DemoGame";
    base.java_version = vm::JavaVersion{17};
    base.downloads = vm::Downloads{vm::Download{client.sha1, client.url}};
    base.asset_index = vm::AssetIndex{"demo", index.sha1, index.url};
    vm::Library a;
    a.name = "dev.brelvix:demo-lib-a:1.0";
    a.url = base_ + "/libraries/";
    vm::Library b;
    b.name = "dev.brelvix:demo-lib-b:1.0";
    b.downloads = vm::LibraryDownloads{vm::Download{lib_b.sha1, lib_b.url}, std::nullopt};
    vm::Library n;
    n.name = "dev.brelvix:demo-natives:1.0";
    n.natives = std::unordered_map<std::string, std::string>{{"linux", "natives-linux"}, {"osx", "natives-linux"}};
    n.downloads = vm::LibraryDownloads{
        std::nullopt, std::unordered_map<std::string, vm::Download>{{"natives-linux", {natives.sha1, natives.url}}}};
    base.libraries = {a, b, n};
    vm::Arguments arguments;
    for (std::string s : {"--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir",
                          "${game_directory}", "--assetsDir", "${assets_root}", "--assetIndex", "${assets_index_name}",
                          "--uuid", "${auth_uuid}", "--accessToken", "${auth_access_token}"}) {
      arguments.game.emplace_back(s);
    }
    arguments.jvm.emplace_back(std::string("-Djava.library.path=${natives_directory}"));
    if (options_.game_exit_code) arguments.jvm.emplace_back("-Dbrelvix.demo.exit=" + std::to_string(*options_.game_exit_code));
    if (options_.game_seconds) arguments.jvm.emplace_back("-Dbrelvix.demo.seconds=" + std::to_string(*options_.game_seconds));
    for (std::string s : {"-cp", "${classpath}"}) arguments.jvm.emplace_back(s);
    base.arguments = arguments;
    auto base_doc = add("/versions/demo-base.json", shared::json::write(base), "application/json");

    vm::VersionMetadata child;
    child.id = "demo-1.0";
    child.main_class = "DemoGame";
    child.inherits_from = "demo-base";
    child.arguments = vm::Arguments{};
    // A later revision of the same version id: a new document at a new
    // address (withheld: listed, and answered 404).
    std::string child_path = "/versions/demo-1.0.json";
    if (options_.revision > 1) {
      child.arguments->jvm.emplace_back("-Dbrelvix.demo.revision=" + std::to_string(options_.revision));
      child_path = "/versions/demo-1.0-r" + std::to_string(options_.revision) + ".json";
    }
    auto child_doc = add(child_path, shared::json::write(child), "application/json");
    if (options_.withhold_revision) files_.erase(child_path);

    // Extra metadata: the offline back-end and one include rule.
    std::string config_body = "# Settings of the demo game, kept in line with the server.\ngreeting=hello\n";
    auto config_file = add("/files/config/demo.properties", config_body, "text/plain");
    evm::ExtraVersionMetadata extra;
    extra.auth_backend = evm::AuthBackend{evm::OfflineAuthBackend{}};
    evm::Include include;
    include.path = "config";
    include.objects = {evm::Object{"config/demo.properties", config_file.sha1, config_file.url}};
    extra.include = {include};
    extra.resources_url_base = base_ + "/resources";
    extra.recommended_xmx = "1G";
    // With --instance-name the extra document is served under the instance's
    // name, at an address formed the way the instance generator forms it.
    const std::string extra_rel =
        options_.instance_name ? "versions_extra/" + *options_.instance_name + ".json" : "versions_extra/demo.json";
    auto extra_doc = add("/" + extra_rel, shared::json::write(extra), "application/json");
    extra_doc.url = shared::utils::url_from_rel_path(extra_rel, base_);

    man::VersionInfo info = listed(child.id, child_doc, options_.instance_name.value_or("Brelvix Demo"), extra_doc);
    info.inherits_from = {man::MetadataInfo{base.id, base_doc.url, base_doc.sha1}};
    man::VersionManifest manifest;
    manifest.versions = {info, legacy(index.url, index.sha1)};
    if (options_.twin_instance) {
      vm::VersionMetadata twin;
      twin.id = "demo-twin";
      twin.main_class = child.main_class;
      twin.inherits_from = base.id;
      twin.arguments = vm::Arguments{};
      auto twin_doc = add("/versions/demo-twin.json", shared::json::write(twin), "application/json");
      auto twin_extra = add("/versions_extra/demo-twin.json", shared::json::write(extra), "application/json");
      man::VersionInfo twin_info = listed(twin.id, twin_doc, "Brelvix Twin", twin_extra);
      twin_info.inherits_from = info.inherits_from;
      manifest.versions.push_back(std::move(twin_info));
    }
    if (options_.logging_instance) manifest.versions.push_back(logging(index.url, index.sha1));
    if (options_.forge_instance) manifest.versions.push_back(forge(info.inherits_from, extra));
    add("/data/version_manifest.json", shared::json::write(manifest), "application/json");

    // The update check of this build finds itself up to date, unless an
    // update is offered.
    if (options_.update_archive.empty()) {
      add("/version_linux.txt", std::string(build_config::version) + "\n", "text/plain");
    } else {
      add("/version_linux.txt", options_.update_version + "\n", "text/plain");
      std::string archive = read_file(options_.update_archive);
      const std::span archive_bytes(reinterpret_cast<const unsigned char*>(archive.data()), archive.size());
      const std::string signature =
          options_.update_unsigned
              ? ""
              : sign(shared::utils::release_signed_text(
                         options_.update_signed_version.value_or(options_.update_version), archive_bytes),
                     options_.update_signing_key);
      if (options_.update_tamper) archive[archive.size() / 2] ^= 0x01;
      add("/brelvix_launcher_linux.tar.gz", std::move(archive), "application/gzip");
      if (!options_.update_unsigned) add("/brelvix_launcher_linux.tar.gz.sig", signature, "application/octet-stream");
    }
    return std::move(files_);
  }

 private:
  struct Added {
    std::string url;
    std::string sha1;
  };
  // The instance list's entry for the version document `doc` with its extra document.
  static man::VersionInfo listed(const std::string& id, const Added& doc, const std::string& name, const Added& extra) {
    man::VersionInfo info;
    info.id = id;
    info.url = doc.url;
    info.sha1 = doc.sha1;
    info.name = name;
    info.extra_metadata_url = extra.url;
    info.extra_metadata_sha1 = extra.sha1;
    return info;
  }
  // A document of the older shape: the game's arguments as one string
  // (`minecraftArguments`), with `more` put at its end.
  vm::VersionMetadata one_string_arguments(const std::string& id, const Added& client, const std::string& index_url,
                                           const std::string& index_sha1, std::string_view more) {
    vm::VersionMetadata doc;
    doc.id = id;
    doc.main_class = "DemoGame";
    doc.java_version = vm::JavaVersion{17};  // the game runs on the machine's Java
    doc.downloads = vm::Downloads{vm::Download{client.sha1, client.url}};
    doc.asset_index = vm::AssetIndex{"demo", index_sha1, index_url};
    doc.minecraft_arguments =
        "--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory} --assetsDir "
        "${assets_root} --assetIndex ${assets_index_name} --uuid ${auth_uuid} --accessToken ${auth_access_token} "
        "--userType ${user_type} --versionType ${version_type}" +
        std::string(more);
    return doc;
  }
  // The extra metadata of an offline instance, served for `id`.
  Added offline_extra(const std::string& id) {
    evm::ExtraVersionMetadata extra;
    extra.auth_backend = evm::AuthBackend{evm::OfflineAuthBackend{}};
    extra.resources_url_base = base_ + "/resources";
    return add("/versions_extra/" + id + ".json", shared::json::write(extra), "application/json");
  }
  // A second instance shaped like a game of the LWJGL 2 years (1.12.2): one
  // document with `minecraftArguments`, libraries whose native jars come as a
  // `natives` map with one jar per system and an `extract` rule. Its game
  // checks that the Linux native library is in the natives folder.
  man::VersionInfo legacy(const std::string& index_url, const std::string& index_sha1) {
    const std::string files = BRELVIX_DEMO_FILES;
    const std::string dir = "/libraries/dev/brelvix/lwjgl/";
    auto client = add("/files/demo-legacy.jar", read_file(files + "/demo-client.jar"), "application/java-archive");

    vm::VersionMetadata doc =
        one_string_arguments("demo-legacy", client, index_url, index_sha1, " --expectNative liblwjgl.so");

    // The jar for every system but macOS, and the older one for macOS.
    vm::Library lwjgl;
    lwjgl.name = "dev.brelvix:lwjgl:2.9.4";
    auto lwjgl_jar = add(dir + "2.9.4/lwjgl-2.9.4.jar", read_file(files + "/demo-lwjgl.jar"), "application/java-archive");
    lwjgl.downloads = vm::LibraryDownloads{vm::Download{lwjgl_jar.sha1, lwjgl_jar.url}, std::nullopt};
    lwjgl.rules = std::vector<vm::Rule>{vm::Rule{.action = "allow"},
                                        vm::Rule{.action = "disallow", .os = vm::Os{.name = "osx"}}};
    vm::Library lwjgl_osx;
    lwjgl_osx.name = "dev.brelvix:lwjgl:2.9.2";
    auto osx_jar = add(dir + "2.9.2/lwjgl-2.9.2.jar", read_file(files + "/demo-lwjgl.jar"), "application/java-archive");
    lwjgl_osx.downloads = vm::LibraryDownloads{vm::Download{osx_jar.sha1, osx_jar.url}, std::nullopt};
    lwjgl_osx.rules = std::vector<vm::Rule>{vm::Rule{.action = "allow", .os = vm::Os{.name = "osx"}}};

    // The native jars: no jar of its own, one classifier per system.
    vm::Library platform;
    platform.name = "dev.brelvix:lwjgl-platform:2.9.4";
    std::unordered_map<std::string, vm::Download> classifiers;
    std::unordered_map<std::string, std::string> natives;
    for (std::string os : {"linux", "osx", "windows"}) {
      const std::string classifier = "natives-" + os;
      auto jar = add(dir + "lwjgl-platform/2.9.4/lwjgl-platform-2.9.4-" + classifier + ".jar",
                     read_file(files + "/demo-lwjgl-" + classifier + ".jar"), "application/java-archive");
      classifiers.emplace(classifier, vm::Download{jar.sha1, jar.url});
      natives.emplace(os, classifier);
    }
    platform.downloads = vm::LibraryDownloads{std::nullopt, std::move(classifiers)};
    platform.natives = std::move(natives);
    doc.libraries = {lwjgl, lwjgl_osx, platform};

    // The launcher's records have no `extract`: it is added to the written
    // document, as the game's own documents carry it.
    auto tree = shared::json::parse(shared::json::write(doc));
    if (!tree) {
      std::fprintf(stderr, "demo server: %s\n", tree.error().detailed().c_str());
      std::exit(1);
    }
    for (auto& member : tree->as_object()) {
      if (member.key != "libraries") continue;
      auto& platform_entry = member.value.as_array().back().as_object();
      shared::json::Value::Object exclude;
      exclude.push_back(shared::json::Member{"exclude", shared::json::Value(shared::json::Value::Array{"META-INF/"})});
      platform_entry.push_back(shared::json::Member{"extract", shared::json::Value(std::move(exclude))});
    }
    auto doc_file = add("/versions/demo-legacy.json", shared::json::write(*tree), "application/json");

    return listed(doc.id, doc_file, "Brelvix Legacy", offline_extra(doc.id));
  }

  // An instance shaped like 1.12.2: `minecraftArguments`, and a `logging`
  // entry naming a log4j2 configuration file, which is served as well.
  man::VersionInfo logging(const std::string& index_url, const std::string& index_sha1) {
    const std::string files = BRELVIX_DEMO_FILES;
    auto client = add("/files/demo-1.12.2.jar", read_file(files + "/demo-client.jar"), "application/java-archive");
    auto config = add("/files/log_configs/client-1.12.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<Configuration status=\"WARN\">\n"
                      "  <Appenders>\n"
                      "    <Console name=\"Out\" target=\"SYSTEM_OUT\">\n"
                      "      <PatternLayout pattern=\"[%d{HH:mm:ss}] [%t/%level]: %msg{nolookups}%n\"/>\n"
                      "    </Console>\n"
                      "  </Appenders>\n"
                      "  <Loggers>\n"
                      "    <Root level=\"info\"><AppenderRef ref=\"Out\"/></Root>\n"
                      "  </Loggers>\n"
                      "</Configuration>\n",
                      "application/xml");
    auto served_config = files_.at("/files/log_configs/client-1.12.xml").body;

    vm::VersionMetadata doc = one_string_arguments("demo-1.12.2", client, index_url, index_sha1, "");
    doc.logging = vm::Logging{vm::LoggingConfig{
        "-Dlog4j.configurationFile=${path}",
        vm::LoggingFile{"client-1.12.xml", config.sha1, served_config.size(), config.url}, "log4j2-xml"}};
    auto doc_file = add("/versions/demo-1.12.2.json", shared::json::write(doc), "application/json");

    return listed(doc.id, doc_file, "Brelvix Logging", offline_extra(doc.id));
  }

  // An instance shaped like Forge 36.1.65 for 1.16.5: the installer's
  // document names the game's arguments only, with an empty `logging`; the
  // demo game stands in for the loader's main class.
  man::VersionInfo forge(const std::vector<man::MetadataInfo>& base, const evm::ExtraVersionMetadata& extra) {
    vm::VersionMetadata doc;
    doc.id = "demo-forge";
    doc.main_class = "DemoGame";
    doc.inherits_from = base.front().id;
    doc.arguments = vm::Arguments{};
    for (std::string s : {"--launchTarget", "fmlclient", "--fml.forgeVersion", "36.1.65", "--fml.mcVersion", "1.16.5",
                          "--fml.forgeGroup", "net.minecraftforge", "--fml.mcpVersion", "20210115.111550"}) {
      doc.arguments->game.emplace_back(s);
    }
    // The records write both lists: `jvm` is taken out of the written
    // document, and the installer's `logging` put in.
    auto tree = shared::json::parse(shared::json::write(doc));
    if (!tree) {
      std::fprintf(stderr, "demo server: %s\n", tree.error().detailed().c_str());
      std::exit(1);
    }
    auto& members = tree->as_object();
    for (auto& member : members) {
      if (member.key != "arguments") continue;
      auto& lists = member.value.as_object();
      std::erase_if(lists, [](const shared::json::Member& m) { return m.key == "jvm"; });
    }
    members.push_back(shared::json::Member{"logging", shared::json::Value(shared::json::Value::Object{})});
    auto doc_file = add("/versions/demo-forge.json", shared::json::write(*tree), "application/json");
    auto extra_doc = add("/versions_extra/demo-forge.json", shared::json::write(extra), "application/json");
    man::VersionInfo info = listed(doc.id, doc_file, "Brelvix Forge", extra_doc);
    info.inherits_from = base;
    return info;
  }

  Added add(const std::string& path, std::string body, std::string type) {
    Added a{base_ + path, sha1(body)};
    files_[path] = Served{std::move(body), std::move(type)};
    return a;
  }

  std::string base_;
  Options options_;
  std::map<std::string, Served> files_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.port = std::stoi(std::string(build_config::demo_port));
  CLI::App app{"The demo instance server", "brelvix_demo_server"};
  app.add_option("--port", options.port, "Loopback port to listen on");
  app.add_option("--parent-pid", options.parent_pid, "End when this process, the server's parent, ends");
  app.add_flag("--corrupt-library", options.corrupt_library, "Serve one library with bytes its digest does not match");
  app.add_option("--game-exit-code", options.game_exit_code, "Status the demo game ends with");
  app.add_option("--game-seconds", options.game_seconds, "Seconds the demo game runs");
  app.add_option("--update-archive", options.update_archive, "Update archive to offer, signed when served");
  app.add_option("--update-version", options.update_version, "Identifier the version file publishes with it");
  app.add_option("--update-signing-key", options.update_signing_key, "Ed25519 private key (PEM) that signs it");
  app.add_option("--update-signed-version", options.update_signed_version,
                 "Identifier its signature names (default: the published one)");
  app.add_flag("--update-tamper", options.update_tamper, "Change the archive after signing it");
  app.add_flag("--update-unsigned", options.update_unsigned, "Serve the archive without its signature");
  app.add_option("--instance-name", options.instance_name, "Name of the demo instance (default \"Brelvix Demo\")");
  app.add_flag("--twin-instance", options.twin_instance, "Serve a third instance on the demo instance's game version");
  app.add_option("--trickle", options.trickle, "Serve the file at this path one byte every 100 ms");
  app.add_flag("--logging-instance", options.logging_instance,
               "Serve an instance shaped like 1.12.2 with a logger configuration file");
  app.add_flag("--forge-instance", options.forge_instance,
               "Serve one more instance shaped like a Forge installer's document without a jvm list");
  app.add_option("--revision", options.revision, "Revision of the demo instance's own document (default 1)");
  app.add_flag("--withhold-revision", options.withhold_revision, "List that revision but answer 404 for its document");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);  // the message
    return 2;
  }
  if (options.parent_pid) {
    // The kernel ends the server when its parent goes; a parent that went
    // before this line is seen in getppid().
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != *options.parent_pid) return 1;
  }
  const int port = options.port;
  std::signal(SIGPIPE, SIG_IGN);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto files = Instance(base, options).build();

  httplib::Server server;
  server.Get(R"(/.*)", [&files, &options](const httplib::Request& req, httplib::Response& res) {
    // Like the public repositories, a doubled "/" in a path is taken as one
    // (library addresses are formed as base + "/" + path on a base ending in "/").
    std::string path;
    for (char c : req.path) {
      if (c == '/' && !path.empty() && path.back() == '/') continue;
      path.push_back(c);
    }
    auto it = files.find(path);
    if (it == files.end()) {
      res.status = 404;
    } else if (path == options.trickle) {
      res.status = 200;
      const std::string* body = &it->second.body;
      res.set_content_provider(body->size(), it->second.type, [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return sink.write(body->data() + offset, 1);
      });
    } else {
      res.status = 200;
      res.set_content(it->second.body, it->second.type.c_str());
    }
    std::printf("%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
    std::fflush(stdout);
  });
  // httplib's default options share the port (SO_REUSEPORT): a second server,
  // or one left over from an earlier run, would get some of the connections.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (!server.bind_to_port("127.0.0.1", port)) {
    const int error = errno;
    std::fprintf(stderr, "demo server: cannot listen on 127.0.0.1:%d (%s): another program holds the port?\n", port,
                 std::strerror(error));
    return 1;
  }
  std::printf("demo instance server on %s\n", base.c_str());
  std::fflush(stdout);
  if (!server.listen_after_bind()) {
    std::fprintf(stderr, "demo server: listening on 127.0.0.1:%d failed\n", port);
    return 1;
  }
  return 0;
}
