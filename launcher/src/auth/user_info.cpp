/*
 * Reads a UserInfo through the generic JSON reader and its Record specialisation.
 */
#include "auth/user_info.hpp"

namespace launcher::auth {

shared::Result<UserInfo> UserInfo::deserialize(std::string_view json) { return shared::json::read<UserInfo>(json); }

}  // namespace launcher::auth
