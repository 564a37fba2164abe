#include "platform/desktop.hpp"

#include <cctype>
#include <string_view>
#include <thread>

#include "logs.hpp"
#include "platform/process.hpp"

namespace shared::platform {

namespace {
constexpr logs::Target LOG{"shared::platform::desktop"};

// What a log line names of a target: of an address only its scheme and host
// (its path, query and fragment may carry sign-in codes), a folder or file whole.
std::string loggable(std::string_view target) {
  std::size_t scheme = 0;
  while (scheme < target.size() && (std::isalnum(static_cast<unsigned char>(target[scheme])) ||
                                    target[scheme] == '+' || target[scheme] == '-' || target[scheme] == '.')) {
    ++scheme;
  }
  if (scheme == 0 || scheme >= target.size() || target[scheme] != ':' ||
      !std::isalpha(static_cast<unsigned char>(target[0]))) {
    return std::string(target);
  }
  std::string_view rest = target.substr(scheme + 1);
  if (!rest.starts_with("//")) return std::string(target.substr(0, scheme + 1));
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(target.substr(0, scheme + 3)) + std::string(authority);
}

}  // namespace

void XdgOpener::open(const std::string& target) {
  SpawnOptions options{.program = "xdg-open", .args = {target}};
  options.stdout_to = Stream::Null;
  options.stderr_to = Stream::Null;
  auto child = spawn(options);
  if (!child) {
    LOG.warn("Failed to open {}: {}", loggable(target), child.error().to_string());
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
