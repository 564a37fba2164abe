// The build's fixed settings (see cmake/build_settings.cmake).
#pragma once

#include <string>

#include "build_settings.hpp"

namespace launcher::build_config {

using namespace ::build_config;

// The display name in lower case with every blank replaced by an underscore:
// "brelvix_launcher". Names the program's data and temporary folders.
std::string get_data_launcher_name();

}  // namespace launcher::build_config
