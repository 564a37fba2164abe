/*
 * Decides whether rules apply to a platform, maps library names to jar paths, and produces the
 * launch arguments of a version document. Library and native lookups both build on
 * get_path_from_name, so its check against leaving the libraries directory covers each of them. A
 * document with a single argument string is split at white space and paired with a fixed JVM list,
 * which gives callers one Arguments shape for both formats. Failures travel as error values, with
 * the library's name added where one is involved.
 */
#include "version/version_metadata.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "paths.hpp"

namespace shared::version::version_metadata {

std::string_view error_text(VersionMetadataError e) {
  switch (e) {
    case VersionMetadataError::InvalidLibraryName: return "Invalid library name";
    case VersionMetadataError::InvalidNativePath: return "Invalid native library path";
    case VersionMetadataError::NoArguments: return "Version metadata has neither arguments nor minecraftArguments";
  }
  // Reached only for a value outside the enumerators. The switch has no default label, so the
  // compiler can warn when a new enumerator lacks a case.
  return "Version metadata error";
}

// ---- rules ----

namespace {

bool os_holds(const Os& os, std::string_view os_name, std::string_view arch) {
  // An arch given in the rule must match whatever the name says; an absent arch or name places no
  // limit.
  if (os.arch && *os.arch != arch) return false;
  if (!os.name) return true;
  const std::string_view name = *os.name;
  if (name == os_name) return true;
  // name == os_name + "-" + arch, without building the joined text.
  return name.size() == os_name.size() + 1 + arch.size() && name.starts_with(os_name) &&
         name[os_name.size()] == '-' && name.ends_with(arch);
}

bool features_hold(const std::optional<std::unordered_map<std::string, bool>>& features) {
  if (!features) return true;
  for (const auto& [key, value] : *features) {
    // The claimed feature must be asked for as true and every other one as false. An empty map
    // holds.
    if (value != (key == CLAIMED_FEATURE)) return false;
  }
  return true;
}

}  // namespace

bool rules_apply(const std::vector<Rule>& rules, std::string_view os_name, std::string_view arch) {
  // No rules means false here, not "unrestricted"; a list in which no rule matches ends the same
  // way.
  if (rules.empty()) return false;
  bool result = false;
  for (const Rule& rule : rules) {
    if (rule.os && !os_holds(*rule.os, os_name, arch)) continue;
    if (!features_hold(rule.features)) continue;
    // A matching rule with any other action settles the answer at once, so the order of rules does
    // not matter. With "allow" for all and "disallow" for "osx", "linux" gives true and "osx"
    // gives false.
    if (rule.action != "allow") return false;
    result = true;
  }
  return result;
}

std::string get_arch_os_name(std::string_view os_name, std::string_view arch) {
  std::string key(os_name);
  // Only these two architectures add a suffix: "linux" with "arm64" gives "linux-arm64", while any
  // other arch leaves plain "linux".
  if (arch == "arm64") key += "-arm64";
  else if (arch == "arm32") key += "-arm32";
  return key;
}

// ---- libraries ----

namespace {

// A "/"-separated relative path that stays inside the directory it is joined
// to: no leading "/", no ".." component, no NUL byte.
bool stays_inside(std::string_view rel) {
  if (rel.starts_with('/') || rel.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    // Only a whole ".." component is refused, so "a..b" passes. An empty path passes too, which
    // lets get_native_path accept an empty classifier.
    if (rel.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Error invalid_name(std::string_view name) {
  return Error::module(VersionMetadataError::InvalidLibraryName)
      .context(fmt::format("Failed to get the path of library \"{}\"", name));
}

}  // namespace

Result<std::string> Library::get_path_from_name(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = name.find(':', start);
    // Empty parts are kept and counted, so "a::b" has three. Parts after the fourth are ignored.
    parts.push_back(name.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 3) return fail(invalid_name(name));

  std::string group(parts[0]);
  // Dots become directories in the group only; those in the artifact and version stay.
  // "org.demo:lib:1.2:extra" gives "org/demo/lib/1.2/lib-1.2-extra.jar".
  for (char& c : group) {
    if (c == '.') c = '/';
  }
  const std::string_view artifact = parts[1];
  std::string_view version = parts[2];
  if (const auto at = version.find("@jar"); at != std::string_view::npos) version = version.substr(0, at);
  const std::string_view classifier = parts.size() >= 4 ? parts[3] : std::string_view{};

  std::string path = fmt::format("{}/{}/{}/{}-{}", group, artifact, version, artifact, version);
  if (!classifier.empty()) {
    path += '-';
    path += classifier;
  }
  path += ".jar";
  // The finished path is checked because any part of the name may itself contain "/" or "..". An
  // empty group is refused here as well, since the path then starts with "/".
  if (!stays_inside(path)) return fail(invalid_name(name));
  return path;
}

Result<std::optional<std::filesystem::path>> Library::get_library_path(const std::filesystem::path& libraries_dir) const {
  // A downloads record without an artifact means there is no main jar: the result is an empty
  // optional, not an error, and the name is not examined. Without any downloads record the path
  // comes from the name.
  if (downloads && !downloads->artifact) return std::optional<std::filesystem::path>{};
  auto rel = get_path_from_name(name);
  if (!rel) return fail(std::move(rel.error()));
  return std::optional<std::filesystem::path>{libraries_dir / *rel};
}

std::string Library::get_url(std::string_view official_base) const { return url ? *url : std::string(official_base); }

Result<std::filesystem::path> Library::get_native_path(std::string_view name, const std::filesystem::path& libraries_dir,
                                                       std::string_view classifier, std::string_view url) {
  auto rel = get_path_from_name(name);
  if (!rel) return fail(std::move(rel.error()));
  const auto slash = url.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? url : url.substr(slash + 1);
  // The classifier may span several directories, but the file must be one usable name. A url that
  // ends in "/" leaves it empty and is refused.
  if (!stays_inside(classifier) || file.empty() || file == "." || file == ".." ||
      file.find('\0') != std::string_view::npos) {
    return fail(Error::module(VersionMetadataError::InvalidNativePath)
                    .context(fmt::format("Failed to get the native path of library \"{}\" for classifier \"{}\"", name,
                                         classifier)));
  }
  const std::filesystem::path jar = libraries_dir / *rel;
  // The native file goes into a classifier folder beside the library's jar: "g:a:1" with
  // classifier "nat" and a url ending in "/x.jar" gives g/a/1/nat/x.jar below libraries_dir.
  return jar.parent_path() / std::string(classifier) / std::string(file);
}

// ---- launch arguments ----

const std::vector<VariableArgument>& LEGACY_JVM_ARGS() {
  // Built once on the first call, which the language makes thread-safe, and valid until the
  // program exits. Order matters: "-cp" must come directly before the class path it introduces.
  static const std::vector<VariableArgument> args = [] {
    const std::vector<Rule> windows_only{Rule{.action = "allow", .os = Os{.name = "windows"}}};
    return std::vector<VariableArgument>{
        ComplexArgument{
            .value = ArgumentValue{"-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe.heapdump"},
            .rules = windows_only},
        ComplexArgument{.value = ArgumentValue{std::vector<std::string>{"-Dos.name=Windows 10", "-Dos.version=10.0"}},
                        .rules = windows_only},
        VariableArgument{"-Djava.library.path=${natives_directory}"},
        VariableArgument{"-Dminecraft.launcher.brand=${launcher_name}"},
        VariableArgument{"-Dminecraft.launcher.version=${launcher_version}"},
        VariableArgument{"-cp"},
        VariableArgument{"${classpath}"},
    };
  }();
  return args;
}

namespace {

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point starting at text[i] and its length in bytes; a byte that
// does not start a well-formed sequence stands for itself (it is no white space).
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc0 ? 2 : 0;
  // A continuation byte in lead position has length 0. The size test keeps the loop below from
  // reading past the end when a sequence is cut short.
  if (len == 0 || i + len > text.size()) return {0xfffd, 1};
  // The mask keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for 2, 3 or 4 bytes. For
  // c2 a0 that leaves 2, and the loop makes (2 << 6) | 0x20 = 0xa0, a no-break space.
  char32_t c = b0 & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    // Only one byte is consumed, so a space right after a broken lead byte is still seen as a
    // separator.
    if ((b & 0xc0) != 0x80) return {0xfffd, 1};
    c = (c << 6) | (b & 0x3f);
  }
  return {c, len};
}

}  // namespace

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t i = 0;
  // npos means that no piece is open. Runs of white space and those at either end therefore give
  // no empty pieces: " a  b " yields "a" and "b".
  std::size_t piece_start = std::string_view::npos;
  while (i < text.size()) {
    const auto [c, len] = decode(text, i);
    if (is_unicode_whitespace(c)) {
      if (piece_start != std::string_view::npos) {
        pieces.emplace_back(text.substr(piece_start, i - piece_start));
        piece_start = std::string_view::npos;
      }
    } else if (piece_start == std::string_view::npos) {
      piece_start = i;
    }
    i += len;
  }
  // A piece that runs up to the end of the text has no separator to close it, so it is added here.
  if (piece_start != std::string_view::npos) pieces.emplace_back(text.substr(piece_start));
  return pieces;
}

// ---- the document ----

bool is_file_name(const std::string& name) { return paths::is_single_component(name); }

Result<std::filesystem::path> LoggingFile::path_in(const std::filesystem::path& assets_dir) const {
  // The id comes from the document and becomes a file name, so it must be a single component
  // before it is joined.
  if (auto r = paths::check_component(id); !r) return fail(std::move(r.error()));
  return assets_dir / "log_configs" / id;
}

Result<VersionMetadata> VersionMetadata::parse(std::string_view text) { return json::read<VersionMetadata>(text); }

std::string VersionMetadata::serialize() const { return json::write(*this); }

Result<Arguments> VersionMetadata::get_arguments() const {
  // The structured form wins when a document carries both; the old string is then ignored.
  if (arguments) return *arguments;
  if (minecraft_arguments) {
    Arguments out;
    // The old string holds game arguments only, so the JVM side is filled with a copy of the fixed
    // list.
    for (auto& piece : split_whitespace(*minecraft_arguments)) out.game.emplace_back(std::move(piece));
    out.jvm = LEGACY_JVM_ARGS();
    return out;
  }
  return fail(Error::module(VersionMetadataError::NoArguments));
}

Result<std::filesystem::path> metadata_path(const std::filesystem::path& versions_dir, std::string_view id) {
  auto rel = paths::get_rel_metadata_path(id);
  if (!rel) return rel;
  // The directory is created only after the id has given a valid relative path, so a refused id
  // leaves the disk untouched.
  return paths::parent_created(versions_dir / *rel);
}

}  // namespace shared::version::version_metadata
