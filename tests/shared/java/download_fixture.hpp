// Java runtime archives built in the test: tar.gz or zip files holding a
// runtime directory whose bin/java is a shell script printing a version to
// standard error, plus whatever hostile entries a test adds.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <optional>
#include <string>
#include <vector>

#include "support/archive_writer.hpp"

namespace test_support {

struct ArchiveEntry {
  std::string name;
  std::string content;                // regular files
  int mode = 0644;
  bool directory = false;
  std::optional<std::string> symlink;  // a symbolic link to this target
};

inline std::string java_script(const std::string& version) {
  return "#!/bin/sh\necho 'openjdk version \"" + version + "\" 2024-01-16' >&2\n";
}

// The entries of a runtime unpacking to <top>/bin/java.
inline std::vector<ArchiveEntry> runtime_entries(const std::string& top, const std::string& version) {
  return {
      {.name = top + "/", .mode = 0755, .directory = true},
      {.name = top + "/bin/", .mode = 0755, .directory = true},
      {.name = top + "/bin/java", .content = java_script(version), .mode = 0755},
      {.name = top + "/release", .content = "JAVA_VERSION=\"" + version + "\"\n"},
  };
}

// The archive's bytes; `type` is "tar.gz" or "zip".
inline std::string make_archive(const std::string& type, const std::vector<ArchiveEntry>& entries) {
  struct archive* a = archive_write_new();
  if (type == "zip") {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  std::string out;
  test_support::open_archive_into(a, out);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.symlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.symlink->c_str());
      archive_entry_set_perm(entry, 0777);
    } else if (e.directory) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, e.mode);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (!e.symlink && !e.directory) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace test_support
