/*
 * Turns a message and a language into the text to show, from one table indexed by the message's
 * variant. `fields_of` lists the values a message carries under the names its text uses, and
 * `fill` puts them into the row that `to_string` picked. `debug_string` writes the same fields
 * after the variant's name, in a form that does not depend on the language. The language selector
 * at the end takes its labels from the same table, through the `LanguageName` message.
 */
#include "lang.hpp"

#include <imgui.h>

#include <cstdio>
#include <span>
#include <vector>

namespace launcher::lang {

namespace {

// Every text, one row per `LangMessage` variant in declared order: the
// variant's name, then the English and the Russian text. "{name}" stands for
// the carried value of that name, "{0}" for the one unnamed value.
struct Texts {
  // Written by hand to match the variant: `variant_name` and `debug_string` return it, and no text
  // lookup goes by it.
  std::string_view name;
  // Also the text for a `Lang` value other than Russian, see `to_string`.
  std::string_view english;
  // May place the carried values in another order than the English text, as they are found by
  // name.
  std::string_view russian;
};

// The position of a row is its key: `JavaInstalled` is variant 18, so its texts are read from
// `TEXTS[18]`. A variant added in the middle needs its row at the same place, and the numbers
// beside the rows after it move up by one. A name in braces must be one that `fields_of` gives for
// that variant, in both languages, or it is shown as written.
constexpr Texts TEXTS[] = {
    {"AuthMessage",  // 0
     "Authorize in the browser window.\nOr open the link manually.",
     "Авторизуйтесь в открывшемся окне браузера.\nИли откройте ссылку вручную."},
    {"DeviceAuthMessage",  // 1
     "Authorize in the browser window.\nOr open the link manually and enter the code: {code}",
     "Авторизуйтесь в открывшемся окне браузера.\nИли откройте ссылку вручную и введите код: {code}"},
    {"AuthTimeout",  // 2
     "Authorization timeout",
     "Превышено время авторизации"},
    {"UnknownAuthError",  // 3
     "Authorization error",
     "Ошибка авторизации"},
    {"AuthorizeUsing",  // 4
     "Authorize using {0}",
     "Авторизуйтесь через {0}"},
    {"Authorizing",  // 5
     "Authorizing...",
     "Авторизация..."},
    {"SelectInstance",  // 6
     "Select instance:",
     "Выберите версию:"},
    {"NotSelected",  // 7
     "Not selected",
     "Не выбрано"},
    {"NoInstances",  // 8
     "No instances fetched",
     "Список версий пуст"},
    {"CheckingFiles",  // 9
     "Checking files...",
     "Проверка файлов..."},
    {"DownloadingFiles",  // 10
     "Downloading files...",
     "Загрузка файлов..."},
    {"SyncInstance",  // 11
     "Sync instance",
     "Синхронизировать версию"},
    {"InstanceNotSynced",  // 12
     "Instance not synced",
     "Версия не синхронизирована"},
    {"InstanceSynced",  // 13
     "Instance up-to-date",
     "Версия синхронизирована"},
    {"NoConnectionToSyncServer",  // 14
     "No connection to instance sync server",
     "Нет подключения к серверу синхронизации версий"},
    {"InstanceSyncError",  // 15
     "Error syncing instance",
     "Ошибка синхронизации версии"},
    {"CheckingJava",  // 16
     "Checking Java...",
     "Проверка Java..."},
    {"DownloadingJava",  // 17
     "Downloading Java...",
     "Загрузка Java..."},
    {"JavaInstalled",  // 18
     "Java {version} installed",
     "Java {version} установлена"},
    {"NeedJava",  // 19
     "Java {version} not installed",
     "Java {version} не установлена"},
    {"UnknownErrorDownloadingJava",  // 20
     "Error downloading Java",
     "Ошибка загрузки Java"},
    {"NoConnectionToJavaServer",  // 21
     "No connection to Java download server",
     "Нет подключения к серверу загрузки Java"},
    {"UnknownJavaVersion",  // 22
     "Unknown Java version",
     "Неизвестная версия Java"},
    {"Settings",  // 23
     "Settings",
     "Настройки"},
    {"InstanceSettings",  // 24
     "Instance settings",
     "Настройки версии"},
    {"SelectedJavaPath",  // 25
     "Selected Java path:",
     "Выбранный путь к Java:"},
    {"NoJavaPath",  // 26
     "No Java path selected",
     "Путь к Java не выбран"},
    {"AllocatedMemory",  // 27
     "Allocated memory",
     "Выделенная память"},
    {"SelectJavaPath",  // 28
     "Select Java path",
     "Выберите путь к Java"},
    {"Launch",  // 29
     "Launch",
     "Запустить"},
    {"LaunchError",  // 30
     "Error launching",
     "Ошибка запуска"},
    {"ProcessErrorCode",  // 31
     "Process exited with code: {0}",
     "Процесс завершился с кодом: {0}"},
    {"Running",  // 32
     "Running...",
     "Запущено..."},
    {"LanguageName",  // 33
     "English",
     "Русский"},
    {"DownloadingUpdate",  // 34
     "Downloading update...",
     "Загрузка обновления..."},
    {"CheckingForUpdates",  // 35
     "Checking for updates...",
     "Проверка обновлений..."},
    {"Launching",  // 36
     "Launching...",
     "Запуск..."},
    {"ErrorCheckingForUpdates",  // 37
     "Error checking for updates",
     "Ошибка проверки обновлений"},
    {"ErrorDownloadingUpdate",  // 38
     "Error downloading update",
     "Ошибка загрузки обновления"},
    {"NoConnectionToUpdateServer",  // 39
     "No connection to update server",
     "Нет подключения к серверу обновлений"},
    {"ErrorReadOnly",  // 40
     "Error: read-only mode. If running from a disk image, copy to Applications",
     "Ошибка: режим только для чтения. Если лаунчер запущен из образа диска, скопируйте в Applications"},
    {"ProceedToLauncher",  // 41
     "Proceed to launcher",
     "Перейти к лаунчеру"},
    {"Authorization",  // 42
     "Authorization",
     "Авторизация"},
    {"ForceOverwrite",  // 43
     "Overwrite optional files",
     "Перезаписать необязательные файлы"},
    {"ForceOverwriteWarning",  // 44
     "Warning: this may overwrite such files as configs, server list, etc.",
     "Внимание: это может перезаписать такие файлы как настройки, список серверов и т.д."},
    {"KillMinecraft",  // 45
     "Kill Minecraft",
     "Закрыть Minecraft"},
    {"HideLauncherAfterLaunch",  // 46
     "Hide launcher after launch",
     "Скрыть лаунчер после запуска"},
    {"DownloadAndLaunch",  // 47
     "Download and launch",
     "Загрузить и запустить"},
    {"CancelLaunch",  // 48
     "Cancel launch",
     "Отменить запуск"},
    {"CancelDownload",  // 49
     "Cancel download",
     "Отменить загрузку"},
    {"Retry",  // 50
     "Retry",
     "Попробовать снова"},
    {"OpenLogs",  // 51
     "Open logs folder",
     "Открыть папку с логами"},
    {"LoadingMetadata",  // 52
     "Loading metadata...",
     "Загрузка метаданных..."},
    {"MetadataErrorOffline",  // 53
     "No connection to metadata server",
     "Нет подключения к серверу метаданных"},
    {"MetadataFetchError",  // 54
     "Error fetching metadata",
     "Ошибка получения метаданных"},
    {"NewInstance",  // 55
     "New instance",
     "Новая версия"},
    {"NewInstanceName",  // 56
     "New instance name",
     "Название новой версии"},
    {"GameVersion",  // 57
     "Game version",
     "Версия игры"},
    {"Loader",  // 58
     "Loader",
     "Лоадер"},
    {"LoaderVersion",  // 59
     "Loader version",
     "Версия лоадера"},
    {"InstanceNameExists",  // 60
     "Instance name already exists",
     "Версия с таким именем уже существует"},
    {"CreateInstance",  // 61
     "Create instance",
     "Создать версию"},
    {"CreatingInstance",  // 62
     "Creating instance...",
     "Создание версии..."},
    {"Cancel",  // 63
     "Cancel",
     "Отмена"},
    {"InstanceGenerateErrorOffline",  // 64
     "Error generating instance: no connection",
     "Ошибка создания версии: нет подключения"},
    {"InstanceGenerateError",  // 65
     "Error generating instance",
     "Ошибка создания версии"},
    {"LongTimeWarning",  // 66
     "This may take a couple of minutes",
     "Это может занять несколько минут"},
    {"DeleteInstance",  // 67
     "Delete instance",
     "Удалить версию"},
    {"SelectInstanceToDelete",  // 68
     "Select instance to delete",
     "Выберите версию для удаления"},
    {"ConfirmDelete",  // 69
     "I understand that this action is irreversible",
     "Я понимаю, что назад пути нет"},
    {"Delete",  // 70
     "Delete",
     "Удалить"},
    {"AddAccount",  // 71
     "Add account",
     "Добавить аккаунт"},
    {"SelectAccount",  // 72
     "Select account",
     "Выберите аккаунт"},
    {"AddAndAuthenticate",  // 73
     "Add and authenticate",
     "Добавить и авторизоваться"},
    {"Offline",  // 74
     "Offline",
     "Офлайн"},
    {"FetchingRemote",  // 75
     "Fetching...",
     "Загрузка..."},
    {"ErrorFetchingRemote",  // 76
     "Error fetching",
     "Ошибка загрузки"},
    {"InstanceSyncProgress",  // 77
     "Instance sync progress",
     "Прогресс синхронизации версии"},
    {"AddOfflineAccount",  // 78
     "Add offline account",
     "Добавить офлайн аккаунт"},
    {"EnterNickname",  // 79
     "Enter nickname",
     "Введите никнейм"},
    {"GettingMetadata",  // 80
     "Getting metadata...",
     "Получение метаданных..."},
    {"NoMetadata",  // 81
     "No metadata",
     "Метаданные отсутствуют"},
    {"ReadLocalRemoteError",  // 82
     "Local metadata (fetch error)",
     "Локальные метаданные (ошибка загрузки)"},
    {"ReadLocalOffline",  // 83
     "Local metadata (offline)",
     "Локальные метаданные (офлайн)"},
    {"ErrorGettingMetadata",  // 84
     "Error getting metadata",
     "Ошибка получения метаданных"},
    {"InvalidJavaInstallation",  // 85
     "Invalid Java Installation",
     "Неверная установка Java"},
    {"LauncherAlreadyRunning",  // 86
     "The launcher is already running",
     "Лаунчер уже запущен"},
    {"LockFileUnusable",  // 87
     "The launcher cannot start: its lock file cannot be opened",
     "Лаунчер не может запуститься: не удаётся открыть его файл блокировки"},
    {"NoGameProfile",  // 88
     "This account has no game profile",
     "У этой учётной записи нет игрового профиля"},
    {"LauncherStarting",  // 89
     "The launcher is starting…",
     "Лаунчер запускается…"},
    {"LoaderBuildTooOld",  // 90
     "{loader} {version} for {game} is too old for this launcher",
     "Сборка {loader} {version} для {game} слишком старая для этого лаунчера"},
    {"LogFileUnusable",  // 91
     "The launcher cannot start: its log file cannot be opened",
     "Лаунчер не может запуститься: не удаётся открыть его файл журнала"},
    {"LoaderBuildNotFound",  // 92
     "{loader} {version} for {game} was not found on the loader's server",
     "Сборка {loader} {version} для {game} не найдена на сервере лоадера"},
    {"InvalidInstanceName",  // 93
     "Invalid name",
     "Недопустимое имя"},
    {"CommandLineTooLong",  // 94
     "This instance's command line is too long for Java {version}",
     "Командная строка этой сборки слишком длинна для Java {version}"},
    {"CopyLink",  // 95
     "Copy link",
     "Скопировать ссылку"},
    {"SignInNoConnection",  // 96
     "Sign-in failed: no connection",
     "Не удалось войти: нет подключения"},
    {"SignInTimedOut",  // 97
     "Sign-in failed: the server did not answer in time",
     "Не удалось войти: сервер не ответил вовремя"},
    {"SignInRefused",  // 98
     "Sign-in failed: the server refused it",
     "Не удалось войти: сервер отказал во входе"},
    {"ConfigFileUnreadable",  // 99
     "The launcher cannot start: its configuration file cannot be read",
     "Лаунчер не может запуститься: не удаётся прочитать его файл настроек"},
    {"ConfigFileUnwritable",  // 100
     "The launcher has to stop: its configuration file cannot be written",
     "Лаунчер вынужден закрыться: не удаётся записать его файл настроек"},
    {"InstanceListUnwritable",  // 101
     "The launcher has to stop: its list of instances cannot be written",
     "Лаунчер вынужден закрыться: не удаётся записать список версий"},
    {"FolderUnusable",  // 102
     "The launcher has to stop: a folder it needs cannot be made",
     "Лаунчер вынужден закрыться: не удаётся создать нужную ему папку"},
    {"LauncherStopped",  // 103
     "The launcher has to stop because of an error",
     "Лаунчер вынужден закрыться из-за ошибки"},
};

// Compares the counts only: a forgotten row stops the build, while two rows in the wrong order
// still compile and swap their messages. The order has to be checked by hand against the
// declaration of the variants.
static_assert(std::size(TEXTS) == std::variant_size_v<LangMessage::Variant>, "one row of texts per variant");

// A carried value: its name in the texts ("0" when it has none) and the value.
struct Field {
  // Compared exactly, case included, with what stands between the braces.
  std::string_view name;
  // Borrowed from the message, not copied: a list of fields may be used only while the message it
  // was made from is alive.
  std::string_view value;
};

// Has to stay equal to the "{0}" written in the table; `debug_string` also tells by it which of
// its two forms to use.
constexpr std::string_view UNNAMED = "0";

// Chosen for the variants that have no overload below, since a plain function wins over a template
// when both match equally well. The check inside makes a new variant with members fail to compile
// until it gets its own overload, so its values cannot be left out unnoticed.
template <class T>
std::vector<Field> fields_of(const T&) {
  static_assert(std::is_empty_v<T>, "a variant that carries values needs its own fields_of");
  return {};
}
// Neither text of this variant has a "{url}", so the link does not appear in `to_string`; it is
// listed here for `debug_string`.
std::vector<Field> fields_of(const LangMessage::AuthMessage& m) { return {{"url", m.url}}; }
// Only the code has a place in the texts; the link again shows in the debug form alone.
std::vector<Field> fields_of(const LangMessage::DeviceAuthMessage& m) { return {{"url", m.url}, {"code", m.code}}; }
// A single value without a name of its own: it fills "{0}" and is written in parentheses by
// `debug_string`.
std::vector<Field> fields_of(const LangMessage::AuthorizeUsing& m) { return {{UNNAMED, m.value}}; }
std::vector<Field> fields_of(const LangMessage::JavaInstalled& m) { return {{"version", m.version}}; }
std::vector<Field> fields_of(const LangMessage::NeedJava& m) { return {{"version", m.version}}; }
std::vector<Field> fields_of(const LangMessage::CommandLineTooLong& m) { return {{"version", m.version}}; }
std::vector<Field> fields_of(const LangMessage::ProcessErrorCode& m) { return {{UNNAMED, m.value}}; }
// The order here is the one `debug_string` writes; the texts place the three values by name.
std::vector<Field> fields_of(const LangMessage::LoaderBuildTooOld& m) {
  return {{"loader", m.loader}, {"version", m.version}, {"game", m.game}};
}
std::vector<Field> fields_of(const LangMessage::LoaderBuildNotFound& m) {
  return {{"loader", m.loader}, {"version", m.version}, {"game", m.game}};
}

// Dispatches on the variant held at run time: inside the lambda `m` has its concrete type, so the
// overload for that type is called, or the template. A new overload must be declared above this
// function. One declared below would not be found from the lambda, and the template would be
// picked instead and stop the build.
std::vector<Field> fields_of(const LangMessage::Variant& v) {
  return std::visit([](const auto& m) { return fields_of(m); }, v);
}

// Puts each "{name}" of the text's fields in its place, in one pass, so a value
// that itself holds braces goes in unchanged.
std::string fill(std::string_view text, std::span<const Field> fields) {
  // With "Java {version} installed" and version "17", the first round finds the braces at 5 and
  // 13, appends "Java " and then "17", and leaves " installed". The second round finds no brace,
  // appends that rest and ends.
  std::string out;
  // Only a first estimate: the string still grows when the values are longer than their
  // placeholders.
  out.reserve(text.size());
  while (!text.empty()) {
    // The closing brace is searched for from the opening one on, so a "}" that stands before it is
    // ordinary text. Without an opening brace `close` becomes npos too, and one test covers both a
    // text with no placeholder left and a "{" that is never closed: the rest is copied as it is.
    auto open = text.find('{');
    auto close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos) {
      out += text;
      break;
    }
    out += text.substr(0, open);
    auto name = text.substr(open + 1, close - open - 1);
    // Stays null when no field has this name. The search does not stop at a match, so of two
    // fields with the same name the last would be used.
    const Field* field = nullptr;
    for (const auto& f : fields)
      if (f.name == name) field = &f;
    // An unknown name is put back with both its braces, which is why the length is `close - open +
    // 1`: a misspelt placeholder shows up in the text instead of vanishing.
    if (field)
      out += field->value;
    else
      out += text.substr(open, close - open + 1);
    // Goes on behind the closing brace in the template; what was appended to `out` is not searched
    // again.
    text.remove_prefix(close + 1);
  }
  return out;
}

// A value quoted for the debug form: quotes, backslashes and control
// characters escaped, everything else (UTF-8 included) unchanged.
void append_quoted(std::string& out, std::string_view value) {
  out += '"';
  for (char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where `char` is signed: the first byte of "П", 0xD0, would be -48
        // there, count as less than 0x20 and be escaped, which would break up the UTF-8 text. 0x7f
        // is the one control character above that range.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

// A fixed identifier that does not change with the language shown, unlike the label from
// `LanguageName` ("Russian" here, "Русский" there). `parse_lang_id` accepts exactly these
// spellings, so changing one makes identifiers written earlier unreadable to it.
std::string_view lang_id(Lang lang) {
  switch (lang) {
    case Lang::English: return "English";
    case Lang::Russian: return "Russian";
  }
  // Reached only by a value that is none of the enumerators. Leaving out a `default` above lets
  // compilers warn when a new language has no case.
  return "English";
}

// Tries `lang_id` of each entry in `LANGS`, so the spellings are kept in one place and a language
// missing from `LANGS` cannot be parsed. The match is exact: "russian" gives no value, and the
// choice of a fallback is left to the caller.
std::optional<Lang> parse_lang_id(std::string_view id) {
  for (Lang lang : LANGS)
    if (lang_id(lang) == id) return lang;
  return std::nullopt;
}

std::string LangMessage::to_string(Lang lang) const {
  const Texts& texts = TEXTS[value_.index()];
  // Two-way choice: a third language needs a column in `Texts` and a branch here, or it is shown
  // in English.
  std::string_view text = lang == Lang::Russian ? texts.russian : texts.english;
  // The temporary list of fields lives until `fill` returns, and the result is a string of its
  // own, so nothing borrowed from the message gets out.
  return fill(text, fields_of(value_));
}

// The view points to a string literal of the table, so it stays valid after the message is gone.
std::string_view LangMessage::variant_name() const { return TEXTS[value_.index()].name; }

// Gives one of three forms: `Launch` for a variant without values, `ProcessErrorCode("1")` for a
// single unnamed value, and `JavaInstalled { version: "17" }` for named ones. It includes values
// the shown text leaves out, such as the link of `AuthMessage`.
std::string LangMessage::debug_string() const {
  std::string out(variant_name());
  auto fields = fields_of(value_);
  // A single field is not enough to decide: one with a real name, like "version", takes the braces
  // below.
  if (fields.size() == 1 && fields[0].name == UNNAMED) {
    out += '(';
    append_quoted(out, fields[0].value);
    out += ')';
  } else if (!fields.empty()) {
    out += " {";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // The first field follows the brace after a space, the later ones a comma, giving `{ url:
      // "...", code: "..." }`.
      out += i == 0 ? " " : ", ";
      out += fields[i].name;
      out += ": ";
      append_quoted(out, fields[i].value);
    }
    out += " }";
  }
  return out;
}

// The label for the closed selector: a globe sign, then the current language's name for itself, so
// Russian gives the globe followed by "Русский".
std::string lang_selector_preview(Lang current) {
  return "\U0001F310 " + LangMessage::LanguageName{}.to_string(current);
}

// Each language is named in itself rather than in the current one, so that a user can find their
// own whatever is set now. The entries keep the order of `LANGS`.
std::array<LangChoice, LANGS.size()> lang_selector_entries() {
  std::array<LangChoice, LANGS.size()> entries;
  for (std::size_t i = 0; i < LANGS.size(); ++i)
    entries[i] = {LANGS[i], LangMessage::LanguageName{}.to_string(LANGS[i])};
  return entries;
}

// Adds the entries to whatever window or popup the caller has open and writes to `lang` only on a
// click. The toolkit identifies each entry by its label, so the names must differ from one
// another. After a click the remaining entries of the same frame are compared with the new
// language, while those already drawn keep their old mark until the next frame.
void render_lang_selector(Lang& lang) {
  for (const auto& entry : lang_selector_entries())
    if (ImGui::Selectable(entry.label.c_str(), entry.lang == lang)) lang = entry.lang;
}

}  // namespace launcher::lang
