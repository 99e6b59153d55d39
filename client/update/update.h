// Updates of an installed client: a background check of the signed manifest against the
// key built into this client, and on the player's request a background download of this
// machine's archive, checked against the manifest and staged in the installation's
// "staged" folder for the launcher. The front menu owns one `Updates` and reads its status.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/base/poisonable.h"
#include "core/release/manifest.h"

namespace client::update {

/// The manifest's path on the update server; the signature's address adds ".sig".
inline constexpr std::string_view kManifestPath = "/test/manifest.json";
inline constexpr std::string_view kSignatureSuffix = ".sig";
/// The staged update's folder under the installation root and its files.
inline constexpr std::string_view kStagedDir = "staged";
inline constexpr std::string_view kStagedArchive = "update.archive";
inline constexpr std::string_view kStagedSignature = "update.sig";
inline constexpr std::string_view kStagedManifest = "update.json";
/// The installation's record beside `current`.
inline constexpr std::string_view kInstallFile = "install.json";
/// The most bytes one piece of a body holds; progress is published after each.
inline constexpr std::size_t kPieceBytes = 65536;
/// The most an archive's buffer reserves before its bytes arrive.
inline constexpr std::size_t kReserveBytes = 8 << 20;

/// The time limits of requests. The defaults are the client's; tests shorten them.
struct Limits {
  std::chrono::milliseconds manifest_whole{15000};  // a manifest or signature request, whole
  std::chrono::milliseconds phase{15000};        // an archive request: each phase before the body
  std::chrono::milliseconds body_floor{300000};  // an archive's body: at least this long
  std::uint64_t body_bytes_per_second = 131072;  // ... or as long as this rate would need
};

/// What a client build checks against. Only `build_config` is used outside tests: the
/// trusted key is a setting of the build, never of the player.
struct Config {
  std::string version;       // the installed version; also in the user agent
  std::string target;        // the target whose archive this machine takes
  std::string manifest_url;  // the manifest's https address
  std::string trusted_key;   // 64 hex digits (white space around ignored); blank: no updates
  std::string ca_file;       // certificates to trust instead of the system's; empty: the system's
  Limits limits;
};

/// This build's settings: version, target, the update server's manifest address and the
/// trusted key, all fixed when the client is built.
Config build_config();

namespace update_error {
/// The build has no valid trusted key.
struct Disabled {
  std::string message() const { return "this build does not check for updates"; }
};
/// A request or a body read failed: "could not reach {}: {}" or "the download stopped: {}".
struct Network {
  std::string text;
  std::string message() const { return text; }
};
/// The server's answer was refused: a manifest's refusal, an over-long body, an address
/// without https, no build for this machine, or an archive unlike its description.
struct Refused {
  std::string text;
  std::string message() const { return text; }
};
/// The staged folder or one of its files could not be written.
struct Write {
  std::string path;       // shown with invalid UTF-8 replaced
  std::error_code error;  // the operating system's error
  std::string message() const;
};
}  // namespace update_error

struct UpdateError : orrvik_core::ErrorOf<update_error::Disabled, update_error::Network,
                                          update_error::Refused, update_error::Write> {
  using ErrorOf::ErrorOf;
};

namespace status {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Checking {
  bool operator==(const Checking&) const = default;
};
struct UpToDate {
  bool operator==(const UpToDate&) const = default;
};
struct Available {
  std::string version;
  std::uint64_t size = 0;
  bool operator==(const Available&) const = default;
};
struct Downloading {
  std::uint64_t received = 0;  // bytes of the current attempt
  std::uint64_t total = 0;     // the archive's size
  bool operator==(const Downloading&) const = default;
};
struct Staged {
  std::string version;
  bool operator==(const Staged&) const = default;
};
struct Failed {
  std::string message;  // shown to the player
  bool operator==(const Failed&) const = default;
};
}  // namespace status

/// Where the check and the download stand.
using Status = std::variant<status::Idle, status::Checking, status::UpToDate, status::Available,
                            status::Downloading, status::Staged, status::Failed>;

/// The time budget of one request.
struct Budget {
  enum class Kind : std::uint8_t { Manifest, Archive } kind = Kind::Manifest;
  std::uint64_t size = 0;  // the archive's size, for `Archive`

  static Budget manifest() { return {}; }
  static Budget archive(std::uint64_t size) { return {Kind::Archive, size}; }

