// The SHA-1 of bytes in memory, as the version documents name their files.
#pragma once

#include <string>
#include <string_view>

#include "files.hpp"

namespace test_support {

// Lower-case hex.
inline std::string sha1(std::string_view bytes) {
  shared::files::Sha1 h;
  h.update({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
  return h.hex_digest();
}

}  // namespace test_support
