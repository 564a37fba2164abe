// Interface languages and every user-visible text.
#pragma once

namespace launcher::lang {

enum class Lang { English, Russian };

}  // namespace launcher::lang
