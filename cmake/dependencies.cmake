# Every dependency comes from Debian's packages (scripts/deps installs them).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 REQUIRED)
find_package(LibArchive REQUIRED)
find_package(ZLIB REQUIRED)
find_package(pugixml REQUIRED)
find_package(glfw3 REQUIRED)
find_package(OpenGL REQUIRED)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
pkg_check_modules(LIBSECRET IMPORTED_TARGET libsecret-1)

include(CheckIncludeFileCXX)
check_include_file_cxx(asio.hpp BRELVIX_HAVE_ASIO)
if(NOT BRELVIX_HAVE_ASIO)
  message(FATAL_ERROR "standalone Asio not found (Debian package libasio-dev)")
endif()

# Asio's configuration macros are set here and nowhere else, the same for
# every translation unit. Asio decides on aligned allocation from a libstdc++
# macro that only exists once a standard header was included, so a unit that
# includes Asio first would otherwise allocate its recycled blocks with
# operator new and another free them with free() (the inline functions are
# merged at link time).
add_library(brelvix_asio INTERFACE)
target_compile_definitions(brelvix_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(brelvix_asio INTERFACE Threads::Threads)

# What the shared library and everything above it may use. Each target links
# what its own sources include, nothing more: the program has its own logger
# (no spdlog), and cpp-httplib is the demo server's (demo/CMakeLists.txt).
add_library(brelvix_third_party INTERFACE)
target_link_libraries(brelvix_third_party INTERFACE
  brelvix_asio CURL::libcurl OpenSSL::Crypto nlohmann_json::nlohmann_json
  fmt::fmt LibArchive::LibArchive pugixml::pugixml)
# The platform's credential store (shared/src/platform/credentials) uses the
# Secret Service when libsecret is there.
if(LIBSECRET_FOUND)
  target_link_libraries(brelvix_third_party INTERFACE PkgConfig::LIBSECRET)
  target_compile_definitions(brelvix_third_party INTERFACE BRELVIX_HAVE_LIBSECRET=1)
endif()

# What only the application (windows, login pages, the update's unpacking) uses;
# fontconfig finds the system's fonts for characters the bundled ones lack.
add_library(brelvix_gui_third_party INTERFACE)
target_link_libraries(brelvix_gui_third_party INTERFACE
  PkgConfig::IMGUI glfw OpenGL::GL CLI11::CLI11 PkgConfig::QRENCODE PkgConfig::FONTCONFIG ZLIB::ZLIB ${CMAKE_DL_LIBS})
# The window's press times come from the X server where there is one (gui/press_times).
find_package(X11)
if(X11_FOUND)
  target_link_libraries(brelvix_gui_third_party INTERFACE ${X11_X11_LIB})
endif()
