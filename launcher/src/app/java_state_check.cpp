/*
 * Tries the one configured path before it starts a search, so a configured Java that fits ends the
 * coroutine without get_java being called.
 */
#include "app/java_state_check.hpp"

#include <utility>

namespace launcher::app::java_state {

asio::awaitable<JavaCheckResult> check_java(shared::java::Context context, std::string required,
                                            std::filesystem::path java_dir,
                                            std::optional<std::string> configured_path) {
  if (configured_path) {
    // Context and required are passed without std::move here, since the search below still needs
    // both when this path does not fit.
    bool fits = co_await shared::java::check_java(context, required, *configured_path);
    if (fits) co_return JavaCheckResult::found(std::move(*configured_path));
  }
  auto installation = co_await shared::java::get_java(std::move(context), std::move(required), std::move(java_dir));
  if (installation) co_return JavaCheckResult::found(std::move(installation->path));
  co_return JavaCheckResult::not_found();
}

}  // namespace launcher::app::java_state
