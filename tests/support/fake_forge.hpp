// Fake loader installers for the Forge and NeoForge tests: real jars built
// with javac and jar from tests/support/fake_forge/FakeInstaller.java, and
// a loopback maven repository serving them with their ".sha1" files.
//
//   auto jar = test_support::fake_installer_jar(FakeInstallerMode::Normal, "1.20.1-forge-47.2.0");
//   test_support::serve_installer(maven, "/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar", jar);
//
// Run in its work directory, the installer appends its arguments to runs.txt
// and (Normal) writes versions/<id>/<id>.json, libraries/net/fake/{a/1/a-1.jar,
// b/1/b-1.jar, c.JAR, d.txt, .jar} and a profile with lastVersionId <id>.
// The document is shaped like a real install's (see FakeInstaller.java):
// mainClass cpw.mods.bootstraplauncher.BootstrapLauncher, inheritsFrom (the
// game version given, "1.20.1" by default), the libraries net.fake:a:1 and net.fake:b:1 (two empty jars) with
// an empty url and their sha1, and in arguments.jvm "-DlibraryDirectory=...",
// the module path "-p" of both jars and "--add-modules ALL-MODULE-PATH".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/test_server.hpp"

namespace test_support {

enum class FakeInstallerMode {
  Normal,
  Old,             // "--installClient" fails with the "not a recognized option" text; without it: Normal
  OldFails,        // the marker text with "--installClient", "Cannot open the installer window" without
  MarkerOnStdout,  // fails, the marker text on standard output only
  NoProfile,       // Normal, but adds no profile
  Fails,           // exits with 3, "Processor failed: checksum of client-extra.jar" on standard error
  Sleeps,          // writes its pid to installer.pid and sleeps for ten minutes
  Links,           // Normal, plus a file link and a directory link below libraries/ to ../outside
};

// Whether javac and jar are on PATH.
bool can_build_jars();

// The jar's bytes (built once per mode, id, parent and profile in this test
// process); its document inherits from `inherits_from`. A non-empty
// `install_profile` is put in the jar as install_profile.json, as real
// installers carry theirs (the fake's own run never reads it).
std::string fake_installer_jar(FakeInstallerMode mode, std::string_view id, std::string_view inherits_from = "1.20.1",
                               std::string_view install_profile = {});

// Removes the folder the jars are built in, for a process that ends without
// running destructors (std::_Exit).
void remove_fake_installer_builds();

// Serves `jar` at `path` and its SHA-1 at `path`.sha1, or `sha1` there when given.
void serve_installer(TestServer& server, const std::string& path, const std::string& jar,
                     std::optional<std::string> sha1 = std::nullopt);

}  // namespace test_support
