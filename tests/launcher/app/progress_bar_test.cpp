/*
 * Checks the launcher's progress bar in three layers: the counting and repaint throttling of the
 * bar object, the plain functions that turn its state into text and a filled fraction, and a draw
 * through Dear ImGui. The fixture gives the bar a clock moved by hand and a callback that counts
 * repaint requests, so the timing tests need no sleeping. Reports such as inc and set_length
 * change the bar, state() reads it back, and progress_view turns that state into what is shown in
 * one language. Time must be advanced before a report if that report is to request a repaint.
 */
#include "app/progress_bar.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using launcher::app::BasicGuiProgressBar;
using launcher::app::progress_fraction;
using launcher::app::progress_text;
using launcher::app::progress_view;
using launcher::lang::Lang;
using shared::progress::ProgressUnit;
using namespace std::chrono_literals;

// A message of two languages, like the launcher's own texts.
struct Text {
  std::string english;
  std::string russian;
  // Languages other than Russian fall back to English.
  std::string to_string(Lang lang) const { return lang == Lang::Russian ? russian : english; }
};

// A clock the test moves by hand.
struct FakeClock {
  // Starts at the clock's zero point. Tests may also set it back directly, which advance is not
  // used for.
  std::chrono::steady_clock::time_point now{};
  void advance(std::chrono::microseconds step) { now += step; }
};

using Bar = BasicGuiProgressBar<Text>;

// A bar with a fake clock that counts its repaint requests.
struct Fixture {
  // The callbacks hold their own shared pointers to the clock and the counter, so both outlive the
  // fixture if the bar does. The bar comes last because its initializer uses the two members above
  // it.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Atomic because the bar may be reported to from several threads at once.
  std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Bar> bar = std::make_shared<Bar>([r = repaints] { ++*r; }, [c = clock] { return c->now; });
};

// One `inc` after a pause, and the repaints it requests.
struct ThrottleCase {
  std::chrono::microseconds after;
  int repaints;
};

// GoogleTest finds this by argument type and uses it to print the case in its output.
void PrintTo(const ThrottleCase& c, std::ostream* os) { *os << c.after.count() << " us"; }

class ProgressBarThrottle : public testing::TestWithParam<ThrottleCase> {};

TEST_P(ProgressBarThrottle, RepaintsOnlyWhenMoreThanTenMillisecondsPassed) {
  // Measured from the bar's creation, and from the last throttled repaint.
  Fixture f;
  f.clock->advance(GetParam().after);
  f.bar->inc(1);
  EXPECT_EQ(*f.repaints, GetParam().repaints) << "from creation";

  Fixture g;
  // 20 ms is well past the limit, so this step surely repaints and becomes the new starting point
  // for the pause under test.
  g.clock->advance(20ms);
  g.bar->inc(1);
  ASSERT_EQ(*g.repaints, 1);
  g.clock->advance(GetParam().after);
  g.bar->inc(1);
  EXPECT_EQ(*g.repaints, 1 + GetParam().repaints) << "from the last repaint";
}

// The cases fit a pause counted in whole milliseconds: 10999 us counts as 10, which is not more
// than ten, while 11 ms is.
INSTANTIATE_TEST_SUITE_P(GuiProgressBar, ProgressBarThrottle,
                         testing::Values(ThrottleCase{5ms, 0}, ThrottleCase{10ms, 0}, ThrottleCase{10999us, 0},
                                         ThrottleCase{11ms, 1}),
                         [](const testing::TestParamInfo<ThrottleCase>& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // pause is written as in "10999us".
                           return std::to_string(info.param.after.count()) + "us";
                         });

