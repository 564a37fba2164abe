#include "gui/window.hpp"

#include "gui/frame.hpp"
#include "gui/press_times.hpp"
#include "logs.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace launcher::gui {

namespace {

constexpr shared::logs::Target WINDOW_LOG{"launcher::gui::window"};

// Frames drawn after each request or input: the second lets the toolkit
// settle sizes it measured in the first.
constexpr int kFramesPerRequest = 2;
// After that the loop goes on drawing while the toolkit still settles
// something (`gui::settling`), up to this long after the input or request.
constexpr auto kSettleLimit = std::chrono::seconds(1);

// A busy X server sometimes turns a new connection away for a moment (the
// handshake fails with EAGAIN); a later attempt gets through.
constexpr int kInitAttempts = 3;
constexpr auto kInitRetryDelay = std::chrono::milliseconds(50);

shared::Error glfw_error(std::string context) {
  const char* description = nullptr;
  const int code = glfwGetError(&description);
  std::string text = code != GLFW_NO_ERROR && description ? description : "unknown GLFW error";
  return shared::Error::text(std::move(text)).context(std::move(context));
}

// One open window: the GLFW window, its OpenGL context and its GUI context,
// torn down in reverse order of setup.
class Session final : public WindowControl {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ~Session() override {
    handler_.reset();  // with the window and its OpenGL context still alive
    context_.detach();
    if (raise_) raise_->detach();
    if (opengl_ready_) ImGui_ImplOpenGL3_Shutdown();
    if (platform_ready_) ImGui_ImplGlfw_Shutdown();
    if (imgui_) ImGui::DestroyContext(imgui_);
    press_times_.reset();
    if (window_) glfwDestroyWindow(window_);
    if (glfw_ready_) glfwTerminate();
  }

  shared::Result<void> open(const WindowOptions& options) {
    for (int attempt = 1; !glfwInit(); ++attempt) {
      if (attempt == kInitAttempts) return shared::fail(glfw_error("Failed to initialise the window system"));
      std::this_thread::sleep_for(kInitRetryDelay);
    }
    glfw_ready_ = true;

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);  // shown once the state exists
    title_ = options.title;
    window_ = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
    if (!window_) return shared::fail(glfw_error("Failed to create the window"));
    glfwMakeContextCurrent(window_);
    glfwSwapInterval(1);

    if (options.icon && options.icon->width > 0 && options.icon->height > 0) {
      GLFWimage image{options.icon->width, options.icon->height,
                      const_cast<unsigned char*>(options.icon->rgba.data())};
      glfwSetWindowIcon(window_, 1, &image);
      glfwGetError(nullptr);  // some platforms have no window icons: not a failure
    }

    glfwSetWindowUserPointer(window_, this);
    press_times_.emplace(window_);
    install_callbacks();

    IMGUI_CHECKVERSION();
    imgui_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(imgui_);
    auto fonts = setup_context(pixel_ratio(), options.system_fonts);
    if (!fonts) return shared::fail(std::move(fonts.error()).context("Failed to set up the window's fonts"));
    fonts_ = *fonts;
    // The toolkit's callbacks call ours (installed above) after their own.
    platform_ready_ = ImGui_ImplGlfw_InitForOpenGL(window_, true);
    if (!platform_ready_) return shared::fail_text("Failed to set up the GUI toolkit for the window");
    opengl_ready_ = ImGui_ImplOpenGL3_Init("#version 150");
    if (!opengl_ready_) return shared::fail_text("Failed to set up the OpenGL 3 renderer");

    context_.attach([] { glfwPostEmptyEvent(); }, this, *fonts);
    raise_ = options.raise;
    if (raise_) raise_->attach([] { glfwPostEmptyEvent(); });
    return {};
  }

