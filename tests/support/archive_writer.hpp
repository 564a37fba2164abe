// Opens a libarchive writer whose output is appended to a buffer in memory
// (a std::string or a byte vector), for fixtures that build archives.
#pragma once

#include <archive.h>

#include <cstddef>

namespace test_support {

template <class Buffer>
void open_archive_into(struct archive* a, Buffer& out) {
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        auto* bytes = static_cast<Buffer*>(data);
        const auto* p = static_cast<const typename Buffer::value_type*>(buffer);
        bytes->insert(bytes->end(), p, p + length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
}

}  // namespace test_support
