/*
 * Checks that launcher messages give the expected English and Russian texts, that they behave as
 * plain values, and that the language list and its selector work. The table test takes its rows
 * from read_fixture, looks up a row's variant name in MAKERS, builds the message from the row's
 * named values and compares both texts, so a new variant needs a fixture row and a MAKERS entry
 * together. The tests after it use literal messages for cases such as values that look like
 * placeholders. The selector test needs no display: it runs its own ImGui context and feeds it
 * mouse states frame by frame.
 */
#include "lang.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using launcher::lang::Lang;
using launcher::lang::LangMessage;

// ---- the fixture: every text of the table, written by extract_texts.py ----

struct TextRow {
  // The position of the variant in LangMessage::Variant, counted from 0. The table test expects
  // row i to carry index i, so the rows have to stay in the declared order.
  std::size_t index;
  std::string variant;
  std::string english;
  std::string russian;
  // Kept in file order here; the table test turns them into a map, because the makers ask for
  // values by name. Variants with unnamed values use "0" as the name.
  std::vector<std::pair<std::string, std::string>> fields;  // name, sample value
};

// Undoes the escaping of one cell: a backslash followed by n or t becomes a line break or a tab,
// and a backslash followed by another character becomes that character. The four characters a\tb
// thus turn into a, a tab and b, and two backslashes turn into one.
std::string unescape(std::string_view cell) {
  std::string out;
  for (std::size_t i = 0; i < cell.size(); ++i) {
    // A backslash at the very end of the cell has nothing to escape and is kept as it is; the
    // bounds test also keeps the ++i below from reading past the end.
    if (cell[i] != '\\' || i + 1 == cell.size()) {
      out += cell[i];
      continue;
    }
    char c = cell[++i];
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
  }
  return out;
}