  /// The limit on the whole request (manifests only).
  std::optional<std::chrono::milliseconds> whole(const Limits& limits) const;
  /// The limit on each phase up to the response head (archives only).
  std::optional<std::chrono::milliseconds> phase(const Limits& limits) const;
  /// The limit on the body: max(floor, ceil(size / rate) seconds) (archives only).
  std::optional<std::chrono::milliseconds> body(const Limits& limits) const;
};

/// Replaces the status under its lock; a poisoned status keeps its old value.
void set(orrvik_core::Poisonable<Status>& shared, Status status);
/// A copy of the status; `Idle` when it is poisoned.
Status read(orrvik_core::Poisonable<Status>& shared);

/// A body as it arrives: grown in place (large blocks are remapped, not copied), so a big
/// archive is held once. Move-only.
class Body {
 public:
  Body() = default;
  Body(Body&& other) noexcept;
  Body& operator=(Body&& other) noexcept;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body();

  /// Sets aside room for `bytes` in all. False when no memory is left.
  [[nodiscard]] bool reserve(std::size_t bytes);
  /// Appends `bytes`, growing geometrically up to `cap` bytes of room (never below what is
  /// needed). False when no memory is left; nothing is appended then.
  [[nodiscard]] bool append(std::span<const std::uint8_t> bytes, std::size_t cap);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const {
    return span();
  }  // NOLINT(google-explicit-constructor)

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// Called after each piece of a body with the bytes received so far.
using Progress = std::function<void(std::uint64_t received)>;

/// GET of an https `url` under `budget`, keeping at most `limit` bytes of body, in pieces
/// of at most `kPieceBytes`. `reserve` bytes are set aside up front. Redirects are followed
/// to https addresses only. Errors: Refused "`{}` is not an https URL"; Network "could not
/// reach {}: {}" (also an answer of 400 to 599, a redirect elsewhere than https, a time
/// limit before the body); Refused "{} sent more than the {} bytes it was supposed to";
/// Network "the download stopped: {}" (a read error or time limit in the body).
[[nodiscard]] std::expected<Body, UpdateError> fetch(const Config& config, std::string_view url,
                                                     std::uint64_t limit, Budget budget,
                                                     std::size_t reserve = 0,
                                                     const Progress& progress = {});

/// The manifest and its signature from the configured address. Errors: those of `fetch`.
[[nodiscard]] std::expected<std::pair<Body, Body>, UpdateError> fetch_manifest(
    const Config& config);

/// The build's trusted key, when its text (white space around ignored) is 64 hex digits of
/// a valid Ed25519 public key; none means this build does not check for updates.
std::optional<std::array<std::uint8_t, orrvik_core::release::kKeyBytes>> trusted_key_of(
    const Config& config);

/// The manifest, when it is signed by the trusted key or by the successor whose hash the
/// installation at `root` recorded in "install.json". Errors: Disabled (no valid trusted
/// key); Refused with the manifest's refusal.
[[nodiscard]] std::expected<orrvik_core::release::Manifest, UpdateError> verify(
    const Config& config, const std::optional<std::filesystem::path>& root,
    std::span<const std::uint8_t> manifest, std::span<const std::uint8_t> signature);

/// Checks `archive` against the verified manifest and publishes the three files as
/// root/"staged": written into a fresh folder beside it that then replaces the old one, so
/// the launcher never finds a part of an update; on failure the fresh folder is removed
/// and a former "staged" stays as it was.
/// Errors: those of `verify`; Refused "no build for this machine" or "the download is not
/// the file the signed manifest describes" (nothing written); Write naming the folder or
/// the file that could not be written.
[[nodiscard]] std::expected<void, UpdateError> stage(const Config& config,
                                                     const std::filesystem::path& root,
                                                     std::span<const std::uint8_t> manifest,
                                                     std::span<const std::uint8_t> signature,
                                                     std::span<const std::uint8_t> archive);

/// Starts a plain detached thread running `body`, as the check and the download run: an
/// exception escaping `body` is reported as a panic and ends the thread (the status stays
/// what the body last set). Throws `std::system_error` when no thread can be started.
void run_detached(std::function<void()> body);

/// The update service, one for the program's life: every front menu reads and asks the
/// same one, so a check runs once and a download's progress and outcome outlive a world.
class Updates {
 public:
  /// `root`: the installation root (none for a client that is not installed).
  Updates(std::optional<std::filesystem::path> root, Config config);
  /// With the running client's installation root and this build's settings.
  static Updates for_this_client();
  /// The same, shared.
  static std::shared_ptr<Updates> shared_for_this_client();

  /// Starts the check thread, at most once, and only for an installed client. A build
  /// without a valid trusted key fails at once with "this build does not check for
  /// updates", asking nothing of the network.
  void check();
  /// A copy of the current status.
  Status status() const;
  /// Starts the download thread when the status is `Available` and no download runs.
  void download();

 private:
  struct Shared {
    std::optional<std::filesystem::path> root;
    Config config;
    orrvik_core::Poisonable<Status> status;
    std::atomic<bool> downloading{false};  // set while a download thread runs
  };
  std::shared_ptr<Shared> shared_;
  std::atomic<bool> check_started_{false};
};

}  // namespace client::update
