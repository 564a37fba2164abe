// The main window's state for creating and deleting local instances: the
// delete-instance window here; the new-instance window and its catalogs come
// with instance generation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/runtime_config.hpp"
#include "lang.hpp"

namespace launcher::app {

struct NewInstanceState {
  std::string instance_to_delete;  // empty: none chosen
  bool new_instance_window_open = false;
  bool delete_window_open = false;
  bool delete_confirmed = false;

  // The delete-instance window's body (the caller opens the window). Returns
  // the name to delete in the frame its Delete button is pressed; the choice,
  // the checkbox and the selected instance of `config` are then cleared (the
  // caller saves `config` as part of the deletion).
  std::optional<std::string> render_delete_instance_body(lang::Lang lang, const std::vector<std::string>& local_names,
                                                         config::Config& config);
};

}  // namespace launcher::app