// Reads one row per line: index, variant name, English text, Russian text, then any number of
// name=value cells. Blank lines and lines starting with '#' are skipped. Failures are reported
// with EXPECT_TRUE and ADD_FAILURE because the ASSERT macros return without a value and so do not
// compile in a function that returns one.
std::vector<TextRow> read_fixture() {
  std::ifstream in(BRELVIX_SOURCE_DIR "/tests/launcher/lang/texts.tsv", std::ios::binary);
  // The function goes on after this failure and returns no rows, so the row count check of the
  // caller stops the test.
  EXPECT_TRUE(in) << "cannot open texts.tsv";
  std::vector<TextRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string> cells;
    std::stringstream cells_in(line);
    // The line is split at real tabs first and each cell is unescaped afterwards. In the other
    // order a tab written as \t inside a text would split its cell in two.
    for (std::string cell; std::getline(cells_in, cell, '\t');) cells.push_back(unescape(cell));
    // The four fixed cells must be present before they are indexed below. std::getline yields no
    // cell after a final tab, so a line ending in a tab with an empty Russian text counts as three
    // cells and is reported here.
    if (cells.size() < 4) {
      ADD_FAILURE() << "short fixture line: " << line;
      continue;
    }
    // std::stoul throws when the first cell does not begin with a number, which ends the test with
    // an exception instead of a row.
    TextRow row{std::stoul(cells[0]), cells[1], cells[2], cells[3], {}};
    for (std::size_t i = 4; i < cells.size(); ++i) {
      auto eq = cells[i].find('=');
      row.fields.emplace_back(cells[i].substr(0, eq), cells[i].substr(eq + 1));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- every variant by its name, built from named values ----

using Values = std::map<std::string, std::string>;
// How to build one variant from the fixture: fields is the exact set of names the row must supply,
// and make reads them with at(), which throws on a missing name. The two lists have to agree, so
// the test compares the names before it calls make.
struct Maker {
  std::set<std::string> fields;
  std::function<LangMessage(const Values&)> make;
};

// For variants without values. The map key and the type both come from the same token N, so the
// name looked up cannot differ from the type that is built.
#define PLAIN(N) {#N, {{}, [](const Values&) -> LangMessage { return LangMessage::N{}; }}}

// Keyed by the variant name as the fixture spells it. A std::map silently drops a second entry
// with the same key, so the test compares the size of the map with the number of rows. Inside the
// braces of a variant, values go by position: they have to follow the order of its members,
// whatever order the names have in the field set.
const std::map<std::string, Maker> MAKERS = {
    {"AuthMessage", {{"url"}, [](const Values& v) -> LangMessage { return LangMessage::AuthMessage{v.at("url")}; }}},
    {"DeviceAuthMessage",
     {{"url", "code"},
      [](const Values& v) -> LangMessage { return LangMessage::DeviceAuthMessage{v.at("url"), v.at("code")}; }}},
    {"AuthorizeUsing", {{"0"}, [](const Values& v) -> LangMessage { return LangMessage::AuthorizeUsing{v.at("0")}; }}},
    {"JavaInstalled",
     {{"version"}, [](const Values& v) -> LangMessage { return LangMessage::JavaInstalled{v.at("version")}; }}},
    {"NeedJava", {{"version"}, [](const Values& v) -> LangMessage { return LangMessage::NeedJava{v.at("version")}; }}},
    {"CommandLineTooLong",
     {{"version"}, [](const Values& v) -> LangMessage { return LangMessage::CommandLineTooLong{v.at("version")}; }}},
    {"ProcessErrorCode",
     {{"0"}, [](const Values& v) -> LangMessage { return LangMessage::ProcessErrorCode{v.at("0")}; }}},
    {"LoaderBuildTooOld",
     {{"loader", "version", "game"},
      [](const Values& v) -> LangMessage {
        // All three values are strings, so swapping two of them would still compile; only the text
        // comparison can show it.
        return LangMessage::LoaderBuildTooOld{v.at("loader"), v.at("version"), v.at("game")};
      }}},
    {"LoaderBuildNotFound",
     {{"loader", "version", "game"},
      [](const Values& v) -> LangMessage {
        // The same order as in LoaderBuildTooOld above: loader, version, game.
        return LangMessage::LoaderBuildNotFound{v.at("loader"), v.at("version"), v.at("game")};
      }}},
    PLAIN(AuthTimeout), PLAIN(UnknownAuthError), PLAIN(Authorizing), PLAIN(SelectInstance), PLAIN(NotSelected),
    PLAIN(NoInstances), PLAIN(CheckingFiles), PLAIN(DownloadingFiles), PLAIN(SyncInstance), PLAIN(InstanceNotSynced),
    PLAIN(InstanceSynced), PLAIN(NoConnectionToSyncServer), PLAIN(InstanceSyncError), PLAIN(CheckingJava),
    PLAIN(DownloadingJava), PLAIN(UnknownErrorDownloadingJava), PLAIN(NoConnectionToJavaServer),
    PLAIN(UnknownJavaVersion), PLAIN(Settings), PLAIN(InstanceSettings), PLAIN(SelectedJavaPath), PLAIN(NoJavaPath),
    PLAIN(AllocatedMemory), PLAIN(SelectJavaPath), PLAIN(Launch), PLAIN(LaunchError), PLAIN(Running),
    PLAIN(LanguageName), PLAIN(DownloadingUpdate), PLAIN(CheckingForUpdates), PLAIN(Launching),
    PLAIN(ErrorCheckingForUpdates), PLAIN(ErrorDownloadingUpdate), PLAIN(NoConnectionToUpdateServer),
    PLAIN(ErrorReadOnly), PLAIN(ProceedToLauncher), PLAIN(Authorization), PLAIN(ForceOverwrite),
    PLAIN(ForceOverwriteWarning), PLAIN(KillMinecraft), PLAIN(HideLauncherAfterLaunch), PLAIN(DownloadAndLaunch),
    PLAIN(CancelLaunch), PLAIN(CancelDownload), PLAIN(Retry), PLAIN(OpenLogs), PLAIN(LoadingMetadata),
    PLAIN(MetadataErrorOffline), PLAIN(MetadataFetchError), PLAIN(NewInstance), PLAIN(NewInstanceName),
    PLAIN(GameVersion), PLAIN(Loader), PLAIN(LoaderVersion), PLAIN(InstanceNameExists), PLAIN(CreateInstance),
    PLAIN(CreatingInstance), PLAIN(Cancel), PLAIN(InstanceGenerateErrorOffline), PLAIN(InstanceGenerateError),
    PLAIN(LongTimeWarning), PLAIN(DeleteInstance), PLAIN(SelectInstanceToDelete), PLAIN(ConfirmDelete),
    PLAIN(Delete), PLAIN(AddAccount), PLAIN(SelectAccount), PLAIN(AddAndAuthenticate), PLAIN(Offline),
    PLAIN(FetchingRemote), PLAIN(ErrorFetchingRemote), PLAIN(InstanceSyncProgress), PLAIN(AddOfflineAccount),
    PLAIN(EnterNickname), PLAIN(GettingMetadata), PLAIN(NoMetadata), PLAIN(ReadLocalRemoteError),
    PLAIN(ReadLocalOffline), PLAIN(ErrorGettingMetadata), PLAIN(InvalidJavaInstallation),
    PLAIN(LauncherAlreadyRunning), PLAIN(LockFileUnusable), PLAIN(NoGameProfile), PLAIN(LauncherStarting),
    PLAIN(LogFileUnusable), PLAIN(InvalidInstanceName),
    PLAIN(CopyLink), PLAIN(SignInNoConnection), PLAIN(SignInTimedOut),
    PLAIN(SignInRefused), PLAIN(ConfigFileUnreadable), PLAIN(ConfigFileUnwritable), PLAIN(InstanceListUnwritable),
    PLAIN(FolderUnusable), PLAIN(LauncherStopped),
};

#undef PLAIN

// Each variant, in declared position, gives the fixture's texts in both
// languages byte for byte, and the debug form starts with its name.
TEST(LangMessageTexts, EveryVariantMatchesTheTableInBothLanguages) {
  auto rows = read_fixture();
  // Equal counts alone do not prove coverage. Together with the index check on each row they do:
  // row i has to produce the alternative at position i, so no alternative is left out or tested
  // twice.
  ASSERT_EQ(rows.size(), std::variant_size_v<LangMessage::Variant>);
  ASSERT_EQ(MAKERS.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TextRow& row = rows[i];
    SCOPED_TRACE(row.variant);
    EXPECT_EQ(row.index, i);
    auto maker = MAKERS.find(row.variant);
    ASSERT_NE(maker, MAKERS.end()) << "no such variant";
    Values values(row.fields.begin(), row.fields.end());
    // Both sides are sorted sets, so the order of the fields in the fixture line does not matter,
    // only which names are there.
    std::set<std::string> names;
    for (const auto& [name, value] : values) names.insert(name);
    ASSERT_EQ(names, maker->second.fields);

    LangMessage message = maker->second.make(values);
    // Ties the fixture to the declared order. Moving a variant within LangMessage::Variant fails
    // here until the rows are moved and renumbered to match.
    EXPECT_EQ(message.variant().index(), row.index);
    EXPECT_EQ(message.variant_name(), row.variant);
    EXPECT_TRUE(message.debug_string().starts_with(row.variant));
    EXPECT_EQ(message.to_string(Lang::English), row.english);
    EXPECT_EQ(message.to_string(Lang::Russian), row.russian);
  }
}

// Carried values go in unchanged, wherever the text names them, and nowhere else.
TEST(LangMessageTexts, CarriedValuesAreInsertedUnchanged) {
  struct Case {
    LangMessage message;
    std::string english;
    std::string russian;
  };
  // The device case crosses its values: the address contains {code} and the code is {url}. The
  // text names only the code, so the result ends in a literal {url}; filling in the code first and
  // the address in a second pass would put the address there instead. The empty exit code shows
  // that an empty value leaves the rest of the text, with its trailing blank, in place.
  const Case cases[] = {
      {LangMessage::JavaInstalled{"17"}, "Java 17 installed", "Java 17 установлена"},
      {LangMessage::NeedJava{"17"}, "Java 17 not installed", "Java 17 не установлена"},
      {LangMessage::ProcessErrorCode{"-1"}, "Process exited with code: -1", "Процесс завершился с кодом: -1"},
      {LangMessage::ProcessErrorCode{""}, "Process exited with code: ", "Процесс завершился с кодом: "},
      // A value holding a placeholder is not filled in a second time.
      {LangMessage::AuthorizeUsing{"{0} {version}"}, "Authorize using {0} {version}", "Авторизуйтесь через {0} {version}"},
      {LangMessage::AuthorizeUsing{"Телеграм\tбот"}, "Authorize using Телеграм\tбот", "Авторизуйтесь через Телеграм\tбот"},
      {LangMessage::DeviceAuthMessage{"https://a.example/{code}", "{url}"},
       "Authorize in the browser window.\nOr open the link manually and enter the code: {url}",
       "Авторизуйтесь в открывшемся окне браузера.\nИли откройте ссылку вручную и введите код: {url}"},
      // The address of a login page is never part of the text.
      {LangMessage::AuthMessage{""}, "Authorize in the browser window.\nOr open the link manually.",
       "Авторизуйтесь в открывшемся окне браузера.\nИли откройте ссылку вручную."},
      {LangMessage::AuthMessage{"https://login.example/{url}?x=1"},
       "Authorize in the browser window.\nOr open the link manually.",
       "Авторизуйтесь в открывшемся окне браузера.\nИли откройте ссылку вручную."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.debug_string());
    EXPECT_EQ(c.message.to_string(Lang::English), c.english);
    EXPECT_EQ(c.message.to_string(Lang::Russian), c.russian);
  }

  // Two lines; the second ends with the code and nothing after it.
  auto device = LangMessage::DeviceAuthMessage{"https://login.example/device", "ABCD-1234"}.to_string(Lang::English);
  EXPECT_EQ(std::count(device.begin(), device.end(), '\n'), 1);
  EXPECT_TRUE(device.ends_with("code: ABCD-1234"));
}

TEST(LangMessageDebugForm, NameThenValuesInBracesOrParentheses) {
  const std::pair<LangMessage, std::string> cases[] = {
      {LangMessage::AuthTimeout{}, "AuthTimeout"},
      {LangMessage::InvalidJavaInstallation{}, "InvalidJavaInstallation"},
      {LangMessage::JavaInstalled{"17"}, R"(JavaInstalled { version: "17" })"},
      {LangMessage::DeviceAuthMessage{"https://x.example/d", "AB-12"},
       R"(DeviceAuthMessage { url: "https://x.example/d", code: "AB-12" })"},
      {LangMessage::AuthMessage{"https://x.example/a"}, R"(AuthMessage { url: "https://x.example/a" })"},
      {LangMessage::AuthorizeUsing{"Ely.by"}, R"(AuthorizeUsing("Ely.by"))"},
      {LangMessage::ProcessErrorCode{"-1"}, R"(ProcessErrorCode("-1"))"},
      // Quotes, backslashes and control characters are escaped; UTF-8 stays.
      {LangMessage::AuthorizeUsing{"a\"b\\c\nd\x01 бот"}, R"(AuthorizeUsing("a\"b\\c\nd\u{1} бот"))"},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(message.debug_string(), expected);
}

// A message is a value: copies compare equal, a different variant or value
// does not, and a copy handed to another thread gives the same text there.
TEST(LangMessageValue, CopiesCompareAndTravelBetweenThreads) {
  // Checked at compile time. The second assertion keeps a plain string from being turned into a
  // message, so a text that skips the translation table cannot be passed where a LangMessage is
  // expected.
  static_assert(std::is_copy_constructible_v<LangMessage> && std::is_nothrow_move_constructible_v<LangMessage>);
  static_assert(!std::is_constructible_v<LangMessage, std::string>);

  LangMessage installed = LangMessage::JavaInstalled{"17"};
  LangMessage copy = installed;
  EXPECT_EQ(copy, installed);
  // The two inequalities differ in one thing each: first the same variant with another value, then
  // the same value "17" in another variant. Equality has to look at both.
  EXPECT_NE(installed, LangMessage(LangMessage::JavaInstalled{"8"}));
  EXPECT_NE(installed, LangMessage(LangMessage::NeedJava{"17"}));
  EXPECT_EQ(LangMessage(LangMessage::Launch{}), LangMessage(LangMessage::Launch{}));
  EXPECT_NE(LangMessage(LangMessage::Launch{}), LangMessage(LangMessage::Launching{}));

  // Must hold before get_if is dereferenced below, since get_if returns a null pointer for a
  // variant the message does not hold.
  ASSERT_TRUE(installed.is<LangMessage::JavaInstalled>());
  EXPECT_FALSE(installed.is<LangMessage::NeedJava>());
  EXPECT_EQ(installed.get_if<LangMessage::JavaInstalled>()->version, "17");
  EXPECT_EQ(installed.get_if<LangMessage::NeedJava>(), nullptr);

  // The variant itself turns into the same words as the message made of it.
  EXPECT_EQ(LangMessage::NeedJava{"21"}.to_string(Lang::Russian), "Java 21 не установлена");
  EXPECT_EQ(LangMessage::Launch{}.to_string(Lang::English), "Launch");

  std::string there;
  // The lambda owns its own copy of the message and writes to there by reference. The join on the
  // same line finishes that write before the text is compared.
  std::thread([message = copy, &there] { there = message.to_string(Lang::Russian); }).join();
  EXPECT_EQ(there, "Java 17 установлена");
}

// The ids are matched exactly: another case, a trailing blank, the empty string and the language's
// own name are all refused with nullopt. The order of LANGS is fixed here too, and the selector
// entries below follow it.
TEST(Lang, StoredNamesAndOrder) {
  EXPECT_EQ(launcher::lang::LANGS, (std::array{Lang::English, Lang::Russian}));
  EXPECT_EQ(launcher::lang::lang_id(Lang::English), "English");
  EXPECT_EQ(launcher::lang::lang_id(Lang::Russian), "Russian");
  EXPECT_EQ(launcher::lang::parse_lang_id("English"), Lang::English);
  EXPECT_EQ(launcher::lang::parse_lang_id("Russian"), Lang::Russian);
  for (const char* bad : {"russian", "ENGLISH", "", "Russian ", "Русский"})
    EXPECT_EQ(launcher::lang::parse_lang_id(bad), std::nullopt) << bad;
}

TEST(LangSelector, EachLanguageNamedInItselfWhateverTheCurrentOne) {
  EXPECT_EQ(LangMessage::LanguageName{}.to_string(Lang::English), "English");
  EXPECT_EQ(LangMessage::LanguageName{}.to_string(Lang::Russian), "Русский");
  // The preview is the globe sign U+1F310, a blank and the name of the current language written in
  // that language.
  EXPECT_EQ(launcher::lang::lang_selector_preview(Lang::English), "\U0001F310 English");
  EXPECT_EQ(launcher::lang::lang_selector_preview(Lang::Russian), "\U0001F310 Русский");
  auto entries = launcher::lang::lang_selector_entries();
  // Stops the test before the two entries are indexed if there are fewer.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].lang, Lang::English);
  EXPECT_EQ(entries[0].label, "English");
  EXPECT_EQ(entries[1].lang, Lang::Russian);
  EXPECT_EQ(entries[1].label, "Русский");
}

// Drives the selector in a headless Dear ImGui frame loop and clicks its entries.
TEST(LangSelector, ClickingAnEntrySelectsItsLanguage) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Without a file name ImGui neither reads nor writes its imgui.ini, so the window layout does
  // not depend on an earlier run.
  io.IniFilename = nullptr;
  // With no platform back-end to supply them, the display size and the time step have to be set by
  // hand before the first frame.
  io.DisplaySize = ImVec2(400, 300);
  io.DeltaTime = 1.0f / 60.0f;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  // The pixels themselves are not used. Asking for them builds the font atlas, which a renderer
  // back-end would otherwise do before the first frame.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);

  Lang lang = Lang::English;
  ImVec2 centres[2];
  // Runs one complete frame with the given mouse state and measures where the two entries were
  // drawn. The results serve the next frames, so one frame has to run before the first click.
  auto frame = [&](ImVec2 mouse, bool down) {
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("selector");
    ImVec2 start = ImGui::GetCursorScreenPos();
    launcher::lang::render_lang_selector(lang);
    // These calls describe the last item submitted, here the second entry, so they have to come
    // straight after the selector and before another widget.
    ImVec2 last_min = ImGui::GetItemRectMin(), last_max = ImGui::GetItemRectMax();
    ImGui::End();
    ImGui::Render();
    // The first entry is not measured itself; it is taken to be as tall as the last one. If the
    // last entry spans y 50 to 66, half is 8 and the aim is y 58; the first entry is aimed at 8
    // below the start position.
    float half = (last_max.y - last_min.y) / 2;
    centres[0] = ImVec2(start.x + 20, start.y + half);
    centres[1] = ImVec2(last_min.x + 20, last_min.y + half);
  };
  // Hover, press and release in three separate frames, because ImGui detects a click by comparing
  // the button state of one frame with that of the next. The point is copied first, as frame
  // overwrites centres.
  auto click = [&](int entry) {
    ImVec2 at = centres[entry];
    frame(at, false);
    frame(at, true);
    frame(at, false);
  };

  // Keeps the mouse outside the window: this frame only fills centres and must not select
  // anything.
  frame(ImVec2(-100, -100), false);
  // The aim points rely on the entries being stacked with the first on top.
  ASSERT_GT(centres[1].y, centres[0].y);
  click(1);
  EXPECT_EQ(lang, Lang::Russian);
  // A second click on the current entry must leave it selected; it is not a toggle.
  click(1);
  EXPECT_EQ(lang, Lang::Russian);
  click(0);
  EXPECT_EQ(lang, Lang::English);

  ImGui::DestroyContext(context);
}

}  // namespace
