// Temporary until the record layer lands.
#include "config/runtime_config.hpp"
namespace launcher::config {
std::string serialize(const Config&) { return "{}"; }
shared::Result<Config> parse(std::string_view) { return shared::fail_text("not yet"); }
}
