/*
 * Converts account back-ends to string ids and back, checks the relative paths of include rules,
 * and reads and writes the extra metadata document. Both path checks walk the components with one
 * shared splitter. The JSON records use them as field checks, so parse refuses a path that leaves
 * the instance directory. Saving builds the full text first and then hands it to the atomic
 * writer.
 */
#include "version/extra_version_metadata.hpp"

#include "logs.hpp"
#include "utils/atomic_write.hpp"

namespace shared::version::extra_version_metadata {

namespace {

constexpr logs::Target LOG{"shared::version::extra_version_metadata"};

// Calls `visit` with every "/"-separated component of `path`.
template <class F>
void for_each_component(std::string_view path, F visit) {
  std::size_t start = 0;
  // The bound includes path.size() so that a trailing slash yields a last empty component: "a/"
  // visits "a" and "", and an empty path visits "" once.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    visit(path.substr(start, end - start));
    start = end + 1;
  }
}

bool names_instance_root(std::string_view path) {
  bool root = true;
  for_each_component(path, [&](std::string_view c) { root = root && (c.empty() || c == "."); });
  return root;
}

}  // namespace

// ---- account back-ends ----

std::string AuthBackend::get_id() const {
  struct Visitor {
    std::string operator()(const TelegramAuthBackend& b) const { return "telegram_" + b.auth_base_url; }
    std::string operator()(const ElyByAuthBackend& b) const { return "elyby_" + b.client_id; }
    std::string operator()(const MicrosoftAuthBackend&) const { return "microsoft"; }
    std::string operator()(const OfflineAuthBackend&) const { return "offline"; }
  };
  // The visitor has one overload for each alternative, so a new back-end kind does not compile
  // until it gets an id here.
  return std::visit(Visitor{}, static_cast<const variant&>(*this));
}

AuthBackend AuthBackend::from_id(std::string_view id) {
  const auto sep = id.find('_');
  const std::string_view head = id.substr(0, sep);
  // Tells "telegram" from "telegram_": the first falls through to the warning, the second gives a
  // back-end with an empty address. For "microsoft" and "offline" the rest is ignored.
  const bool has_rest = sep != std::string_view::npos;
  const std::string_view rest = has_rest ? id.substr(sep + 1) : std::string_view{};
  if (head == "microsoft") return MicrosoftAuthBackend{};
  if (head == "offline") return OfflineAuthBackend{};
  if (head == "telegram" && has_rest) return TelegramAuthBackend{.auth_base_url = std::string(rest)};
  if (head == "elyby" && has_rest) {
    return ElyByAuthBackend{.client_id = std::string(rest.substr(0, rest.find('_'))), .client_secret = {}};
  }
  LOG.warn("Unknown auth backend id: {}", id);
  return MicrosoftAuthBackend{};
}

// ---- include rules ----

bool is_contained_path(const std::string& path) {
  if (path.starts_with('/') || path.find('\0') != std::string::npos) return false;
  bool inside = true;
  // Whole components are compared, so "a/../b" is refused while "a..b" passes.
  for_each_component(path, [&](std::string_view c) { inside = inside && c != ".."; });
  return inside;
}

bool is_contained_file_path(const std::string& path) { return is_contained_path(path) && !names_instance_root(path); }

bool Include::is_instance_root() const { return names_instance_root(path); }

// ---- the document ----

Result<ExtraVersionMetadata> ExtraVersionMetadata::parse(std::string_view text) {
  return json::read<ExtraVersionMetadata>(text);
}

std::string ExtraVersionMetadata::serialize() const { return json::write(*this); }

Result<void> ExtraVersionMetadata::save(const std::filesystem::path& file) const {
  return utils::write_file_atomic(file, serialize());
}

}  // namespace shared::version::extra_version_metadata