TEST(GuiProgressBar, ManyIncrementsRepaintOnceAndFinishRepaintsAtOnce) {
  Fixture f;
  f.clock->advance(11ms);
  // The first step repaints at 11 ms; the other 99 fall within the next 5 ms and are all
  // throttled.
  for (int i = 0; i < 100; ++i) {
    f.bar->inc(1);
    f.clock->advance(50us);
  }
  EXPECT_EQ(*f.repaints, 1);
  f.bar->finish();
  EXPECT_EQ(*f.repaints, 2);
  // `finish` does not count as a throttled repaint: the next step 11 ms after
  // the first repaint still requests one.
  f.clock->advance(6ms);
  f.bar->inc(1);
  EXPECT_EQ(*f.repaints, 3);
  EXPECT_EQ(f.bar->state().position, 101u);
  EXPECT_TRUE(f.bar->state().finished);
}

TEST(GuiProgressBar, SetLengthIsThrottledAndMessageAndUnitRequestNothing) {
  Fixture f;
  // A full second makes a repaint due, so the zero below can only come from the kind of call, not
  // from the throttle.
  f.clock->advance(1s);
  f.bar->set_message({"Checking files...", "Проверка файлов..."});
  f.bar->set_unit({"MB", 1048576});
  EXPECT_EQ(*f.repaints, 0);
  f.bar->set_length(4);
  EXPECT_EQ(*f.repaints, 1);
  // The clock has not moved since the previous set_length, so this one is throttled.
  f.bar->set_length(8);
  EXPECT_EQ(*f.repaints, 1);
}

TEST(GuiProgressBar, AClockBehindTheLastRepaintRequestsNothing) {
  Fixture f;
  f.clock->advance(20ms);
  f.bar->inc(1);
  // The clock now reads 5 ms against a last repaint at 20 ms. The difference of -15 ms must count
  // as not yet due and not wrap into a huge pause.
  f.clock->now -= 15ms;
  f.bar->inc(1);
  EXPECT_EQ(*f.repaints, 1);
}

TEST(GuiProgressBar, StateFollowsTheOperations) {
  Fixture f;
  auto fresh = f.bar->state();
  EXPECT_FALSE(fresh.message.has_value());
  EXPECT_FALSE(fresh.unit.has_value());
  EXPECT_EQ(fresh.position, 0u);
  EXPECT_EQ(fresh.length, 0u);
  EXPECT_FALSE(fresh.finished);

  f.bar->set_message({"Downloading files...", "Загрузка файлов..."});
  f.bar->set_unit({"MB", 1048576});
  f.bar->set_length(10);
  f.bar->inc(3);
  f.bar->inc(9);  // beyond the length: kept as it is
  f.bar->finish();
  auto state = f.bar->state();
  // 3 + 9 = 12 is kept although the length is 10; limiting to a full bar is left to
  // progress_fraction.
  EXPECT_EQ(state.position, 12u);
  EXPECT_EQ(state.length, 10u);
  EXPECT_TRUE(state.finished);

  // A new length starts a new run: the position returns to zero and the finished mark is cleared.
  f.bar->set_length(5);
  state = f.bar->state();
  EXPECT_EQ(state.position, 0u);
  EXPECT_EQ(state.length, 5u);
  EXPECT_FALSE(state.finished);

  f.bar->inc(2);
  f.bar->reset();  // through the interface's own reset
  state = f.bar->state();
  EXPECT_EQ(state.position, 0u);
  EXPECT_EQ(state.length, 0u);
  // A reset clears the numbers but keeps the message and the unit.
  ASSERT_TRUE(state.message.has_value());
  EXPECT_EQ(state.message->english, "Downloading files...");
  EXPECT_EQ(state.unit, (ProgressUnit{"MB", 1048576}));
}

// Four threads add 1000 each, so an update lost between threads would leave the total below 4000.
// The fake clock is only read meanwhile, never moved.
TEST(GuiProgressBar, ReportsFromManyThreadsAddUp) {
  Fixture f;
  shared::progress::SharedProgressBar<Text> shared = f.bar;
  std::vector<std::thread> reporters;
  for (int t = 0; t < 4; ++t) {
    reporters.emplace_back([shared] {
      for (int i = 0; i < 1000; ++i) shared->inc(1);
    });
  }
  for (auto& reporter : reporters) reporter.join();
  EXPECT_EQ(f.bar->state().position, 4000u);
}

