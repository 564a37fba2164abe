// The update check and the download of the new bundle.
#include "self_update/update.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "config/build_config.hpp"
#include "logs.hpp"
#include "utils/network.hpp"
#include "utils/utf8.hpp"

namespace launcher::self_update {

namespace {

using shared::Error;
using shared::fail;
using shared::fail_text;
using shared::Result;
using shared::http::Client;
using shared::http::Stream;

constexpr shared::logs::Target LOG{"launcher::update_app::app"};

// Drops every slash at the end, so "base//" gives "base" and a text of slashes alone gives an
// empty one, which `version_url` and `update_url` take as "no address configured".
std::string_view without_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

// `prefix` must be given in lower case: the characters of `text` are lowered before the
// comparison, those of `prefix` are not, so a capital in it would never match.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An empty text is not a number here. `check_update_address` relies on that to refuse a colon with
// no port behind it.
bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// 127.a.b.c written as four decimal numbers of at most 255.
bool is_ipv4_loopback(std::string_view host) {
  // `parts` counts the numbers read and `first` keeps the leading one. Both are judged after the
  // loop, so "127.1" fails with two parts although some resolvers would accept that short form.
  int parts = 0;
  int first = -1;
  while (!host.empty()) {
    auto dot = host.find('.');
    auto part = host.substr(0, dot);
    // The bound of three digits comes before `std::stoi`, which throws on text that is not a
    // number or does not fit an int.
    if (!is_digits(part) || part.size() > 3) return false;
    int value = std::stoi(std::string(part));
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
    // A dot with nothing behind it is refused here. Without this the loop would end normally and a
    // trailing dot after the fourth number would pass.
    if (host.empty()) return false;
  }
  return parts == 4 && first == 127;
}

// Judges the text of the host alone, with no name lookup: "LOCALHOST" passes, while a name that
// merely resolves to the loopback interface does not. The IPv6 form must still have its brackets,
// as `check_update_address` leaves them on.
bool is_loopback_host(std::string_view host) {
  const std::string h = lower(host);
  return h == "localhost" || h == "[::1]" || is_ipv4_loopback(h);
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `i` of well-formed UTF-8, and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte alone, which is why the input must be well-formed and `i`
  // must stand on a lead byte, not on a continuation byte.
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  // Each continuation byte adds its low six bits. For E3 80 80 the lead byte gives 3, then 3 << 6
  // = 0xC0, then 0xC0 << 6 = 0x3000, the ideographic space. The test against the size keeps a cut
  // sequence from being read past the end.
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, len};
}

// `text` (well-formed UTF-8) without white space at either end.
std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, len] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  // From the back, `start` first steps over continuation bytes to the lead byte of the last code
  // point, then that code point is judged whole. With two spaces, "1.2" and a newline, `begin`
  // stops at 2 and `end` at 5. A text of white space alone leaves `begin` at the end, so this loop
  // does not run and the result is empty.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_at(text, start).first)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

// A server that sends nothing for the whole limit counts as unreachable, as
// one that cannot be connected to.
Error silent_server(std::string_view url, std::chrono::milliseconds limit) {
  return Error::http({.connect = true, .timeout = true}, 28,
                     fmt::format("No data from url ({}) for {} ms", url, limit.count()), std::string(url));
}

// Runs `work` on a strand of the current executor, so that its steps and
// their cancellation never run side by side.
template <class T>
asio::awaitable<T> on_strand(asio::awaitable<T> work) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // An awaitable does not start until it is awaited or spawned, so none of `work` has run before
  // it is on the strand. The coroutines passed in take their arguments by value, so these live in
  // the coroutine's own frame.
  co_return co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
}

