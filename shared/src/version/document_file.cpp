/*
 * Reads a whole file into memory and returns its bytes only once they pass the UTF-8 check; a read
 * error is passed on unchanged.
 */
#include "version/document_file.hpp"

#include "utils/read_file.hpp"
#include "utils/utf8.hpp"

namespace shared::version {

Result<std::string> read_document(const std::filesystem::path& file) {
  auto bytes = utils::read_whole_file(file);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!utils::is_valid_utf8(*bytes)) return fail(Error::text("stream did not contain valid UTF-8"));
  return bytes;
}

}  // namespace shared::version
