#include "platform/desktop.hpp"

#include <thread>

#include "logs.hpp"
#include "platform/process.hpp"

namespace shared::platform {

namespace {
constexpr logs::Target LOG{"shared::platform::desktop"};
}

void XdgOpener::open(const std::string& target) {
  SpawnOptions options{.program = "xdg-open", .args = {target}};
  options.stdout_to = Stream::Null;
  options.stderr_to = Stream::Null;
  auto child = spawn(options);
  if (!child) {
    LOG.warn("Failed to open {}: {}", target, child.error().to_string());
    return;
  }
  // Reaped in the background so it never becomes a zombie; its status does not matter.
  std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
}

std::optional<std::filesystem::path> ZenityFileDialog::pick_file(const std::string& title) {
  SpawnOptions zenity{.program = "zenity", .args = {"--file-selection", "--title=" + title}};
  auto out = run_captured(zenity);
  if (!out) {
    SpawnOptions kdialog{.program = "kdialog", .args = {"--getopenfilename", ".", "--title", title}};
    out = run_captured(kdialog);
  }
  if (!out) {
    LOG.warn("No file dialog available: {}", out.error().to_string());
    return std::nullopt;
  }
  if (!out->status.success()) return std::nullopt;
  std::string path = out->stdout_text;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (path.empty()) return std::nullopt;
  return std::filesystem::path(path);
}

}  // namespace shared::platform