// Sends GET `url`, refusing addresses (also redirect targets) that may not
// carry the update. The head must come within `limit`, and no pause in the
// body may last longer (the HTTP layer's stall limit); with `whole`, the
// whole request must also end within it, else the server counts as
// unreachable (the small files: however slowly a server sends them, the
// window gets its way on to the launcher).
asio::awaitable<Result<Stream>> open(std::shared_ptr<Client> client, std::string url,
                                     std::chrono::milliseconds limit,
                                     std::optional<std::chrono::milliseconds> whole = std::nullopt) {
  if (auto allowed = check_update_address(url); !allowed) co_return fail(std::move(allowed.error()));
  // `limit` serves twice, for the head and for each pause in the body. `whole` stays unset for the
  // archive, whose total time depends on its size and the line, so a slow but steady download is
  // not cut off.
  auto stream = co_await client->get_stream(
      url, {.head_timeout = limit, .timeout = whole, .timeout_is_connect_failure = true, .stall_timeout = limit});
  if (!stream) co_return fail(std::move(stream.error()));
  // The stream's address can differ from `url` after redirects, so it is checked again before a
  // byte of the body is used.
  if (auto allowed = check_update_address(stream->url()); !allowed) co_return fail(std::move(allowed.error()));
  co_return std::move(*stream);
}

Error too_large(std::string_view what, std::string_view url, std::uint64_t max_bytes) {
  return Error::module(UpdateError::TooLarge)
      .context(fmt::format("The {} from url ({}) is larger than {} bytes", what, url, max_bytes));
}

// The body, piece by piece to `on_piece`, at most `max_bytes` of it (more
// fails with `TooLarge`, `what` naming the file). A pause of more than
// `limit` between pieces fails as an unreachable server.
asio::awaitable<Result<void>> read_pieces(Stream& stream, std::chrono::milliseconds limit, std::uint64_t max_bytes,
                                          std::string_view what,
                                          std::function<Result<void>(std::span<const unsigned char>)> on_piece) {
  std::uint64_t received = 0;
  for (;;) {
    auto piece = co_await stream.next();
    // The stream's stall limit ran out: the server went silent. (The limit
    // for the whole request already fails as an unreachable server.)
    if (!piece && piece.error().is_timeout() && !shared::utils::is_connect_error(piece.error())) {
      co_return fail(silent_server(stream.url(), limit));
    }
    if (!piece) co_return fail(std::move(piece.error()));
    // An empty optional inside a successful result is the end of the body, as distinct from an
    // error, which is handled above.
    if (!*piece) break;
    received += (*piece)->size();
    // The sum is tested before the piece is handed on, so `on_piece` never receives data past the
    // limit. With a limit of 100 and pieces of 60 and 50, the first is delivered and the second
    // fails at 110; a body of exactly 100 bytes passes.
    if (received > max_bytes) co_return fail(too_large(what, stream.url(), max_bytes));
    if (auto r = on_piece(**piece); !r) co_return fail(std::move(r.error()));
  }
  co_return Result<void>{};
}

// The whole body in memory, for the small files.
asio::awaitable<Result<Bytes>> read_body(Stream& stream, std::chrono::milliseconds limit, std::uint64_t max_bytes,
                                         std::string_view what) {
  Bytes body;
  // `body` is captured by reference, which holds because `read_pieces` is awaited to its end while
  // this frame, and `body` in it, stays alive.
  auto read = co_await read_pieces(stream, limit, max_bytes, what, [&body](std::span<const unsigned char> piece) {
    body.insert(body.end(), piece.begin(), piece.end());
    return Result<void>{};
  });
  if (!read) co_return fail(std::move(read.error()));
  co_return body;
}

