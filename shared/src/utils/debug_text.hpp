// Texts as the log shows them in debug form: in double quotes, with quotes,
// backslashes and control characters escaped ("a\"b\n" -> "\"a\\\"b\\n\"").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shared::utils {

// `text` in double quotes; `"` and `\` get a backslash, tab, CR and LF are
// written \t \r \n, other control characters \u{hex}.
std::string quoted(std::string_view text);

// ["a", "b"]: each item quoted, joined by ", ".
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace shared::utils
