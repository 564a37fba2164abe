// The file and network operations of version metadata documents.
#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "utils/atomic_write.hpp"
#include "version/document_file.hpp"
#include "version/version_metadata.hpp"

namespace shared::version::version_metadata {

asio::awaitable<Result<void>> VersionMetadata::save(std::filesystem::path versions_dir,
                                                    asio::any_io_executor blocking) const {
  std::string text = serialize();
  auto job = [&]() -> Result<void> {
    auto file = metadata_path(versions_dir, id);
    if (!file) return fail(std::move(file.error()));
    return utils::write_file_atomic(*file, text);
  };
  co_return co_await runtime::run_blocking(blocking, job);
}

asio::awaitable<Result<VersionMetadata>> VersionMetadata::fetch(http::Client& client, std::string url) {
  auto body = co_await client.get_text(std::move(url));
  if (!body) co_return fail(std::move(body.error()));
  co_return parse(*body);
}

asio::awaitable<Result<VersionMetadata>> VersionMetadata::read_local(std::filesystem::path versions_dir, std::string id,
                                                                     asio::any_io_executor blocking) {
  auto job = [&]() -> Result<VersionMetadata> {
    auto file = metadata_path(versions_dir, id);
    if (!file) return fail(std::move(file.error()));
    auto text = read_document(*file);
    if (!text) return fail(std::move(text.error()));
    return parse(*text);
  };
  co_return co_await runtime::run_blocking(blocking, job);
}

}  // namespace shared::version::version_metadata