// The file a download is written to: "<path>.part" until `keep` renames it
// to `path`; removed when dropped before.
class DownloadFile {
 public:
  // Opens the ".part" file and returns the object that owns its descriptor. The caller must hold
  // the working folder's lock: the removal of an existing ".part" would otherwise hit a download
  // still running in another launcher.
  static Result<DownloadFile> create(std::filesystem::path path) {
    std::filesystem::path part = path;
    part += ".part";
    // Under the folder's lock, a file of that name is what a killed download left.
    std::error_code ec;
    std::filesystem::remove(part, ec);
    // O_EXCL demands that this call makes the file itself, and O_NOFOLLOW refuses a symbolic link
    // at that name, so the bytes cannot land in a file somebody else put there. O_CLOEXEC keeps
    // the descriptor out of programs started later.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      return fail(shared::last_system_error(part.string())
                      .context(fmt::format("Failed to create {}", quoted_path(part))));
    }
    return DownloadFile(std::move(path), std::move(part), fd);
  }
  // The source is left with -1, the mark for "owns nothing", so its destructor neither closes the
  // descriptor nor removes the file the new object now writes.
  DownloadFile(DownloadFile&& other) noexcept
      : path_(std::move(other.path_)), part_(std::move(other.part_)), fd_(std::exchange(other.fd_, -1)) {}
  DownloadFile& operator=(DownloadFile&&) = delete;
  ~DownloadFile() {
    // -1 means the file was moved to another object or that `keep` has taken over. In all other
    // cases the download was given up and the partial file goes.
    if (fd_ < 0) return;
    ::close(fd_);
    std::error_code ec;
    std::filesystem::remove(part_, ec);
  }

  // `write` may take fewer bytes than offered, so the rest is offered again: if 4096 of 10000
  // bytes are taken, the next round starts at the remaining 5904. A call interrupted by a signal
  // is repeated.
  Result<void> write(std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return fail(shared::last_system_error(part_.string())
                        .context(fmt::format("Failed to write {}", quoted_path(part_))));
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Closes the file and gives it its name.
  Result<std::filesystem::path> keep() {
    // From here on the destructor does nothing, so both failure paths below remove the ".part"
    // file themselves. The object cannot be written to after this call.
    const int fd = std::exchange(fd_, -1);
    std::error_code ec;
    // `close` can report a write error that earlier writes did not, so its result decides whether
    // the file gets its final name. The error is taken before the removal, which could overwrite
    // errno.
    if (::close(fd) != 0) {
      auto error = shared::last_system_error(part_.string());
      std::filesystem::remove(part_, ec);
      return fail(std::move(error).context(fmt::format("Failed to write {}", quoted_path(part_))));
    }
    // The rename stays within one folder and replaces an earlier archive of that name in one step,
    // so a file under the final name is one whose download ran to its end.
    std::filesystem::rename(part_, path_, ec);
    if (ec) {
      std::error_code ignored;
      std::filesystem::remove(part_, ignored);
      return fail(Error::system(ec, part_.string())
                      .context(fmt::format("Failed to move {} to {}", quoted_path(part_), quoted_path(path_))));
    }
    return path_;
  }

 private:
  DownloadFile(std::filesystem::path path, std::filesystem::path part, int fd)
      : path_(std::move(path)), part_(std::move(part)), fd_(fd) {}
  std::filesystem::path path_;
  std::filesystem::path part_;
  int fd_;
};

// The file the archive is downloaded to, its folder created, and the
// working folder's lock the download holds.
Result<std::filesystem::path> archive_path(const UpdateSource& source,
                                           std::optional<shared::platform::DirectoryLock>& lock) {
  if (!source.temp_dir) return fail_text("No folder to download the update to");
  auto temp_dir = source.temp_dir();
  if (!temp_dir) return fail(std::move(temp_dir.error()));
  // The lock is taken before the download folder is made or touched, so a launcher that finds
  // another one at work fails here and changes nothing inside it.
  auto locked = lock_work_dir(*temp_dir);
  if (!locked) return fail(std::move(locked.error()));
  lock.emplace(std::move(*locked));
  const std::filesystem::path dir = *temp_dir / UPDATE_DIR_NAME;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::system(ec, dir.string()).context(fmt::format("Failed to create {}", quoted_path(dir))));
  return dir / LAUNCHER_FILE_NAME();
}

// Every redirect hop of an update request is checked as the first address is.
Result<std::shared_ptr<Client>> make_client(const UpdateSource& source) {
  return Client::create({.redirects = shared::http::RedirectPolicy::HttpsOrLoopback, .proxies = source.proxies});
}

// Both limits apply to this small file, so the start of the launcher waits a bounded time for it.
// An unset address is an error of its own and sends no request.
asio::awaitable<Result<std::string>> fetch_version_here(UpdateSource source) {
  if (!source.version_url) co_return fail(Error::module(UpdateError::AutoUpdateUrlNotSet));
  auto client = make_client(source);
  if (!client) co_return fail(std::move(client.error()));
  auto stream = co_await open(*client, *source.version_url, source.response_limit, source.request_limit);
  if (!stream) co_return fail(std::move(stream.error()));
  auto body = co_await read_body(*stream, source.response_limit, VERSION_FILE_LIMIT, "version file");
  if (!body) co_return fail(std::move(body.error()));
  const std::string_view bytes(reinterpret_cast<const char*>(body->data()), body->size());
  // The conversion comes first because `trim_white_space` needs well-formed UTF-8, and the
  // server's bytes need not be. The trimming lets the published file end in a newline and still
  // equal the build's identifier.
  co_return trim_white_space(shared::utils::utf8_lossy(bytes));
}

