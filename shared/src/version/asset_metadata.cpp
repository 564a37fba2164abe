#include "version/asset_metadata.hpp"

#include "paths.hpp"
#include "runtime/runtime.hpp"
#include "version/document_file.hpp"

namespace shared::version::asset_metadata {

bool is_sha1_hex(const std::string& hash) {
  return hash.size() == 40 && hash.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

Result<AssetsMetadata> AssetsMetadata::parse(std::string_view text) { return json::read<AssetsMetadata>(text); }

Result<std::filesystem::path> index_path(const std::filesystem::path& assets_dir, std::string_view id) {
  if (auto r = paths::check_component(id); !r) return fail(std::move(r.error()));
  return paths::parent_created(assets_dir / "indexes" / (std::string(id) + ".json"));
}

asio::awaitable<Result<AssetsMetadata>> AssetsMetadata::read_local(std::filesystem::path assets_dir, std::string id,
                                                                   asio::any_io_executor blocking) {
  auto job = [&]() -> Result<AssetsMetadata> {
    if (auto r = paths::check_component(id); !r) return fail(std::move(r.error()));
    const auto file = assets_dir / "indexes" / (id + ".json");
    auto text = read_document(file);
    if (!text) return fail(std::move(text.error()));
    return parse(*text);
  };
  co_return co_await runtime::run_blocking(blocking, job);
}

}  // namespace shared::version::asset_metadata
