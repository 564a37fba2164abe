// The benchmarks' log: the records that pass the filter of SPDLOG_LEVEL (read
// as the launcher reads it: "debug", "shared::adaptive_download=debug,warn")
// go to standard error as "LEVEL - message". Without the variable: info and
// above.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "logs.hpp"

namespace bench {

inline void setup_logging() {
  const char* spec = std::getenv("SPDLOG_LEVEL");
  shared::logs::set_filter(shared::logs::Filter::parse(spec != nullptr ? spec : ""));
  static const shared::logs::ListenerHandle to_stderr = shared::logs::add_listener([](const shared::logs::Record& r) {
    const std::string line = std::string(shared::logs::level_name(r.level)) + " - " + r.message + "\n";
    std::fputs(line.c_str(), stderr);
  });
}

}  // namespace bench
