// Asio's coroutine frames trip a false g++ 12 warning at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The catalog fetch of the new-instance window.
#include <asio/experimental/awaitable_operators.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "app/new_instance_state.hpp"
#include "runtime/runtime.hpp"

namespace launcher::app {

namespace forge = shared::loader_generator::forge;
using shared::version::version_manifest::VersionManifest;

namespace {

// The first failed fetch. A failure is thrown so that the awaitable
// operators end the other fetches, whose cancellation surfaces as exceptions
// of their own; the error itself is kept here.
struct FirstFailure {
  // Guards the error below, as the fetches run concurrently and more than one may fail.
  std::mutex mutex;
  // Empty as long as no fetch has reported a failure of its own.
  std::optional<shared::Error> error;
};
// Carries no data; it only unwinds the group, and the cause is read from FirstFailure.
struct CatalogFailed {};

// Turns a failed result into an exception and passes a good value through. The shared pointer is
// taken by value, so the record lives as long as any fetch that may write to it.
template <class T>
asio::awaitable<T> or_throw(asio::awaitable<shared::Result<T>> fetch, std::shared_ptr<FirstFailure> first) {
  auto result = co_await std::move(fetch);
  if (!result) {
    {
      std::lock_guard lock(first->mutex);
      // The first failure wins: if the manifest fails and the promotions fail a moment later, the
      // manifest's error is the one reported.
      if (!first->error) first->error = std::move(result.error());
    }
    throw CatalogFailed{};
  }
  co_return std::move(*result);
}

}  // namespace

// The addresses are taken by value and so stay in the coroutine's frame, where they remain valid
// while the fetches are suspended.
asio::awaitable<AllVersionsResult> fetch_all_versions(CatalogAddresses addresses) {
  using namespace asio::experimental::awaitable_operators;
  shared::http::ClientOptions options;
  options.proxies = addresses.proxies;
  // This client serves the manifest fetch; the other three are given the proxies and limits
  // directly.
  auto client = shared::http::Client::create(std::move(options));
  if (!client) co_return shared::fail(std::move(client.error()));
  auto first = std::make_shared<FirstFailure>();
  // Keeps the exception beyond the handler, so that the decision between a failure and a
  // cancellation is made after the group has ended.
  std::exception_ptr thrown;
  AllVersionsMetadata metadata;
  try {
    // An awaitable does not start until it is awaited, so these four statements only prepare the
    // work.
    auto manifest = or_throw(VersionManifest::fetch(**client, addresses.version_manifest_url, std::nullopt,
                                                            addresses.limits.small_whole), first);
    auto maven = or_throw(forge::ForgeMavenMetadata::fetch(addresses.forge_files_url, addresses.proxies, addresses.limits), first);
    auto promotions = or_throw(forge::ForgePromotions::fetch(addresses.forge_files_url, addresses.proxies, addresses.limits), first);
    auto neoforge = or_throw(forge::NeoforgeMavenMetadata::fetch(addresses.neoforge_maven_url, addresses.proxies,
                                                                 addresses.limits), first);
    // Runs all four at once and resumes when each has finished or one has thrown. The tuple
    // follows the operand order, on which the indices below depend.
    auto all = co_await (std::move(manifest) && std::move(maven) && std::move(promotions) && std::move(neoforge));
    metadata.version_manifest = std::move(std::get<0>(all));
    metadata.forge_maven_metadata = std::move(std::get<1>(all));
    metadata.forge_promotions = std::move(std::get<2>(all));
    metadata.neoforge_maven_metadata = std::move(std::get<3>(all));
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) {
    std::optional<shared::Error> failed;
    {
      std::lock_guard lock(first->mutex);
      failed = std::move(first->error);
    }
    // With no recorded error the exception did not come from a failed result, so it travels on
    // instead of being reported as a catalog error.
    if (!failed) std::rethrow_exception(thrown);  // cancelled from outside
    co_return shared::fail(std::move(*failed));
  }
  co_return metadata;
}

BackgroundTask<AllVersionsResult> fetch_all_metadata(shared::runtime::Runtime& runtime, gui::Repaint repaint,
                                                     CatalogAddresses addresses) {
  // Nothing is fetched yet; the coroutine begins once the task runs it on the runtime.
  auto work = fetch_all_versions(std::move(addresses));
  return BackgroundTask<AllVersionsResult>::with_callback(std::move(work), runtime,
                                                          [repaint = std::move(repaint)] { repaint.request(); });
}

}  // namespace launcher::app
