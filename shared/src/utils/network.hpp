// Two network helpers used by every task that talks to a server.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace shared::utils {

// The download address of a file: `base_url` without its trailing slashes,
// one "/", and `rel_path` (relative to the launcher directory) with
// backslashes turned into slashes and each of its segments percent-encoded
// as one segment of an address ("#", "?", "%" and spaces included). Invalid
// UTF-8 in the path becomes U+FFFD (then encoded).
std::string url_from_rel_path(const std::filesystem::path& rel_path, std::string_view base_url);

// Whether `error` means that a server could not be reached. For failures of
// the HTTP client this is its own classification (establishing the connection
// failed) or the status 523; for any other error, whether its detailed text
// holds one of a few connection phrases.
bool is_connect_error(const Error& error);

}  // namespace shared::utils
