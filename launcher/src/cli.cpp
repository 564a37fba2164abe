/*
 * Turns the process arguments into a CommandLine with CLI11, which writes the flag straight into
 * the result.
 */
#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "config/build_config.hpp"

namespace launcher {

CommandLine parse_command_line(int argc, const char* const* argv) {
  std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "brelvix_launcher";
  CLI::App app{std::string(build_config::display_name), program};
  CommandLine result;
  app.add_flag("-l,--launch", result.launch, "Launch the game in the last used configuration")
      ->disable_flag_override();
  try {
    // The flag takes no value at all: CLI11 would still take "--launch=true".
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      // What follows "--" is positional, so "--launch=x" there is not the flag.
      if (arg == "--") break;
      // Thrown inside the try, so it ends in the usage-error handler below with status 2.
      if (arg.starts_with("--launch=") || arg.starts_with("-l=")) throw CLI::ArgumentMismatch::FlagOverride("--launch");
    }
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // CallForHelp derives from ParseError, so its handler must come first, or --help would end
    // with status 2.
    std::cout << app.help();
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n" << "Run with --help for more information.\n";
    std::exit(2);
  }
  return result;
}

}  // namespace launcher
