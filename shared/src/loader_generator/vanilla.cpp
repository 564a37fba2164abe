// Asio's coroutine frames trip a false g++ 12 warning at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "loader_generator/vanilla.hpp"

#include "logs.hpp"
#include "paths.hpp"

namespace shared::loader_generator::vanilla {

namespace {
// Filter directives match on this target: "shared::loader_generator=debug" covers it,
// "shared::loader=debug" does not, as a match must end at "::".
constexpr logs::Target LOG{"shared::loader_generator::vanilla"};
}

asio::awaitable<Result<GeneratorResult>> VanillaGenerator::generate(std::filesystem::path output_dir) const {
  LOG.info("Generating vanilla version \"{}\", minecraft version {}", name, version_info.id);
  LOG.info("Downloading version metadata");
  auto versions_dir = paths::get_versions_dir(output_dir);
  if (!versions_dir) co_return fail(std::move(versions_dir.error()));
  // `version_info` is copied, since this const method cannot give its member away, while `env` is
  // passed as a reference to the member, which is why the generator has to live until the task
  // ends.
  auto metadata = co_await read_game_version(version_info, std::move(*versions_dir), env);
  if (!metadata) co_return fail(std::move(metadata.error()));
  LOG.info("Vanilla version \"{}\" generated", name);
  GeneratorResult result;
  result.metadata.push_back(std::move(*metadata));
  co_return result;
}

}  // namespace shared::loader_generator::vanilla
