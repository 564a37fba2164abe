/*
 * Derives the folder name from the display name, byte by byte.
 */
#include "config/build_config.hpp"

#include <cctype>

namespace launcher::build_config {

std::string get_data_launcher_name() {
  std::string name;
  for (char c : display_name) {
    // The unsigned char cast matters: std::tolower is undefined for other negative values.
    if (c == ' ') name.push_back('_');
    else name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return name;
}

}  // namespace launcher::build_config