// A body on the wire that was not encoded, so its length is the announced one.
bool identity_encoded(const Stream& stream) {
  // A missing or empty header counts as "identity". With any other encoding the announced length
  // describes the encoded bytes, so `download_here` uses it neither to refuse an archive early nor
  // to judge it complete.
  auto encoding = stream.header("Content-Encoding");
  return !encoding || encoding->empty() || lower(*encoding) == "identity";
}

// Streams the archive to a ".part" file, then fetches its signature if one is required, and only
// then gives the file its name. Any early return drops `file`, which removes the partial download.
// The signature is handed on unchecked: `replace_launcher` verifies it.
asio::awaitable<Result<UpdatePackage>> download_here(UpdateSource source, ProgressBar progress) {
  if (!source.update_url) co_return fail(Error::module(UpdateError::AutoUpdateUrlNotSet));
  auto client = make_client(source);
  if (!client) co_return fail(std::move(client.error()));
  auto stream = co_await open(*client, *source.update_url, source.response_limit);
  if (!stream) co_return fail(std::move(stream.error()));

  // An archive announced as too large is refused before the lock is taken or a file is made. The
  // announcement is optional, so `read_pieces` still enforces the same limit on what arrives.
  const auto announced = stream->content_length();
  if (announced && identity_encoded(*stream) && *announced > source.archive_limit) {
    co_return fail(too_large("update archive", stream->url(), source.archive_limit));
  }
  // Declared before `file` so that it is destroyed after it: a partial download is then removed
  // while the folder is still locked.
  std::optional<shared::platform::DirectoryLock> lock;
  auto path = archive_path(source, lock);
  if (!path) co_return fail(std::move(path.error()));
  auto file = DownloadFile::create(*path);
  if (!file) co_return fail(std::move(file.error()));
  // A length of 0 is passed on when the server announces none.
  progress->set_length(announced.value_or(0));
  progress->set_message(::launcher::lang::LangMessage::DownloadingUpdate{});
  std::uint64_t received = 0;
  auto write = [&](std::span<const unsigned char> piece) -> Result<void> {
    if (auto r = file->write(piece); !r) return r;
    // Counted after the write succeeded, so `received` and the progress bar stand for bytes handed
    // to the file, not merely taken from the network.
    received += piece.size();
    progress->inc(piece.size());
    return {};
  };
  auto archive = co_await read_pieces(*stream, source.response_limit, source.archive_limit, "update archive", write);
  if (!archive) co_return fail(std::move(archive.error()));
  // The end of the stream alone does not prove completeness. With 1000 bytes announced and 600
  // received the download fails here, and the destructor of `file` removes the partial file.
  if (announced && identity_encoded(*stream) && received < *announced) {
    co_return fail(Error::module(UpdateError::IncompleteDownload)
                       .context(fmt::format("Received {} of {} bytes from url ({})", received, *announced,
                                            stream->url())));
  }

  std::optional<Bytes> signature;
  if (source.signed_archives) {
    // The address is built from the configured one, not from the address a redirect of the archive
    // led to. This request has the whole-request limit as well, as the signature is small.
    auto sig_stream =
        co_await open(*client, signature_url(*source.update_url), source.response_limit, source.request_limit);
    if (!sig_stream) co_return fail(std::move(sig_stream.error()));
    auto sig = co_await read_body(*sig_stream, source.response_limit, SIGNATURE_LIMIT, "update signature");
    if (!sig) co_return fail(std::move(sig.error()));
    signature = std::move(*sig);
  }
  // Last of the steps that can fail, so an archive whose signature could not be fetched never
  // appears under the final name.
  auto kept = file->keep();
  if (!kept) co_return fail(std::move(kept.error()));
  progress->finish();
  UpdatePackage package;
  package.archive = std::move(*kept);
  package.signature = std::move(signature);
  co_return package;
}

}  // namespace

