# Build-time settings: every fixed address, name and identifier of the program.
# Each is a cache variable, so a release sets the real servers
# (cmake -DBRELVIX_INSTANCE_MANIFEST_URL=https://...) and a test build can point
# at loopback. They end up as constants in the generated header
# build_settings.hpp (namespace build_config); code below the application
# receives them as parameters.
set(BRELVIX_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
set(_brelvix_settings "")

# Writes `value` as the constant for setting `name` (BRELVIX_X -> x).
function(brelvix_constant name value doc)
  string(TOLOWER "${name}" lower)
  string(REGEX REPLACE "^brelvix_" "" lower "${lower}")
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  set(_brelvix_settings "${_brelvix_settings}// ${doc}\ninline constexpr std::string_view ${lower} = \"${value}\";\n" PARENT_SCOPE)
endfunction()

function(brelvix_setting name default doc)
  set(${name} "${default}" CACHE STRING "${doc}")
  brelvix_constant(${name} "${${name}}" "${doc}")
  set(_brelvix_settings "${_brelvix_settings}" PARENT_SCOPE)
endfunction()

# The 40-character identifier of this build: the source revision, taken
# again at every build (target brelvix_build_version writes
# build_version.hpp), unless -DBRELVIX_VERSION=<40 hex digits> fixes it.
set(_brelvix_version_doc "The build's 40-character version identifier (empty: the source revision at every build)")
# Build folders configured before kept the first configure's revision here.
get_property(_brelvix_version_doc_was CACHE BRELVIX_VERSION PROPERTY HELPSTRING)
if(_brelvix_version_doc_was STREQUAL "The build's 40-character version identifier")
  set(BRELVIX_VERSION "" CACHE STRING "${_brelvix_version_doc}" FORCE)
endif()
set(BRELVIX_VERSION "" CACHE STRING "${_brelvix_version_doc}")
include("${CMAKE_CURRENT_LIST_DIR}/build_version.cmake")
brelvix_build_version(brelvix_build_version "${BRELVIX_GENERATED_DIR}/build_version.hpp" "${BRELVIX_VERSION}")

brelvix_setting(BRELVIX_DISPLAY_NAME "Brelvix Launcher" "The program's display name")
brelvix_setting(BRELVIX_DEMO_PORT "47615" "Loopback port of the demo instance server")
brelvix_setting(BRELVIX_INSTANCE_MANIFEST_URL "http://127.0.0.1:${BRELVIX_DEMO_PORT}/data/version_manifest.json"
  "Instance list of the instance server")
set(_brelvix_demo_update_base "http://127.0.0.1:${BRELVIX_DEMO_PORT}/")
brelvix_setting(BRELVIX_UPDATE_BASE_URL "${_brelvix_demo_update_base}"
  "Base address of the update server (empty: no self-update); the default build asks the demo server")
brelvix_setting(BRELVIX_LIBRARIES_BASE_URL "https://libraries.minecraft.net/" "The game's library repository")
brelvix_setting(BRELVIX_ASSETS_BASE_URL "https://resources.download.minecraft.net" "Asset objects")
brelvix_setting(BRELVIX_VERSION_MANIFEST_URL "https://piston-meta.mojang.com/mc/game/version_manifest_v2.json"
  "The game's official version manifest")
brelvix_setting(BRELVIX_FABRIC_META_URL "https://meta.fabricmc.net/" "Base address of the Fabric meta service")
brelvix_setting(BRELVIX_FORGE_FILES_URL "https://files.minecraftforge.net/maven"
  "Base address of the Forge files service (promotions and maven metadata)")
brelvix_setting(BRELVIX_FORGE_MAVEN_URL "https://maven.minecraftforge.net" "Base address of the Forge maven repository")
brelvix_setting(BRELVIX_NEOFORGE_MAVEN_URL "https://maven.neoforged.net" "Base address of the NeoForge maven repository")
# The default build takes the agent from the demo server (a stand-in jar); a
# release sets the public authlib-injector 1.2.5:
#   https://github.com/yushijinhun/authlib-injector/releases/download/v1.2.5/authlib-injector-1.2.5.jar
#   SHA-1 1eca6aa7faf7ac6e3211862afa6e43fe2eedd07b
brelvix_setting(BRELVIX_AUTHLIB_INJECTOR_URL
  "http://127.0.0.1:${BRELVIX_DEMO_PORT}/files/authlib-injector-demo.jar"
  "The authlib-injector agent")
brelvix_setting(BRELVIX_AUTHLIB_INJECTOR_SHA1 "c52c4c7d51ac6b249dcdd9e0e93b50bb11b4d5d5"
  "SHA-1 of the authlib-injector agent")
brelvix_setting(BRELVIX_JAVA_METADATA_URL "https://api.azul.com/metadata/v1/zulu/packages/"
  "Java package metadata service")

# Self-update. The archive is code that will run: the base must be HTTPS
# (plain HTTP only on loopback, for test builds), and every archive must come
# with a valid Ed25519 signature beside it (<archive>.sig), so a build with an
# update base carries the public key. The default build (asking the demo
# server) makes its own key pair in the build folder, see below.
string(REGEX REPLACE "/+$" "" BRELVIX_UPDATE_BASE_URL_CHECKED "${BRELVIX_UPDATE_BASE_URL}")
if(NOT BRELVIX_UPDATE_BASE_URL_CHECKED STREQUAL ""
   AND NOT BRELVIX_UPDATE_BASE_URL_CHECKED MATCHES "^[Hh][Tt][Tt][Pp][Ss]://[^/@?#]+(/[^@]*)?$"
   AND NOT BRELVIX_UPDATE_BASE_URL_CHECKED MATCHES "^[Hh][Tt][Tt][Pp]://(127\\.[0-9.]+|localhost|\\[::1\\])(:[0-9]+)?(/|$)")
  message(FATAL_ERROR "BRELVIX_UPDATE_BASE_URL must be an https:// address (plain http only on loopback): "
                      "${BRELVIX_UPDATE_BASE_URL}")
endif()
set(BRELVIX_UPDATE_PUBLIC_KEY "" CACHE STRING
  "Ed25519 public key that signs update archives, PEM or 64 hex digits (required with an update base)")
# The private half of the default build's own key, for the demo server and
# scripts/bundle; empty when the public key was given.
set(BRELVIX_UPDATE_SIGNING_KEY "")
set(_brelvix_update_key "${BRELVIX_UPDATE_PUBLIC_KEY}")
if(NOT BRELVIX_UPDATE_BASE_URL_CHECKED STREQUAL "" AND _brelvix_update_key STREQUAL "")
  if(NOT BRELVIX_UPDATE_BASE_URL STREQUAL _brelvix_demo_update_base)
    message(FATAL_ERROR "BRELVIX_UPDATE_BASE_URL is set (${BRELVIX_UPDATE_BASE_URL}) but BRELVIX_UPDATE_PUBLIC_KEY "
                        "is empty: a build with an update server only installs archives signed by the key it "
                        "carries. Give the public half of the release key (openssl pkey -in key.pem -pubout), "
                        "or -DBRELVIX_UPDATE_BASE_URL= for a build without self-update.")
  endif()
  # The default build: a key pair of its own, made once per build folder.
  # The private half stays in this folder (mode 0600); only the public half
  # goes into the program.
  find_program(BRELVIX_OPENSSL openssl)
  if(NOT BRELVIX_OPENSSL)
    message(FATAL_ERROR "openssl is needed to make the default build's update signing key (scripts/deps installs it)")
  endif()
  set(_brelvix_key_dir "${CMAKE_BINARY_DIR}/update_signing")
  set(BRELVIX_UPDATE_SIGNING_KEY "${_brelvix_key_dir}/update_signing_key.pem")
  if(NOT EXISTS "${BRELVIX_UPDATE_SIGNING_KEY}")
    file(MAKE_DIRECTORY "${_brelvix_key_dir}")
    file(CHMOD "${_brelvix_key_dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    execute_process(COMMAND "${BRELVIX_OPENSSL}" genpkey -algorithm ed25519 -out "${BRELVIX_UPDATE_SIGNING_KEY}.new"
      RESULT_VARIABLE _brelvix_rc OUTPUT_QUIET ERROR_VARIABLE _brelvix_err)
    if(NOT _brelvix_rc EQUAL 0)
      message(FATAL_ERROR "Cannot make the update signing key: ${_brelvix_err}")
    endif()
    file(CHMOD "${BRELVIX_UPDATE_SIGNING_KEY}.new" PERMISSIONS OWNER_READ OWNER_WRITE)
    file(RENAME "${BRELVIX_UPDATE_SIGNING_KEY}.new" "${BRELVIX_UPDATE_SIGNING_KEY}")
  endif()
  execute_process(COMMAND "${BRELVIX_OPENSSL}" pkey -in "${BRELVIX_UPDATE_SIGNING_KEY}" -pubout -outform DER
                          -out "${_brelvix_key_dir}/update_public_key.der"
    RESULT_VARIABLE _brelvix_rc OUTPUT_QUIET ERROR_VARIABLE _brelvix_err)
  if(NOT _brelvix_rc EQUAL 0)
    message(FATAL_ERROR "Cannot read the update signing key ${BRELVIX_UPDATE_SIGNING_KEY}: ${_brelvix_err}")
  endif()
  # The DER form ends with the 32 bytes of the key.
  file(READ "${_brelvix_key_dir}/update_public_key.der" _brelvix_der HEX)
  string(LENGTH "${_brelvix_der}" _brelvix_der_length)
  math(EXPR _brelvix_key_start "${_brelvix_der_length} - 64")
  string(SUBSTRING "${_brelvix_der}" ${_brelvix_key_start} 64 _brelvix_update_key)
endif()
brelvix_constant(BRELVIX_UPDATE_PUBLIC_KEY "${_brelvix_update_key}"
  "Ed25519 public key that signs update archives, PEM or 64 hex digits")

# Microsoft sign-in. The client id is this build's own public registration;
# without one the game's well-known public client id is used (no secret).
brelvix_setting(BRELVIX_MICROSOFT_CLIENT_ID "00000000402b5328" "Public OAuth client id of the Microsoft sign-in")
brelvix_setting(BRELVIX_MICROSOFT_LOGIN_URL "https://login.live.com" "Microsoft identity platform login host")
brelvix_setting(BRELVIX_XBOX_USER_AUTH_URL "https://user.auth.xboxlive.com" "Xbox Live user-authentication service")
brelvix_setting(BRELVIX_XBOX_SITE_NAME "user.auth.xboxlive.com"
  "Host name of the Xbox Live user-authentication service (SiteName and scope)")
brelvix_setting(BRELVIX_XBOX_RELYING_PARTY "http://auth.xboxlive.com" "Xbox Live relying-party identifier")
brelvix_setting(BRELVIX_XSTS_URL "https://xsts.auth.xboxlive.com" "Xbox Live XSTS authorisation service")
brelvix_setting(BRELVIX_MINECRAFT_SERVICES_URL "https://api.minecraftservices.com" "Game-services API")
brelvix_setting(BRELVIX_MINECRAFT_SERVICES_HOST "api.minecraftservices.com"
  "Host name of the game-services API (its XSTS relying party)")

# Ely.by and Telegram-bot sign-in. Ely.by has no client of this build: each
# instance brings its own client id and secret (the secret is kept in the
# credential store).
brelvix_setting(BRELVIX_ELYBY_ACCOUNT_URL "https://account.ely.by" "Ely.by account server (OAuth pages and API), no trailing /")
brelvix_setting(BRELVIX_ELYBY_SITE_URL "https://ely.by/" "Ely.by site root: the authentication server handed to authlib-injector")
brelvix_setting(BRELVIX_TELEGRAM_LINK_URL "https://t.me/" "Base address of Telegram bot deep links")

# Further settings are added above this line by the modules that need them.
file(WRITE "${BRELVIX_GENERATED_DIR}/build_settings.hpp.in"
"// Generated by cmake/build_settings.cmake: do not edit.
#pragma once
#include <string_view>

namespace build_config {
${_brelvix_settings}}  // namespace build_config
")
configure_file("${BRELVIX_GENERATED_DIR}/build_settings.hpp.in" "${BRELVIX_GENERATED_DIR}/build_settings.hpp" COPYONLY)
