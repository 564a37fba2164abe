// The reference of the start-up benchmark: a window of the same size, with
// the same toolkit and fonts, whose frame draws nothing. It says when its
// first frame is drawn and then waits to be killed.
#include <cstdio>

#include "gui/window.hpp"
#include "logging.hpp"

namespace {

struct Empty final : launcher::gui::FrameHandler {
  bool said = false;
  void frame() override {}
  void rendered() override {
    if (!said) std::fprintf(stderr, "First frame of \"empty\" drawn\n");
    said = true;
  }
};

}  // namespace

int main() {
  bench::setup_logging();
  auto done = launcher::gui::run_window({.title = "empty", .width = 670, .height = 450, .resizable = false},
                                        [](launcher::gui::WindowContext) { return std::make_unique<Empty>(); });
  return done ? 0 : 1;
}
