#include "config/runtime_config.hpp"
