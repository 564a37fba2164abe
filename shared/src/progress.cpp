/*
 * Supplies the code behind the extern template declarations in progress.hpp.
 */
#include "progress.hpp"

namespace shared::progress {

template class ProgressBar<std::string>;
template class NoProgressBar<std::string>;

}  // namespace shared::progress
