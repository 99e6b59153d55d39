/*
 * Fetches a signed manifest over https, verifies it against the configured key, downloads the
 * archive for this machine and leaves archive, signature and manifest in a staging folder under
 * the installation root. `Updates::check` and `Updates::download` do this on detached threads,
 * which share ownership of the state and report through one locked `Status`; a download starts
 * only from `Available`. Each thread fetches the manifest afresh and verifies it, and `stage`
 * verifies it again before writing. Requests go through `fetch`, whose libcurl callbacks share one
 * `Transfer` holding the body, the clocks and the reason for an early stop.
 */
#include "client/update/update.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/base/fileio.h"
#include "core/base/panic.h"

namespace client::update {

namespace fs = std::filesystem;
using orrvik_core::release::Artifact;
using orrvik_core::release::Manifest;

namespace update_error {
std::string Write::message() const {
  return fmt::format("cannot write the update to {}: {}", path, error.message());
}
}  // namespace update_error

namespace {

using Clock = std::chrono::steady_clock;

UpdateError network(std::string text) {
  return update_error::Network{std::move(text)};
}
UpdateError refused(std::string text) {
  return update_error::Refused{std::move(text)};
}

/// A path as the player reads it: invalid UTF-8 replaced.
std::string shown(const fs::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
    // byte such as 0x80 matches no pattern and gets 0, which counts as invalid.
    std::size_t length = c < 0x80         ? 1
                         : (c >> 5) == 6  ? 2
                         : (c >> 4) == 14 ? 3
                         : (c >> 3) == 30 ? 4
                                          : 0;
    // The bounds test keeps the loop below from reading past the end when a sequence is cut off.
    bool valid = length != 0 && i + length <= raw.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    }
    if (!valid) {
      // These bytes are U+FFFD. Only one input byte is skipped, so the scan resumes at the next:
      // 0xE2 followed by "b" gives the replacement character and then "b".
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(raw, i, length);
    i += length;
  }
  return out;
}

UpdateError write_error(const fs::path& path, std::error_code code) {
  return update_error::Write{shown(path), code};
}

std::string seconds_text(std::chrono::milliseconds limit) {
  // `{:g}` drops trailing zeros: 1500 ms reads "1.5 seconds" and 1000 ms "1 second".
  return fmt::format("{:g} second{}", static_cast<double>(limit.count()) / 1000.0,
                     limit == std::chrono::seconds(1) ? "" : "s");
}

/// libcurl's process-wide set-up, once, before the first handle.
bool curl_ready() {
  // A static local is initialised once even when several threads arrive together. A failed set-up
  // is remembered too, so every later `agent` call returns null.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using Agent = std::unique_ptr<CURL, CurlDeleter>;

/// A fresh HTTP client for one request: the user agent, https only (redirects too), an
/// answer of 400 to 599 as a failure. Time limits are the transfer's own (see `Transfer`).
Agent agent(const Config& config) {
  if (!curl_ready()) return nullptr;
  Agent curl(curl_easy_init());
  if (!curl) return nullptr;
  CURL* c = curl.get();
  const std::string user_agent = fmt::format("Orrvik/{}", config.version);
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());  // copied by libcurl
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // Every address stays https across redirects, and a loop of them ends.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Such an answer ends the transfer with CURLE_HTTP_RETURNED_ERROR, which `fetch` tells apart
  // from a body that broke off.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Requests run on detached threads, where libcurl must not use signals for its timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kPieceBytes));
  // An empty `ca_file` leaves libcurl's default certificate authorities in place.
  if (!config.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, config.ca_file.c_str());
  return curl;
}

/// One request in flight: its body, its limit and its clocks.
struct Transfer {
  CURL* curl = nullptr;
  // The largest body accepted, in bytes; one byte more stops the request.
  std::uint64_t limit = 0;
  // A view of the caller's text, used in error messages; it must stay valid until `fetch` returns.
  std::string_view url;
  Body body;
  const Progress* progress = nullptr;
  std::optional<UpdateError> failure;  // our own reason to stop (a long body, no memory)

