// Reading a stored JSON document whole, as the metadata files are read.
#pragma once

#include <filesystem>
#include <string>

#include "error.hpp"

namespace shared::version {

// The file's bytes: the system's I/O error when it cannot be opened or read,
// "stream did not contain valid UTF-8" when the bytes are not UTF-8.
Result<std::string> read_document(const std::filesystem::path& file);

}  // namespace shared::version