  shared::Result<void> run(const MakeFrameHandler& make) {
    auto handler = make(context_);
    if (!handler) return shared::fail(std::move(handler.error()));
    handler_ = std::move(*handler);
    set_visible(true);

    int frames_left = kFramesPerRequest;
    while (!glfwWindowShouldClose(window_)) {
      read_events(/*may_sleep=*/frames_left == 0 || !visible_);
      context_.run_posted();
      if (glfwWindowShouldClose(window_)) break;
      if (raise_ && raise_->take()) {
        // Shown even when hidden by other means than `set_visible`.
        visible_ = true;
        input_ = true;
        glfwShowWindow(window_);
        glfwFocusWindow(window_);
      }
      bool asked = std::exchange(input_, false);
      if (context_.take_repaint_request()) asked = true;
      if (asked) {
        frames_left = std::max(frames_left, kFramesPerRequest);
        settle_until_ = std::chrono::steady_clock::now() + kSettleLimit;
      }
      if (frames_left == 0 || !visible_) continue;
      --frames_left;
      draw();
      if (fonts_.glyphs && fonts_.glyphs->update()) {
        // Characters the frame showed for the first time: the next one draws them.
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
        frames_left = std::max(frames_left, 1);
      }
      // What a click or key opened, closed or started in the last frame is
      // shown within that input.
      if (frames_left == 0 && (changed_ || settling()) && std::chrono::steady_clock::now() < settle_until_) {
        frames_left = 1;
      }
      if (!first_frame_logged_) {
        first_frame_logged_ = true;
        WINDOW_LOG.debug("First frame of \"{}\" drawn", title_);
        if (raise_) raise_->mark_shown();
      }
      if (handler_->wants_close()) break;
    }
    return {};
  }

  // WindowControl
  void set_visible(bool visible) override {
    if (visible == visible_) return;
    visible_ = visible;
    if (visible) {
      glfwShowWindow(window_);
      input_ = true;  // draw what was asked for while hidden
    } else {
      glfwHideWindow(window_);
    }
  }
  bool visible() const override { return visible_ && !glfwWindowShouldClose(window_); }
  void close() override { glfwSetWindowShouldClose(window_, GLFW_TRUE); }

 private:
  float pixel_ratio() const {
    int fb_width = 0, fb_height = 0, width = 0, height = 0;
    glfwGetFramebufferSize(window_, &fb_width, &fb_height);
    glfwGetWindowSize(window_, &width, &height);
    return width > 0 && fb_width > 0 ? static_cast<float>(fb_width) / static_cast<float>(width) : 1.0f;
  }