  // Clocks: the whole request; the current phase before the body; the body.
  Clock::time_point start;
  Clock::time_point phase_start;
  Clock::time_point body_start;
  bool in_body = false;
  bool location = false;              // the answer being read names a Location
  std::array<curl_off_t, 5> marks{};  // libcurl's phase times seen last, to notice a new phase
  // An empty limit switches its clock off. `Budget` fills `whole` for a manifest, `phase` and
  // `body_limit` for an archive.
  std::optional<std::chrono::milliseconds> whole, phase, body_limit;
  std::string timed_out;  // why a clock stopped the request

  // Reached both from the end of the final head and from every piece of body; only the first call
  // counts, so later pieces cannot restart the body clock.
  void enter_body() {
    if (in_body) return;
    in_body = true;
    body_start = Clock::now();
  }
};

// libcurl passes one header line per call, including the blank line that ends a head. The data has
// no terminating null, so its length comes from `size * count`; returning any other number would
// abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  constexpr std::string_view kLocation = "location:";
  if (line.size() >= kLocation.size() &&
      orrvik_core::release::equal_ignoring_case(line.substr(0, kLocation.size()), kLocation)) {
    t.location = true;
  }
  if (line == "\r\n" || line == "\n") {
    // The end of one answer's head: the final one opens the body; a redirect or an
    // interim answer opens the next phase.
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    // A 100, or a 302 with a Location, is followed by another answer. A 304 without a Location is
    // final and opens the body.
    const bool interim = code < 200 || (code >= 300 && code < 400 && t.location);
    // Cleared for the next answer, so that one redirect's Location is not credited to the head
    // after it.
    t.location = false;
    if (interim) {
      t.phase_start = Clock::now();
    } else {
      t.enter_body();
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.enter_body();
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(data), size * count);
  // With a limit of 10 the cap is 11. The body holds at most 10 bytes whenever a new piece is
  // taken, because reaching 11 ends the request, so `room` below is at least 1 and cannot wrap
  // round.
  const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(t.limit + 1, SIZE_MAX));
  while (!rest.empty()) {
    const auto piece = rest.first(std::min(rest.size(), kPieceBytes));
    rest = rest.subspan(piece.size());
    // No more than limit + 1 bytes are ever kept: one past the limit proves the excess.
    const std::size_t room = cap - t.body.size();
    // Passing `cap` also keeps the buffer's doubling from allocating far more than the limit
    // allows.
    if (!t.body.append(piece.first(std::min(piece.size(), room)), cap)) {
      t.failure = network("the download stopped: out of memory");
      // A count short of what was delivered makes libcurl abort with a generic write error;
      // `fetch` reports `failure` in its place.
      return 0;
    }
    if (t.body.size() > t.limit) {
      t.failure =
          refused(fmt::format("{} sent more than the {} bytes it was supposed to", t.url, t.limit));
      return 0;
    }
    // Tests both the pointer and the function, since an empty `std::function` throws when called.
    // The value reported is the total so far, not the size of this piece.
    if (t.progress && *t.progress) (*t.progress)(t.body.size());
  }
  return size * count;
}

// Serves as the timer: libcurl calls it during the transfer, also while no data arrives, and its
// byte counts are ignored. A non-zero result aborts the request, and `timed_out` then holds the
// reason for `fetch`.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (t.whole && now - t.start > *t.whole) {
    t.timed_out = fmt::format("no complete answer within {}", seconds_text(*t.whole));
    return 1;
  }
  // Once the body has begun, the phase limit no longer applies; only the body limit and the whole
  // limit above can stop the request.
  if (t.in_body) {
    if (t.body_limit && now - t.body_start > *t.body_limit) {
      t.timed_out = fmt::format("the body took longer than {}", seconds_text(*t.body_limit));
      return 1;
    }
    return 0;
  }
  // Name resolution, connecting, the TLS handshake, sending and the first byte of the
  // answer each end a phase; the next one gets the whole phase limit.
  static constexpr CURLINFO kPhases[] = {CURLINFO_NAMELOOKUP_TIME_T, CURLINFO_CONNECT_TIME_T,
                                         CURLINFO_APPCONNECT_TIME_T, CURLINFO_PRETRANSFER_TIME_T,
                                         CURLINFO_STARTTRANSFER_TIME_T};
  // The marks are read before the phase limit is tested, so a phase that has just ended restarts
  // the clock instead of being counted as overdue. A mark stays 0 until libcurl has timed its
  // phase.
  for (std::size_t i = 0; i < t.marks.size(); ++i) {
    curl_off_t mark = 0;
    curl_easy_getinfo(t.curl, kPhases[i], &mark);
    if (mark != t.marks[i]) {
      t.marks[i] = mark;
      t.phase_start = now;
    }
  }
  if (t.phase && now - t.phase_start > *t.phase) {
    t.timed_out = fmt::format("no progress within {}", seconds_text(*t.phase));
    return 1;
  }
  return 0;
}

