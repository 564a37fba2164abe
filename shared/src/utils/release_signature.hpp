// What the signature of a launcher release signs: its identifier and the
// SHA-256 of its archive, as the text "<identifier>\n<64 hex digits>\n".
// The launcher checks a release against it; the demo server signs it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace shared::utils {

std::string release_signed_text(std::string_view identifier, std::span<const unsigned char> archive);

}  // namespace shared::utils
