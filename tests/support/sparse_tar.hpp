// A tar (pax, optionally gzip-compressed) holding one sparse file: a few KiB
// of archive that describe a file of `apparent_size` bytes, mostly holes.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <string>

#include "support/archive_writer.hpp"

namespace test_support {

inline std::string sparse_tar(const std::string& name, std::int64_t apparent_size, bool gzip) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  test_support::open_archive_into(a, out);
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, name.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_size(entry, apparent_size);
  archive_entry_sparse_add_entry(entry, 0, 4096);
  archive_entry_sparse_add_entry(entry, apparent_size - 4096, 4096);
  archive_write_header(a, entry);
  const std::string block(4096, 'x');
  archive_write_data(a, block.data(), block.size());
  archive_write_data(a, block.data(), block.size());
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace test_support