/// The first artifact built for this machine.
const Artifact* build_for(const Config& config, const Manifest& manifest) {
  // The result points into `manifest`, which must outlive it; null means that no artifact has this
  // target.
  for (const auto& artifact : manifest.artifacts) {
    if (artifact.target == config.target) return &artifact;
  }
  return nullptr;
}

/// The next-key hash the installation recorded, if any.
std::optional<std::string> recorded_next_key(const std::optional<fs::path>& root) {
  // No root, an unreadable file, broken JSON and a missing or non-string field all give none, and
  // `verify` then goes on with the trusted key alone.
  if (!root) return std::nullopt;
  const auto text = orrvik_core::fileio::read_text(*root / kInstallFile);
  if (!text) return std::nullopt;
  const auto record = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse error yields a discarded value, which is not an object and so
  // ends here as well.
  if (!record.is_object()) return std::nullopt;
  const auto found = record.find("next_key");
  if (found == record.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Returns a view into `text`, so the text must outlive it. `trusted_key_of` relies on this to
// accept a key with, say, a newline at its end.
std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

/// A folder under `root` that exists for this call only.
std::expected<fs::path, std::error_code> fresh_folder(const fs::path& root) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path path = root / fmt::format(".{}.{:08x}", kStagedDir, random());
    // mkdir fails if the name exists, so success proves that this call made the folder. Only a
    // name clash is worth another random name; an error such as EACCES is returned at once.
    if (::mkdir(path.c_str(), 0777) == 0) return path;
    if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

/// Removes a folder when dropped unless it was kept.
struct FolderGuard {
  fs::path path;
  bool keep = false;
  ~FolderGuard() {
    if (keep) return;
    // The overload taking an error code reports a failed removal instead of throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Runs on the detached thread. Every way out of this function sets a closing status: `Failed`,
// `UpToDate` or `Available`.
void run_check(const Config& config, const std::optional<fs::path>& root,
               orrvik_core::Poisonable<Status>& shared) {
  const auto fail = [&](const UpdateError& error) { set(shared, status::Failed{error.message()}); };
  auto fetched = fetch_manifest(config);
  if (!fetched) return fail(fetched.error());
  const auto manifest = verify(config, root, fetched->first, fetched->second);
  if (!manifest) return fail(manifest.error());
  // Tested before looking for a build, so a client that is up to date says so even when the
  // manifest lists nothing for its machine.
  if (!manifest->newer_than(config.version)) return set(shared, status::UpToDate{});
  const Artifact* artifact = build_for(config, *manifest);
  if (!artifact) {
    return set(shared, status::Failed{fmt::format("version {} has no build for this machine",
                                                  manifest->version)});
  }
  set(shared, status::Available{manifest->version, artifact->size});
}

// Takes version, size and addresses from a freshly verified manifest, not from the one `run_check`
// saw, which may have been replaced in the meantime.
void run_download(const Config& config, const fs::path& root,
                  orrvik_core::Poisonable<Status>& shared) {
  const auto fail = [&](const UpdateError& error) { set(shared, status::Failed{error.message()}); };
  auto fetched = fetch_manifest(config);
  if (!fetched) return fail(fetched.error());
  const auto manifest = verify(config, root, fetched->first, fetched->second);
  if (!manifest) return fail(manifest.error());
  const Artifact* artifact = build_for(config, *manifest);
  if (!artifact) return fail(refused("no build for this machine"));
  const std::uint64_t size = artifact->size;
  set(shared, status::Downloading{0, size});

  const Progress progress = [&](std::uint64_t received) {
    set(shared, status::Downloading{received, size});
  };
  // Bounds the memory taken before the first byte arrives; a larger archive grows step by step
  // through `Body::append`.
  const auto reserve = static_cast<std::size_t>(std::min<std::uint64_t>(size, kReserveBytes));
  std::optional<Body> body;
  std::optional<UpdateError> last;
  // Addresses are tried in the manifest's order until one transfer completes. Each attempt starts
  // with a new body and a full time budget, so the progress shown can fall back to a smaller
  // number.
  for (const auto& url : artifact->urls) {
    auto got = fetch(config, url, size, Budget::archive(size), reserve, progress);
    if (got) {
      body = std::move(*got);
      break;
    }
    last = std::move(got.error());
  }
  // `last` is empty only when the artifact lists no address; otherwise the error of the final
  // attempt is shown.
  if (!body) return fail(last ? *last : refused("no build for this machine"));
  // Passes the very bytes fetched above, because `stage` checks the signature again and stores
  // them beside the archive.
  const auto staged = stage(config, root, fetched->first, fetched->second, *body);
  if (!staged) return fail(staged.error());
  set(shared, status::Staged{manifest->version});
}

}  // namespace

// ---- Body ----

Body::Body(Body&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Body& Body::operator=(Body&& other) noexcept {
  // Without this test, assigning a body to itself would free its own buffer.
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Body::~Body() {
  // A moved-from body holds null, which `free` ignores, so each buffer is freed once.
  std::free(data_);
}

// Only grows the capacity; `size_` and the bytes already held stay as they are.
bool Body::reserve(std::size_t bytes) {
  if (bytes <= capacity_) return true;
  // realloc of a large block remaps its pages instead of copying them.
  void* grown = std::realloc(data_, bytes);
  // A failed realloc leaves the old block valid and still owned by `data_`, so the body can be
  // used or freed as before.
  if (!grown) return false;
  data_ = static_cast<std::uint8_t*>(grown);
  capacity_ = bytes;
  return true;
}

// On failure the body is unchanged. `cap` bounds only the spare room: the bytes passed in are
// stored even beyond it, so a caller with a hard limit must trim them first, as `on_body` does.
bool Body::append(std::span<const std::uint8_t> bytes, std::size_t cap) {
  // Returning early keeps null pointers away from memcpy, which does not allow them even for zero
  // bytes.
  if (bytes.empty()) return true;
  const std::size_t needed = size_ + bytes.size();
  if (needed > capacity_) {
    // Doubling keeps the number of reallocations low and stops at SIZE_MAX instead of overflowing.
    // With 8 bytes held in a capacity of 8, one more byte and a cap of 11: needed is 9, doubled is
    // 16, and 11 bytes are reserved.
    const std::size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : 2 * capacity_;
    if (!reserve(std::max(needed, std::min(doubled, cap)))) return false;
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ = needed;
  return true;
}

// ---- Budget ----

std::optional<std::chrono::milliseconds> Budget::whole(const Limits& limits) const {
  // Only a manifest has a limit on the whole request; an archive's time depends on its size and is
  // bounded by `phase` and `body`.
  if (kind == Kind::Manifest) return limits.manifest_whole;
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> Budget::phase(const Limits& limits) const {
  if (kind == Kind::Archive) return limits.phase;
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> Budget::body(const Limits& limits) const {
  if (kind != Kind::Archive) return std::nullopt;
  // A configured rate of 0 counts as 1, which avoids a division by zero.
  const std::uint64_t rate = std::max<std::uint64_t>(limits.body_bytes_per_second, 1);
  // Rounds up to whole seconds: 2500 bytes at 1000 bytes per second give 2 + 1 = 3 seconds. The
  // floor below then applies if it is longer, so a small archive is not held to a tiny limit.
  const std::uint64_t seconds = size / rate + (size % rate != 0 ? 1 : 0);
  return std::max(limits.body_floor, std::chrono::milliseconds(seconds * 1000));
}

// ---- status ----

void set(orrvik_core::Poisonable<Status>& shared, Status status) {
  auto held = shared.lock();
  if (!held) return;  // a holder failed half-way: the status it left stays
  **held = std::move(status);
}

Status read(orrvik_core::Poisonable<Status>& shared) {
  auto held = shared.lock();
  // After a holder failed, the status reads as `Idle`, so `download`, which needs `Available`,
  // does nothing.
  if (!held) return status::Idle{};
  return **held;
}

// ---- requests ----

std::expected<Body, UpdateError> fetch(const Config& config, std::string_view url,
                                       std::uint64_t limit, Budget budget, std::size_t reserve,
                                       const Progress& progress) {
  if (!url.starts_with("https://")) {
    return std::unexpected(refused(fmt::format("`{}` is not an https URL", url)));
  }
  // libcurl needs a null-terminated string, which a view does not promise.
  const std::string address(url);
  Agent curl = agent(config);
  if (!curl) {
    return std::unexpected(
        network(fmt::format("could not reach {}: the HTTP client could not be set up", url)));
  }
  // libcurl gets the address of this local through the callback options. That holds because
  // curl_easy_perform returns only when the transfer is over.
  Transfer t;
  t.curl = curl.get();
  t.limit = limit;
  t.url = url;
  t.progress = &progress;
  t.whole = budget.whole(config.limits);
  t.phase = budget.phase(config.limits);
  t.body_limit = budget.body(config.limits);
  // Done before the request, so a lack of memory shows before anything is downloaded.
  if (reserve > 0 && !t.body.reserve(reserve)) {
    return std::unexpected(network("the download stopped: out of memory"));
  }
  // Zeroed, so that a first byte still null after the transfer means libcurl wrote no text of its
  // own.
  char message[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // libcurl calls the progress function only with this option at 0; without it no time limit would
  // be enforced.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  t.start = t.phase_start = Clock::now();

  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return std::move(t.body);
  // Comes before the other texts, because a stop from `on_body` reaches us only as a general write
  // error.
  if (t.failure) return std::unexpected(std::move(*t.failure));
  const std::string why = !t.timed_out.empty() ? t.timed_out
                          : message[0] != '\0' ? std::string(message)
                                               : std::string(curl_easy_strerror(rc));
  // The head of a 404 can already have set `in_body`, so refusals by status are excluded here and
  // read as "could not reach".
  if (t.in_body && rc != CURLE_HTTP_RETURNED_ERROR) {
    return std::unexpected(network(fmt::format("the download stopped: {}", why)));
  }
  return std::unexpected(network(fmt::format("could not reach {}: {}", url, why)));
}

// The signature is asked for only after the manifest has arrived, and either failure discards
// both. Each request has its own budget, so together they can take up to twice `manifest_whole`.
std::expected<std::pair<Body, Body>, UpdateError> fetch_manifest(const Config& config) {
  auto manifest = fetch(config, config.manifest_url, orrvik_core::release::kMaxManifestBytes,
                        Budget::manifest());
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto signature = fetch(config, config.manifest_url + std::string(kSignatureSuffix),
                         orrvik_core::release::kSignatureBytes, Budget::manifest());
  if (!signature) return std::unexpected(std::move(signature.error()));
  return std::pair(std::move(*manifest), std::move(*signature));
}

std::optional<std::array<std::uint8_t, orrvik_core::release::kKeyBytes>> trusted_key_of(
    const Config& config) {
  using namespace orrvik_core::release;
  // None when the text is not the hex of exactly `kKeyBytes` bytes or the bytes are no curve
  // point. `verify` and `check` both turn that into `Disabled`.
  const auto trusted = hex_to_array<kKeyBytes>(trimmed(config.trusted_key));
  if (!trusted || !is_curve_point(*trusted)) return std::nullopt;
  return trusted;
}

std::expected<Manifest, UpdateError> verify(const Config& config,
                                            const std::optional<fs::path>& root,
                                            std::span<const std::uint8_t> manifest,
                                            std::span<const std::uint8_t> signature) {
  using namespace orrvik_core::release;
  const auto trusted = trusted_key_of(config);
  if (!trusted) return std::unexpected(update_error::Disabled{});
  // Kept in a local because the view handed to `Manifest::verify` points into it.
  const auto next_key = recorded_next_key(root);
  const std::string_view text(reinterpret_cast<const char*>(manifest.data()), manifest.size());
  auto verified =
      Manifest::verify(text, signature, *trusted,
                       next_key ? std::optional<std::string_view>(*next_key) : std::nullopt);
  if (!verified) return std::unexpected(refused(verified.error().message()));
  return std::move(*verified);
}

std::expected<void, UpdateError> stage(const Config& config, const fs::path& root,
                                       std::span<const std::uint8_t> manifest,
                                       std::span<const std::uint8_t> signature,
                                       std::span<const std::uint8_t> archive) {
  // Signature, target, size and hash are all checked before the disk is touched, so a refused
  // update leaves an earlier staged one in place.
  const Manifest verified = ORRVIK_TRY(verify(config, root, manifest, signature));
  const Artifact* artifact = build_for(config, verified);
  if (!artifact) return std::unexpected(refused("no build for this machine"));
  // The cheap size test comes first and spares hashing an archive of the wrong length. Hex digits
  // match in either case.
  if (archive.size() != artifact->size ||
      !orrvik_core::release::equal_ignoring_case(orrvik_core::release::blake3_hex(archive),
                                                 artifact->hash)) {
    return std::unexpected(refused("the download is not the file the signed manifest describes"));
  }

  const fs::path staged = root / kStagedDir;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(write_error(staged, ec));
  // Created inside `root`, beside the final folder, because rename cannot move a folder to another
  // file system.
  const auto fresh = fresh_folder(root);
  if (!fresh) return std::unexpected(write_error(staged, fresh.error()));
  // From here on, every early return removes the temporary folder with whatever was written into
  // it.
  FolderGuard guard{*fresh};
  const std::pair<std::string_view, std::span<const std::uint8_t>> files[] = {
      {kStagedArchive, archive}, {kStagedSignature, signature}, {kStagedManifest, manifest}};
  for (const auto& [name, bytes] : files) {
    const auto written = orrvik_core::fileio::replace_file(*fresh / name, bytes);
    // The error names the file under its final folder, not under the random temporary name.
    if (!written) return std::unexpected(write_error(staged / name, written.error().code));
  }
  // Needed because rename does not replace a folder that still has files in it.
  fs::remove_all(staged, ec);  // a missing or stubborn old folder shows at the rename
  if (::rename(fresh->c_str(), staged.c_str()) != 0) {
    return std::unexpected(write_error(staged, std::error_code(errno, std::generic_category())));
  }
  // Set only after the rename has succeeded; until then the folder must go if anything fails.
  guard.keep = true;
  return {};
}

// ---- Updates ----

Updates::Updates(std::optional<fs::path> root, Config config)
    : shared_(std::make_shared<Shared>()) {
  // Filled in before any thread starts. The threads read `root` and `config` without a lock, so
  // neither may change afterwards.
  shared_->root = std::move(root);
  shared_->config = std::move(config);
}

Status Updates::status() const {
  return read(shared_->status);
}

void run_detached(std::function<void()> body) {
  // Nobody joins the thread, so `body` must own all it uses; the callers capture the shared state
  // and not `this`, which may be gone first.
  std::thread([body = std::move(body)] { (void)orrvik_core::panic::guard(body); }).detach();
}

void Updates::check() {
  // Without an installation root there is nothing to update, and the status stays as it was.
  if (!shared_->root) return;
  // The exchange lets exactly one caller through. The flag is not cleared here, so a later call
  // does nothing, even after a failed check.
  if (check_started_.exchange(true)) return;
  // Without a key nothing could be trusted: no address is asked at all.
  if (!trusted_key_of(shared_->config)) {
    set(shared_->status, status::Failed{update_error::Disabled{}.message()});
    return;
  }
  set(shared_->status, status::Checking{});
  run_detached([shared = shared_] { run_check(shared->config, shared->root, shared->status); });
}

void Updates::download() {
  if (!shared_->root) return;
  // `Available` is set by a check that found a newer version with a build for this machine, so
  // calls before that are ignored.
  if (!std::holds_alternative<status::Available>(status())) return;
  // Two downloads would stage into one folder: one runs at a time.
  if (shared_->downloading.exchange(true)) return;
  run_detached([shared = shared_] {
    // Cleared however the thread ends, so that a download that panicked can be asked again.
    struct Clear {
      // The reference stays valid because this local is destroyed before the lambda's captured
      // `shared`.
      std::atomic<bool>& flag;
      ~Clear() { flag.store(false); }
    } clear{shared->downloading};
    // `root` can be dereferenced here, since `download` returned early when it was empty.
    run_download(shared->config, *shared->root, shared->status);
  });
}

}  // namespace client::update