// ---- addresses ----

std::string launcher_file_name(std::string_view data_name) {
  return fmt::format("{}_{}.tar.gz", data_name, PLATFORM);
}

// An empty base, or one of slashes alone, gives no address. `fetch_version_here` turns that into
// `AutoUpdateUrlNotSet` instead of asking for a path without a host.
std::optional<std::string> version_url(std::string_view base) {
  base = without_trailing_slashes(base);
  if (base.empty()) return std::nullopt;
  return fmt::format("{}/version_{}.txt", base, PLATFORM);
}

std::optional<std::string> update_url(std::string_view base, std::string_view file_name) {
  base = without_trailing_slashes(base);
  if (base.empty()) return std::nullopt;
  return fmt::format("{}/{}", base, file_name);
}

std::string signature_url(std::string_view archive_url) { return std::string(archive_url) + ".sig"; }

// Built at the first call and kept for the life of the program, so the reference stays valid and
// no other file's static initialisation has to come first. `VERSION_URL` and `UPDATE_URL` work the
// same way.
const std::string& LAUNCHER_FILE_NAME() {
  static const std::string name = launcher_file_name(::launcher::build_config::get_data_launcher_name());
  return name;
}

const std::optional<std::string>& VERSION_URL() {
  static const std::optional<std::string> url = version_url(::launcher::build_config::update_base_url);
  return url;
}

const std::optional<std::string>& UPDATE_URL() {
  static const std::optional<std::string> url = update_url(::launcher::build_config::update_base_url, LAUNCHER_FILE_NAME());
  return url;
}

// HTTPS passes with any host, plain HTTP with a loopback host alone, and every other scheme is
// refused. `open` calls this for the requested address and again for the one that answered.
Result<void> check_update_address(std::string_view url) {
  auto refuse = [&] {
    return fail(Error::module(UpdateError::InsecureUrl).context(fmt::format("Refusing update address {}", url)));
  };
  bool secure = starts_with_ignoring_case(url, "https://");
  if (!secure && !starts_with_ignoring_case(url, "http://")) return refuse();
  std::string_view rest = url.substr(secure ? 8 : 7);
  // The authority ends at the first slash, question mark or hash, so a host name inside a path or
  // query is not mistaken for the server. An "@" is refused because the text before it is user
  // information: in "localhost@other" the server is "other".
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return refuse();
  if (secure) return {};
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 host contains colons itself, so its end is the bracket and not the first colon:
  // "[::1]:8080" splits into "[::1]" and ":8080". The port keeps its colon in both branches, as
  // the test below expects.
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return refuse();
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  // Whatever follows the host must be a colon and digits, or nothing. This refuses "[::1]x", where
  // text sticks to the bracket, and "localhost:", where the number is missing.
  if (!port.empty() && !(port.starts_with(':') && is_digits(port.substr(1)))) return refuse();
  if (!is_loopback_host(host)) return refuse();
  return {};
}

