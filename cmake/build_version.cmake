# The build's identifier, computed at every build.
#
# Included: brelvix_build_version(<target> <header> <version>) adds a target,
# run by every build, that writes <header> (namespace build_config, constant
# `version`) and touches it only when the identifier changed. An empty
# <version> means the source revision (git rev-parse HEAD of the source
# folder at that build; forty zeros outside a git checkout); any other value
# must be 40 lower-case hexadecimal digits and is used as it is.
#
# Run as a script (cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... -P) by
# that target.
if(CMAKE_SCRIPT_MODE_FILE)
  if(VERSION STREQUAL "")
    execute_process(COMMAND git rev-parse HEAD
      WORKING_DIRECTORY "${SOURCE_DIR}"
      OUTPUT_VARIABLE VERSION OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT VERSION MATCHES "^[0-9a-f]+$")
      set(VERSION "0000000000000000000000000000000000000000")
    endif()
  endif()
  file(WRITE "${OUTPUT}.new"
"// Generated at every build by cmake/build_version.cmake: do not edit.
#pragma once
#include <string_view>

namespace build_config {
// The build's 40-character version identifier: its source revision.
inline constexpr std::string_view version = \"${VERSION}\";
}  // namespace build_config
")
  # Unchanged content keeps the header's time, so nothing recompiles.
  configure_file("${OUTPUT}.new" "${OUTPUT}" COPYONLY)
  file(REMOVE "${OUTPUT}.new")
  return()
endif()

set(_brelvix_build_version_script "${CMAKE_CURRENT_LIST_FILE}")

function(brelvix_build_version target header version)
  if(NOT version STREQUAL "" AND NOT version MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "BRELVIX_VERSION must be lower-case hexadecimal digits (the source revision): ${version}")
  endif()
  add_custom_target(${target} ALL
    COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${CMAKE_SOURCE_DIR}" "-DOUTPUT=${header}" "-DVERSION=${version}"
            -P "${_brelvix_build_version_script}"
    BYPRODUCTS "${header}"
    COMMENT "Build identifier"
    VERBATIM)
endfunction()
