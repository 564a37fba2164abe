// The desktop's facilities: opening a folder or an address with its default
// handler, and a modal dialog that picks one file. Interfaces, so that tests
// and headless frames can give their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace shared::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a folder, file or URL with its default handler; never blocks, and
  // a failure is only logged.
  virtual void open(const std::string& target) = 0;
};

// xdg-open, started detached with an argument list and reaped in the background.
class XdgOpener final : public Opener {
 public:
  void open(const std::string& target) override;
};

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // Asks the user for one existing file; none when cancelled or unavailable.
  // Blocks the calling (main) thread while the dialog is shown.
  virtual std::optional<std::filesystem::path> pick_file(const std::string& title) = 0;
};

// zenity --file-selection, or kdialog --getopenfilename where zenity is missing.
class ZenityFileDialog final : public FileDialog {
 public:
  std::optional<std::filesystem::path> pick_file(const std::string& title) override;
};

}  // namespace shared::platform