// Makes a path fit for a log line or an error message: quotes, backslashes, control characters and
// broken UTF-8 are escaped, so a file name cannot break the line or end the quotation early. The
// result is for reading and is not meant to be opened as a path.
std::string quoted_path(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out = "\"";
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      // A well-formed sequence is copied, anything else written byte by byte.
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      // The lead byte proposes a length and the validity check confirms it. A lone FF proposes
      // four bytes, fails, and is written as \xFF; the scan then moves on by one byte, so
      // well-formed text after it is still copied.
      if (len > 1 && i + len <= bytes.size() && shared::utils::is_valid_utf8(std::string_view(bytes).substr(i, len))) {
        out.append(bytes, i, len);
        i += len;
      } else {
        out += fmt::format("\\x{:02X}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out += "\"";
  return out;
}

// ---- errors and outcomes ----

std::string_view error_text(UpdateError error) {
  // The switch has no default, so compilers that check enumerations can point out a new
  // `UpdateError` without a text. The return below covers a value outside the enumeration.
  switch (error) {
    case UpdateError::AutoUpdateUrlNotSet:
      return "Auto update URL not set";
    case UpdateError::InsecureUrl:
      return "Update address is neither HTTPS nor loopback";
    case UpdateError::IncompleteDownload:
      return "Update download is incomplete";
    case UpdateError::InvalidPublicKey:
      return "Update signing key is not valid";
    case UpdateError::InvalidSignature:
      return "Update signature is not valid";
    case UpdateError::TooLarge:
      return "Update file is larger than its limit";
  }
  return "Unknown update error";
}

DownloadStatus DownloadStatus::downloaded(UpdatePackage package) {
  DownloadStatus status(Downloaded);
  status.package = std::move(package);
  return status;
}

// ---- the working folder ----

std::optional<std::filesystem::path> bundle_dir_of(const std::filesystem::path& executable) {
  if (!executable.has_relative_path()) return std::nullopt;
  const auto macos_dir = executable.parent_path();
  if (!macos_dir.has_relative_path()) return std::nullopt;
  const auto contents_dir = macos_dir.parent_path();
  if (!contents_dir.has_relative_path()) return std::nullopt;
  auto bundle_dir = contents_dir.parent_path();
  if (!bundle_dir.filename().native().ends_with(".app")) return std::nullopt;
  return bundle_dir;
}

Result<std::filesystem::path> work_dir(const std::filesystem::path& executable,
                                       const std::function<Result<std::filesystem::path>()>& temp_dir) {
  // For a program at Game.app/Contents/MacOS/game the folder is ".Game.app.update" beside
  // Game.app, hidden by its leading dot. Being next to the bundle, it normally shares its file
  // system, which renaming between the two needs. A program outside a bundle gets `temp_dir()`.
  const auto bundle_dir = bundle_dir_of(executable);
  if (!bundle_dir) return temp_dir();
  return bundle_dir->parent_path() / ("." + bundle_dir->filename().native() + ".update");
}

ReleaseRecord read_release_record(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a symbolic link fail to open, which counts as unreadable and not as missing.
  // O_NONBLOCK keeps the call from hanging if a pipe stands at this path.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {errno == ENOENT ? ReleaseRecord::State::Missing : ReleaseRecord::State::Unreadable};
  std::string text;
  char buffer[1024];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Tested after each block of at most 1024 bytes, so an oversized file is given up soon after
    // the limit and is never held in memory whole.
    if (text.size() > VERSION_FILE_LIMIT) {
      failed = true;
      break;
    }
  }
  ::close(fd);
  // Four outcomes stay apart for the caller: missing, unreadable, empty and named. Text that is
  // not UTF-8 is sorted out before `trim_white_space`, which requires it well-formed.
  if (failed || !shared::utils::is_valid_utf8(text)) return {ReleaseRecord::State::Unreadable};
  std::string release = trim_white_space(text);
  if (release.empty()) return {ReleaseRecord::State::Empty};
  return {ReleaseRecord::State::Named, std::move(release)};
}

// The folder is made first because the lock is taken on the folder itself. `try_lock` does not
// wait for another holder: the caller gets an error at once.
Result<shared::platform::DirectoryLock> lock_work_dir(const std::filesystem::path& work_dir) {
  std::error_code ec;
  std::filesystem::create_directories(work_dir, ec);
  if (ec) {
    return fail(Error::system(ec, work_dir.string()).context(fmt::format("Failed to create {}", quoted_path(work_dir))));
  }
  auto lock = shared::platform::DirectoryLock::try_lock(work_dir);
  if (!lock) {
    // A system error is passed on as it is, since it says nothing about another launcher. The
    // message about one is added to the other kinds.
    if (lock.error().kind() == shared::ErrorKind::System) return fail(std::move(lock.error()));
    return fail(std::move(lock.error())
                    .context(fmt::format("Another launcher is updating from {} at this moment", quoted_path(work_dir))));
  }
  return std::move(*lock);
}

bool is_read_only_error(const shared::Error& error) {
  if (error.kind() != shared::ErrorKind::System) return false;
  const int e = error.errno_value();
  // EPERM and EACCES are refused permissions; EXDEV is a rename across file systems.
  // `download_update` reports them as `ReadOnly`, apart from ordinary download failures.
  return e == EPERM || e == EACCES || e == EXDEV;
}

// ---- the check and the download ----

UpdateSource build_update_source(shared::http::ProxySettings proxies,
                                 std::function<Result<std::filesystem::path>()> temp_dir) {
  UpdateSource source;
  source.temp_dir = std::move(temp_dir);
  source.version_url = VERSION_URL();
  source.update_url = UPDATE_URL();
  // A build with a signing key makes every download fetch a signature, and a failure to fetch it
  // fails the download. A build without one leaves the package's signature unset.
  source.signed_archives = !::launcher::build_config::update_public_key.empty();
  source.proxies = std::move(proxies);
  return source;
}

asio::awaitable<Result<std::string>> fetch_new_version(UpdateSource source) {
  co_return co_await on_strand(fetch_version_here(std::move(source)));
}

asio::awaitable<Result<UpdatePackage>> download_new_launcher(UpdateSource source, ProgressBar progress) {
  co_return co_await on_strand(download_here(std::move(source), std::move(progress)));
}

namespace {

// The identifier of the release that last gave its place back, when one did.
std::optional<std::string> given_back_release(const UpdateSource& source, std::filesystem::path* record) {
  if (!source.temp_dir) return std::nullopt;
  auto temp_dir = source.temp_dir();
  if (!temp_dir) return std::nullopt;
  *record = *temp_dir / GIVEN_BACK_FILE_NAME;
  auto given_back = read_release_record(*record);
  if (!given_back.named()) return std::nullopt;
  return std::move(given_back.release);
}

}  // namespace

asio::awaitable<UpdateStatus> check_for_update(UpdateSource source, std::string build_version, bool just_updated,
                                               std::shared_ptr<std::string> published) {
  // The program that installed this copy waits for it to reach its main
  // window: no request holds that up, and no publishing slip can loop.
  if (just_updated) {
    LOG.info("This copy was installed by an update a moment ago: not checking for updates in this start");
    co_return UpdateStatus::UpToDate;
  }
  std::filesystem::path record;
  // Must run before `source` is moved into the request below, as it needs the source's `temp_dir`.
  const auto given_back = given_back_release(source, &record);
  auto version = co_await fetch_new_version(std::move(source));
  if (!version) {
    if (shared::utils::is_connect_error(version.error())) co_return UpdateStatus::NoConnection;
    LOG.error("Error checking for updates:\n{}", version.error().detailed());
    co_return UpdateStatus::CheckFailed;
  }
  // Set before the decision, so the caller learns the published identifier even when the answer is
  // `UpToDate`. After a failed request, or right after an update, it stays untouched.
  if (published) *published = *version;
  // Keeps a release that did not start from being installed at every launch. If "7" gave its place
  // back and "7" is still published, nothing is downloaded; once "8" is published, the record is
  // removed and "8" is judged like any other release.
  if (given_back) {
    if (*given_back == *version) {
      LOG.info("The published release {} gave its place back at its last start: not installing it again until "
               "another one is published",
               *version);
      co_return UpdateStatus::UpToDate;
    }
    std::error_code ec;
    std::filesystem::remove(record, ec);
  }
  // Identifiers are compared for equality, not order, so publishing an earlier release also leads
  // to a download. That lets a publisher take a release back.
  if (*version == build_version) co_return UpdateStatus::UpToDate;
  co_return UpdateStatus::NeedDownloading;
}

// Turns the error of a download into the status to report. `download_here` leaves the package's
// version empty; it is filled in here with the identifier the check found, which the swap later
// records and the signature must cover.
asio::awaitable<DownloadStatus> download_update(UpdateSource source, ProgressBar progress, std::string version) {
  auto package = co_await download_new_launcher(std::move(source), std::move(progress));
  if (package) {
    package->version = std::move(version);
    co_return DownloadStatus::downloaded(std::move(*package));
  }
  const Error& error = package.error();
  // Permission and connection errors have statuses of their own and are returned without a log
  // entry here; everything else is logged in full and becomes `DownloadFailed`.
  if (is_read_only_error(error)) co_return DownloadStatus::ReadOnly;
  if (shared::utils::is_connect_error(error)) co_return DownloadStatus::NoConnection;
  LOG.error("Unknown error downloading update:\n{}", error.detailed());
  co_return DownloadStatus::DownloadFailed;
}

}  // namespace launcher::self_update