  void draw() {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    mark_repeated_presses();
    hold_quick_keys();
    begin_frame();
    // A control pressed or let go in this frame (a click acts in the frame
    // of its release): what it did shows in the next.
    const ImGuiID active_before = GImGui->ActiveId;
    handler_->frame();
    end_frame();
    changed_ = GImGui->ActiveId != active_before;

    int width = 0, height = 0;
    glfwGetFramebufferSize(window_, &width, &height);
    glViewport(0, 0, width, height);
    const ImVec4 clear = handler_->clear_color();
    glClearColor(clear.x, clear.y, clear.z, clear.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    handler_->rendered();
    glfwSwapBuffers(window_);
    release_held_keys();
  }

  // A key pressed and released between two frames (a quick tap, or keys sent
  // by a program) would never be seen down: it is held for one frame and
  // released in the next (every input is followed by two frames).
  void hold_quick_keys() {
    ImGuiIO& io = ImGui::GetIO();
    for (int key : pressed_keys_) {
      if (key >= 0 && key < IM_ARRAYSIZE(io.KeysDown) && !io.KeysDown[key]) {
        io.KeysDown[key] = true;
        held_keys_.push_back(key);
      }
    }
    pressed_keys_.clear();
    if (!held_keys_.empty()) update_modifiers(io);
  }

  void release_held_keys() {
    if (held_keys_.empty()) return;
    ImGuiIO& io = ImGui::GetIO();
    for (int key : held_keys_) io.KeysDown[key] = false;
    held_keys_.clear();
    update_modifiers(io);
  }

  static void update_modifiers(ImGuiIO& io) {
    io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
    io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
    io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
    io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
  }

  // Reads the window system's events: those queued meanwhile, then, when
  // nothing is left to draw, it sleeps until the next one comes. An event
  // read at once came after the end of the read before (it may have waited
  // in the queue while a frame was drawn: a slow frame, a busy disk's fsync
  // in it); one read while sleeping came the moment it is read.
  void read_events(bool may_sleep) {
    queued_since_ = last_read_end_;
    glfwPollEvents();
    if (may_sleep && !something_to_draw()) {
      queued_since_.reset();
      glfwWaitEvents();
    }
    last_read_end_ = glfwGetTime();
    if (press_times_) press_times_->clear();  // all read is delivered
  }

  // Whether what was just read (or came from another thread) asks for a
  // frame: then the loop must not sleep. A request made after this look
  // posts an empty event, which ends the sleep.
  bool something_to_draw() const {
    return input_ || glfwWindowShouldClose(window_) || context_.repaint_requested() ||
           (raise_ && raise_->pending());
  }

  // The toolkit tells a double-click by the time between the frames that
  // see the two presses, which the frames' own durations distort. Here a
  // press is the second click of a double-click whenever it could have come
  // within the double-click time (and distance) of the press before: from
  // the earliest moment it can have come (the end of the read before the one
  // that read it, or the moment it was read while the loop slept) to the
  // latest moment the press before can have come (when it was read). So a
  // slow frame never splits a double-click, and however many frames are
  // drawn between two presses 1.5 s apart (the pointer moving, progress
  // redrawn), they stay two clicks. Where the window system stamps both
  // presses with the moment they came (X11), those times decide. The toolkit
  // is told so either way.
  void pressed(int button) {
    const auto stamped = press_times_ ? press_times_->take(button) : std::nullopt;
    if (button < 0 || button >= static_cast<int>(presses_.size())) return;
    Press& last = presses_[static_cast<std::size_t>(button)];
    double x = 0, y = 0;
    glfwGetCursorPos(window_, &x, &y);
    const ImGuiIO& io = ImGui::GetIO();
    const double now = glfwGetTime();
    const double earliest = queued_since_ ? std::min(*queued_since_, now) : now;
    const double dx = x - last.x, dy = y - last.y;
    const bool soon = stamped && last.stamped
                          ? static_cast<std::uint32_t>(*stamped - *last.stamped) < io.MouseDoubleClickTime * 1000.0
                          : earliest - last.at < io.MouseDoubleClickTime;
    const bool repeated = last.at >= 0 && soon &&
                          dx * dx + dy * dy < io.MouseDoubleClickMaxDist * io.MouseDoubleClickMaxDist;
    last = {now, x, y, true, repeated, stamped};
  }

  // Before the toolkit's frame: a press counts as a repeat for it exactly
  // when it was one by the wall clock.
  void mark_repeated_presses() {
    ImGuiIO& io = ImGui::GetIO();
    for (std::size_t b = 0; b < presses_.size(); ++b) {
      Press& p = presses_[b];
      if (!std::exchange(p.pending, false)) continue;
      io.MouseClickedTime[b] = p.repeated ? ImGui::GetTime() + io.DeltaTime - 0.001 : -FLT_MAX;
    }
  }

  static void mark_input(GLFWwindow* window) {
    if (auto* self = static_cast<Session*>(glfwGetWindowUserPointer(window))) self->input_ = true;
  }

  void install_callbacks() {
    glfwSetWindowFocusCallback(window_, [](GLFWwindow* w, int) { mark_input(w); });
    glfwSetCursorEnterCallback(window_, [](GLFWwindow* w, int) { mark_input(w); });
    glfwSetCursorPosCallback(window_, [](GLFWwindow* w, double, double) { mark_input(w); });
    glfwSetMouseButtonCallback(window_, [](GLFWwindow* w, int button, int action, int) {
      if (auto* self = static_cast<Session*>(glfwGetWindowUserPointer(w)); self && action == GLFW_PRESS) {
        self->pressed(button);
      }
      mark_input(w);
    });
    glfwSetScrollCallback(window_, [](GLFWwindow* w, double, double) { mark_input(w); });
    glfwSetKeyCallback(window_, [](GLFWwindow* w, int key, int, int action, int) {
      if (auto* self = static_cast<Session*>(glfwGetWindowUserPointer(w)); self && action == GLFW_PRESS) {
        self->pressed_keys_.push_back(key);
      }
      mark_input(w);
    });
    glfwSetCharCallback(window_, [](GLFWwindow* w, unsigned int) { mark_input(w); });
    glfwSetWindowRefreshCallback(window_, [](GLFWwindow* w) { mark_input(w); });
    glfwSetWindowSizeCallback(window_, [](GLFWwindow* w, int, int) { mark_input(w); });
    glfwSetFramebufferSizeCallback(window_, [](GLFWwindow* w, int, int) { mark_input(w); });
  }

  bool glfw_ready_ = false;
  GLFWwindow* window_ = nullptr;
  ImGuiContext* imgui_ = nullptr;
  bool platform_ready_ = false;
  bool opengl_ready_ = false;
  WindowContext context_;
  Fonts fonts_;
  std::unique_ptr<FrameHandler> handler_;
  std::shared_ptr<RaiseRequests> raise_;
  bool visible_ = false;
  bool input_ = false;
  std::chrono::steady_clock::time_point settle_until_{};
  std::string title_;
  bool first_frame_logged_ = false;
  // Whether the last frame pressed or let go a control.
  bool changed_ = false;
  std::vector<int> pressed_keys_;  // since the last frame
  std::vector<int> held_keys_;     // released already, held down for this frame
  // When the last read of events ended, and, while one reads the events
  // queued meanwhile, when the one before it ended (window-system seconds).
  std::optional<double> last_read_end_;
  std::optional<double> queued_since_;
  // The last press of each mouse button: when it was read (window-system
  // seconds: the latest it can have come), where, whether the toolkit has
  // yet to see it, whether it repeats the one before, and the window
  // system's time of it (milliseconds), where it gives one.
  struct Press {
    double at = -1, x = 0, y = 0;
    bool pending = false, repeated = false;
    std::optional<std::uint32_t> stamped;
  };
  std::optional<PressTimes> press_times_;
  std::array<Press, 5> presses_{};
};

}  // namespace

