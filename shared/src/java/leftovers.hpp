// What killed Java downloads leave behind. A download of a version removes
// that version's leftovers itself (java/download.hpp); this is the launcher
// start's share.
#pragma once

#include <filesystem>

namespace shared::java {

// Removes the unpack folders killed downloads left in `java_dir`
// (.<version>.unpack.XXXXXX) whose version lock nobody holds at this moment
// (taken for the removal). Blocking; failures are logged.
void remove_unpack_leftovers(const std::filesystem::path& java_dir);

}  // namespace shared::java
