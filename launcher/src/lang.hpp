// Interface languages and every user-visible text.
//
// A text the user sees is always a `LangMessage`, turned into words for the
// current `Lang` at the moment it is drawn, so a change of language reaches
// everything drawn afterwards, messages of running tasks included:
//
//   progress.set_message(LangMessage::JavaInstalled{"17"});
//   ImGui::Button(LangMessage::Launch{}.to_string(config.lang).c_str());
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace launcher::lang {

// The interface language.
enum class Lang { English, Russian };

// Every language, in the order the language selector lists them.
inline constexpr std::array<Lang, 2> LANGS{Lang::English, Lang::Russian};

// "English" or "Russian": the name under which config.json stores a language.
std::string_view lang_id(Lang lang);
// The language of a stored name; the match is exact ("russian" is none).
std::optional<Lang> parse_lang_id(std::string_view id);

class LangMessage;

namespace detail {
// Base of every message variant: equality, and `to_string` right on the
// variant, so `LangMessage::Launch{}.to_string(lang)` needs no conversion.
template <class Self>
struct MessageBase {
  std::string to_string(Lang lang) const;
  bool operator==(const MessageBase&) const = default;
};

template <class T, class V>
struct is_alternative : std::false_type {};
template <class T, class... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
}  // namespace detail

// One user-visible text. A plain value: copied when handed on, compared for
// equality, safe to move to another thread.
class LangMessage {
 public:
  template <class Self>
  using Base = detail::MessageBase<Self>;

  // The variants, in this order; the texts are in lang.cpp, one row each.
  struct AuthMessage : Base<AuthMessage> {
    std::string url;  // the login page; shown apart, not part of the text
    explicit AuthMessage(std::string url) : url(std::move(url)) {}
    bool operator==(const AuthMessage&) const = default;
  };
  struct DeviceAuthMessage : Base<DeviceAuthMessage> {
    std::string url;
    std::string code;  // ends the text
    DeviceAuthMessage(std::string url, std::string code) : url(std::move(url)), code(std::move(code)) {}
    bool operator==(const DeviceAuthMessage&) const = default;
  };
  struct AuthTimeout : Base<AuthTimeout> {};
  struct UnknownAuthError : Base<UnknownAuthError> {};
  struct AuthorizeUsing : Base<AuthorizeUsing> {
    std::string value;  // the name of the login service
    explicit AuthorizeUsing(std::string value) : value(std::move(value)) {}
    bool operator==(const AuthorizeUsing&) const = default;
  };
  struct Authorizing : Base<Authorizing> {};
  struct SelectInstance : Base<SelectInstance> {};
  struct NotSelected : Base<NotSelected> {};
  struct NoInstances : Base<NoInstances> {};
  struct CheckingFiles : Base<CheckingFiles> {};
  struct DownloadingFiles : Base<DownloadingFiles> {};
  struct SyncInstance : Base<SyncInstance> {};
  struct InstanceNotSynced : Base<InstanceNotSynced> {};
  struct InstanceSynced : Base<InstanceSynced> {};
  struct NoConnectionToSyncServer : Base<NoConnectionToSyncServer> {};
  struct InstanceSyncError : Base<InstanceSyncError> {};
  struct CheckingJava : Base<CheckingJava> {};
  struct DownloadingJava : Base<DownloadingJava> {};
  struct JavaInstalled : Base<JavaInstalled> {
    std::string version;
    explicit JavaInstalled(std::string version) : version(std::move(version)) {}
    bool operator==(const JavaInstalled&) const = default;
  };
  struct NeedJava : Base<NeedJava> {
    std::string version;
    explicit NeedJava(std::string version) : version(std::move(version)) {}
    bool operator==(const NeedJava&) const = default;
  };
  struct UnknownErrorDownloadingJava : Base<UnknownErrorDownloadingJava> {};
  struct NoConnectionToJavaServer : Base<NoConnectionToJavaServer> {};
  struct UnknownJavaVersion : Base<UnknownJavaVersion> {};
  struct Settings : Base<Settings> {};
  struct InstanceSettings : Base<InstanceSettings> {};
  struct SelectedJavaPath : Base<SelectedJavaPath> {};
  struct NoJavaPath : Base<NoJavaPath> {};
  struct AllocatedMemory : Base<AllocatedMemory> {};
  struct SelectJavaPath : Base<SelectJavaPath> {};
  struct Launch : Base<Launch> {};
  struct LaunchError : Base<LaunchError> {};
  struct ProcessErrorCode : Base<ProcessErrorCode> {
    std::string value;  // the game's exit code as text
    explicit ProcessErrorCode(std::string value) : value(std::move(value)) {}
    bool operator==(const ProcessErrorCode&) const = default;
  };
  struct Running : Base<Running> {};
  struct LanguageName : Base<LanguageName> {};
  struct DownloadingUpdate : Base<DownloadingUpdate> {};
  struct CheckingForUpdates : Base<CheckingForUpdates> {};
  struct Launching : Base<Launching> {};
  struct ErrorCheckingForUpdates : Base<ErrorCheckingForUpdates> {};
  struct ErrorDownloadingUpdate : Base<ErrorDownloadingUpdate> {};
  struct NoConnectionToUpdateServer : Base<NoConnectionToUpdateServer> {};
  struct ErrorReadOnly : Base<ErrorReadOnly> {};
  struct ProceedToLauncher : Base<ProceedToLauncher> {};
  struct Authorization : Base<Authorization> {};
  struct ForceOverwrite : Base<ForceOverwrite> {};
  struct ForceOverwriteWarning : Base<ForceOverwriteWarning> {};
  struct KillMinecraft : Base<KillMinecraft> {};
  struct HideLauncherAfterLaunch : Base<HideLauncherAfterLaunch> {};
  struct DownloadAndLaunch : Base<DownloadAndLaunch> {};
  struct CancelLaunch : Base<CancelLaunch> {};
  struct CancelDownload : Base<CancelDownload> {};
  struct Retry : Base<Retry> {};
  struct OpenLogs : Base<OpenLogs> {};
  struct LoadingMetadata : Base<LoadingMetadata> {};
  struct MetadataErrorOffline : Base<MetadataErrorOffline> {};
  struct MetadataFetchError : Base<MetadataFetchError> {};
  struct NewInstance : Base<NewInstance> {};
  struct NewInstanceName : Base<NewInstanceName> {};
  struct GameVersion : Base<GameVersion> {};
  struct Loader : Base<Loader> {};
  struct LoaderVersion : Base<LoaderVersion> {};
  struct InstanceNameExists : Base<InstanceNameExists> {};
  struct CreateInstance : Base<CreateInstance> {};
  struct CreatingInstance : Base<CreatingInstance> {};
  struct Cancel : Base<Cancel> {};
  struct InstanceGenerateErrorOffline : Base<InstanceGenerateErrorOffline> {};
  struct InstanceGenerateError : Base<InstanceGenerateError> {};
  struct LongTimeWarning : Base<LongTimeWarning> {};
  struct DeleteInstance : Base<DeleteInstance> {};
  struct SelectInstanceToDelete : Base<SelectInstanceToDelete> {};
  struct ConfirmDelete : Base<ConfirmDelete> {};
  struct Delete : Base<Delete> {};
  struct AddAccount : Base<AddAccount> {};
  struct SelectAccount : Base<SelectAccount> {};
  struct AddAndAuthenticate : Base<AddAndAuthenticate> {};
  struct Offline : Base<Offline> {};
  struct FetchingRemote : Base<FetchingRemote> {};
  struct ErrorFetchingRemote : Base<ErrorFetchingRemote> {};
  struct InstanceSyncProgress : Base<InstanceSyncProgress> {};
  struct AddOfflineAccount : Base<AddOfflineAccount> {};
  struct EnterNickname : Base<EnterNickname> {};
  struct GettingMetadata : Base<GettingMetadata> {};
  struct NoMetadata : Base<NoMetadata> {};
  struct ReadLocalRemoteError : Base<ReadLocalRemoteError> {};
  struct ReadLocalOffline : Base<ReadLocalOffline> {};
  struct ErrorGettingMetadata : Base<ErrorGettingMetadata> {};
  struct InvalidJavaInstallation : Base<InvalidJavaInstallation> {};
  struct LauncherAlreadyRunning : Base<LauncherAlreadyRunning> {};
  struct LockFileUnusable : Base<LockFileUnusable> {};
  struct NoGameProfile : Base<NoGameProfile> {};
  struct LauncherStarting : Base<LauncherStarting> {};
  struct LoaderBuildTooOld : Base<LoaderBuildTooOld> {
    std::string loader;   // "Forge" or "NeoForge"
    std::string version;  // the loader version as chosen
    std::string game;     // the game version
    LoaderBuildTooOld(std::string loader, std::string version, std::string game)
        : loader(std::move(loader)), version(std::move(version)), game(std::move(game)) {}
    bool operator==(const LoaderBuildTooOld&) const = default;
  };
  struct LogFileUnusable : Base<LogFileUnusable> {};
  struct LoaderBuildNotFound : Base<LoaderBuildNotFound> {
    std::string loader;   // "Forge" or "NeoForge"
    std::string version;  // the loader version as chosen
    std::string game;     // the game version
    LoaderBuildNotFound(std::string loader, std::string version, std::string game)
        : loader(std::move(loader)), version(std::move(version)), game(std::move(game)) {}
    bool operator==(const LoaderBuildNotFound&) const = default;
  };
  struct InvalidInstanceName : Base<InvalidInstanceName> {};
  // The game's command line has an argument past the system's limit, and
  // the instance's Java (of this major version) reads no argument file.
  struct CommandLineTooLong : Base<CommandLineTooLong> {
    std::string version;
    explicit CommandLineTooLong(std::string version) : version(std::move(version)) {}
    bool operator==(const CommandLineTooLong&) const = default;
  };
  struct CopyLink : Base<CopyLink> {};
  struct SignInNoConnection : Base<SignInNoConnection> {};
  struct SignInTimedOut : Base<SignInTimedOut> {};
  struct SignInRefused : Base<SignInRefused> {};
  struct ConfigFileUnreadable : Base<ConfigFileUnreadable> {};
  struct ConfigFileUnwritable : Base<ConfigFileUnwritable> {};
  struct InstanceListUnwritable : Base<InstanceListUnwritable> {};
  struct FolderUnusable : Base<FolderUnusable> {};
  struct LauncherStopped : Base<LauncherStopped> {};

  using Variant = std::variant<
      AuthMessage, DeviceAuthMessage, AuthTimeout, UnknownAuthError, AuthorizeUsing, Authorizing, SelectInstance,
      NotSelected, NoInstances, CheckingFiles, DownloadingFiles, SyncInstance, InstanceNotSynced, InstanceSynced,
      NoConnectionToSyncServer, InstanceSyncError, CheckingJava, DownloadingJava, JavaInstalled, NeedJava,
      UnknownErrorDownloadingJava, NoConnectionToJavaServer, UnknownJavaVersion, Settings, InstanceSettings,
      SelectedJavaPath, NoJavaPath, AllocatedMemory, SelectJavaPath, Launch, LaunchError, ProcessErrorCode, Running,
      LanguageName, DownloadingUpdate, CheckingForUpdates, Launching, ErrorCheckingForUpdates, ErrorDownloadingUpdate,
      NoConnectionToUpdateServer, ErrorReadOnly, ProceedToLauncher, Authorization, ForceOverwrite,
      ForceOverwriteWarning, KillMinecraft, HideLauncherAfterLaunch, DownloadAndLaunch, CancelLaunch, CancelDownload,
      Retry, OpenLogs, LoadingMetadata, MetadataErrorOffline, MetadataFetchError, NewInstance, NewInstanceName,
      GameVersion, Loader, LoaderVersion, InstanceNameExists, CreateInstance, CreatingInstance, Cancel,
      InstanceGenerateErrorOffline, InstanceGenerateError, LongTimeWarning, DeleteInstance, SelectInstanceToDelete,
      ConfirmDelete, Delete, AddAccount, SelectAccount, AddAndAuthenticate, Offline, FetchingRemote,
      ErrorFetchingRemote, InstanceSyncProgress, AddOfflineAccount, EnterNickname, GettingMetadata, NoMetadata,
      ReadLocalRemoteError, ReadLocalOffline, ErrorGettingMetadata, InvalidJavaInstallation, LauncherAlreadyRunning,
      LockFileUnusable, NoGameProfile, LauncherStarting, LoaderBuildTooOld, LogFileUnusable,
      LoaderBuildNotFound, InvalidInstanceName, CommandLineTooLong, CopyLink, SignInNoConnection, SignInTimedOut,
      SignInRefused, ConfigFileUnreadable, ConfigFileUnwritable, InstanceListUnwritable, FolderUnusable,
      LauncherStopped>;

  // Implicit, so a variant goes wherever a message is expected.
  template <class T>
    requires detail::is_alternative<std::remove_cvref_t<T>, Variant>::value
  LangMessage(T&& message) : value_(std::forward<T>(message)) {}

  // The text in the given language, carried values put in their places.
  std::string to_string(Lang lang) const;
  // For logs and diagnostics, never shown: the variant's name, then its
  // values, e.g. `JavaInstalled { version: "17" }` or `AuthorizeUsing("Ely.by")`.
  std::string debug_string() const;
  std::string_view variant_name() const;

  const Variant& variant() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }

  bool operator==(const LangMessage&) const = default;

 private:
  Variant value_;
};

template <class Self>
std::string detail::MessageBase<Self>::to_string(Lang lang) const {
  return LangMessage(static_cast<const Self&>(*this)).to_string(lang);
}

// The language selector: the closed drop-down's text ("🌐 " and the current
// language's name) and its entries, each language named in itself.
struct LangChoice {
  Lang lang;
  std::string label;
};
std::string lang_selector_preview(Lang current);
std::array<LangChoice, LANGS.size()> lang_selector_entries();
// Draws the entries as selectable values inside an open drop-down (Dear ImGui)
// and sets `lang` to the one clicked.
void render_lang_selector(Lang& lang);

}  // namespace launcher::lang