bool RaiseRequests::request(std::chrono::milliseconds limit) {
  std::function<void()> wake;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = ++requested_;
    wake = wake_;
  }
  if (wake) wake();
  std::unique_lock lock(mutex_);
  return taken_changed_.wait_for(lock, limit, [&] { return taken_ >= ticket; });
}

bool RaiseRequests::take() {
  std::lock_guard lock(mutex_);
  if (taken_ == requested_) return false;
  taken_ = requested_;
  taken_changed_.notify_all();
  return true;
}

bool RaiseRequests::pending() const {
  std::lock_guard lock(mutex_);
  return taken_ != requested_;
}

void RaiseRequests::attach(std::function<void()> wake) {
  bool pending = false;
  std::function<void()> now;
  {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
    pending = taken_ != requested_;
    now = wake_;
  }
  if (pending && now) now();
}

void RaiseRequests::mark_shown() { shown_ = true; }
bool RaiseRequests::shown() const { return shown_; }

void RaiseRequests::detach() {
  std::lock_guard lock(mutex_);
  wake_ = nullptr;
}

shared::Result<void> run_window(const WindowOptions& options, const MakeFrameHandler& make) {
  Session session;
  if (auto opened = session.open(options); !opened) return opened;
  return session.run(make);
}

void hide_this_threads_window() {
  // The window whose OpenGL context is current here is the one this thread draws.
  if (GLFWwindow* window = glfwGetCurrentContext()) glfwHideWindow(window);
}

Image read_framebuffer() {
  Image image;
  GLFWwindow* window = glfwGetCurrentContext();
  if (!window) return image;
  glfwGetFramebufferSize(window, &image.width, &image.height);
  const auto row = static_cast<std::size_t>(image.width) * 4;
  std::vector<std::uint8_t> bottom_up(row * static_cast<std::size_t>(image.height));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, image.width, image.height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
  image.rgba.resize(bottom_up.size());
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(image.rgba.data() + static_cast<std::size_t>(y) * row,
                bottom_up.data() + static_cast<std::size_t>(image.height - 1 - y) * row, row);
  }
  // The window is opaque on screen whatever alpha the framebuffer keeps.
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
  return image;
}

}  // namespace launcher::gui