struct TextCase {
  std::uint64_t position;
  std::uint64_t length;
  bool megabytes;
  const char* text;
  float fraction;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.text; }

class ProgressBarText : public testing::TestWithParam<TextCase> {};

TEST_P(ProgressBarText, TextAndFilledFraction) {
  auto c = GetParam();
  std::optional<ProgressUnit> unit;
  // The unit divides the counts for the text only: 5242880 / 1048576 gives "5.00". The fraction is
  // taken from the raw counts.
  if (c.megabytes) unit = ProgressUnit{"MB", 1048576};
  EXPECT_EQ(progress_text(c.position, c.length, unit), c.text);
  EXPECT_FLOAT_EQ(progress_fraction(c.position, c.length), c.fraction);
}

// A zero length never divides: with position 0 the bar is empty, with a larger position it is
// full. Beyond the length, 500 of 412 fills the bar to 1 while the text keeps the real numbers.
INSTANTIATE_TEST_SUITE_P(GuiProgressBar, ProgressBarText,
                         testing::Values(TextCase{0, 0, false, "0 / 0", 0.0f},             //
                                         TextCase{0, 0, true, "0.00 / 0.00 MB", 0.0f},     //
                                         TextCase{37, 412, false, "37 / 412", 37.0f / 412.0f},
                                         TextCase{5242880, 26214400, true, "5.00 / 25.00 MB", 0.2f},
                                         TextCase{1572864, 0, true, "1.50 / 0.00 MB", 1.0f},  // size unknown
                                         TextCase{3, 0, false, "3 / 0", 1.0f},
                                         TextCase{500, 412, false, "500 / 412", 1.0f}));

TEST(GuiProgressBar, ViewShowsTheMessageInTheGivenLanguage) {
  Fixture f;
  auto empty = progress_view(f.bar->state(), Lang::English);
  EXPECT_FALSE(empty.label.has_value());
  EXPECT_EQ(empty.text, "0 / 0");
  EXPECT_EQ(empty.fraction, 0.0f);

  f.bar->set_message({"Checking files...", "Проверка файлов..."});
  f.bar->set_length(4);
  f.bar->inc(1);
  // The state holds the message in both languages and is translated only here, so the same bar can
  // give either label.
  auto russian = progress_view(f.bar->state(), Lang::Russian);
  EXPECT_EQ(russian.label, "Проверка файлов...");
  EXPECT_EQ(russian.text, "1 / 4");
  EXPECT_FLOAT_EQ(russian.fraction, 0.25f);
  EXPECT_EQ(progress_view(f.bar->state(), Lang::English).label, "Checking files...");
}

// Draws a bar in one headless frame; Dear ImGui asserts on misuse.
TEST(GuiProgressBar, RendersInAFrame) {
  Fixture f;
  f.bar->set_message({"Checking files...", "Проверка файлов..."});
  f.bar->set_length(4);
  f.bar->inc(3);
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(400, 300);
  io.DeltaTime = 1.0f / 60.0f;
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  // Called because it builds the font atlas, which must exist before the first NewFrame when no
  // renderer backend is set up; the pixels themselves are not used.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  // A null name keeps Dear ImGui from reading or writing its settings file.
  io.IniFilename = nullptr;
  for (int frame = 0; frame < 2; ++frame) {  // a new window shows from its second frame
    ImGui::NewFrame();
    ImGui::Begin("progress");
    f.bar->render(Lang::English);
    ImGui::End();
    ImGui::Render();
  }
  // The draw data belongs to the context, so it is read before the context is destroyed.
  EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 0);
  ImGui::DestroyContext();
}

}  // namespace
