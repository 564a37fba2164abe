// Asio's coroutine frames trip a false g++ 12 warning at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "generate/extra.hpp"

#include "logs.hpp"
#include "paths.hpp"
#include "runtime/runtime.hpp"

namespace shared::generate::extra {

namespace {
constexpr logs::Target LOG{"shared::generate::extra"};
}

ExtraVersionMetadata ExtraMetadataGenerator::record() const {
  ExtraVersionMetadata record;
  record.auth_backend = auth_backend;
  record.resources_url_base = resources_url_base;
  return record;
}

// The coroutine and its write job both read `name` through `this`, so the generator must outlive
// the awaitable.
asio::awaitable<Result<ExtraVersionMetadata>> ExtraMetadataGenerator::generate(std::filesystem::path output_dir,
                                                                               asio::any_io_executor blocking) const {
  LOG.info("Generating extra metadata for instance {}", name);
  // Built once and kept in the coroutine frame: the same object is saved and then returned, so the
  // caller gets exactly what went to disk.
  ExtraVersionMetadata written = record();
  // Capturing by reference works because the frame holding these locals stays suspended until the
  // job is done. Each failing step returns its error, so nothing is saved without a valid path.
  auto write = [&]() -> Result<void> {
    auto dir = paths::get_versions_extra_dir(output_dir);
    if (!dir) return fail(std::move(dir.error()));
    auto file = paths::get_extra_metadata_path(*dir, name);
    if (!file) return fail(std::move(file.error()));
    return written.save(*file);
  };
  auto saved = co_await runtime::run_blocking(blocking, write);
  if (!saved) co_return fail(std::move(saved.error()));
  LOG.info("Extra metadata for instance {} generated", name);
  co_return written;
}

}  // namespace shared::generate::extra
