/*
 * Fetches a version manifest over HTTP, parses it, and answers which name and base version an
 * entry has. The body is gathered in memory piece by piece and parsed only after the stream has
 * ended. Each failure returns early as an error value, so no partial manifest reaches the caller.
 */
#include "version/version_manifest.hpp"

#include "http/client.hpp"

#include <cstddef>
#include <string>

namespace shared::version::version_manifest {

std::string VersionInfo::get_name() const { return name ? *name : id; }

MetadataInfo VersionInfo::get_parent_metadata_info() const {
  // The list runs from the base version to the direct parent, so the front is the root of the
  // chain.
  if (!inherits_from.empty()) return inherits_from.front();
  return MetadataInfo{.id = id, .url = url, .sha1 = sha1};
}

Result<VersionManifest> VersionManifest::parse(std::string_view text) { return json::read<VersionManifest>(text); }

asio::awaitable<Result<VersionManifest>> VersionManifest::fetch(http::Client& client, std::string url,
                                                                std::optional<std::chrono::milliseconds> head_timeout,
                                                                std::optional<std::chrono::milliseconds> timeout) {
  http::RequestOptions options;
  options.head_timeout = head_timeout;
  options.timeout = timeout;
  options.timeout_is_connect_failure = true;
  auto stream = co_await client.get_stream(url, std::move(options));
  if (!stream) co_return fail(std::move(stream.error()));
  // Read no further than one byte past the cap; dropping the stream then
  // abandons the rest of the body.
  std::string body;
  for (;;) {
    auto piece = co_await stream->next();
    if (!piece) co_return fail(std::move(piece.error()));
    // An empty optional marks the end of the body, as distinct from a failed read above.
    if (!*piece) break;
    body.append(reinterpret_cast<const char*>((*piece)->data()), (*piece)->size());
    // Tested after each piece, so an endless body is cut off early; a body of exactly 8388608
    // bytes still passes.
    if (body.size() > MAX_DOCUMENT_BYTES) {
      co_return fail(Error::http(HttpFailure{}, 0,
                                 "response body larger than " + std::to_string(MAX_DOCUMENT_BYTES) + " bytes", url));
    }
  }
  auto manifest = parse(body);
  if (!manifest) {
    // The parse error is wrapped as an HTTP error with the address, so a caller can see which
    // server sent the unreadable text.
    co_return fail(Error::http(HttpFailure{}, 0, "error decoding response body: " + manifest.error().cause_text(), url));
  }
  co_return std::move(*manifest);
}

}  // namespace shared::version::version_manifest
