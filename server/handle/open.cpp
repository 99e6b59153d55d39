// Steps 1 to 5 of start: world options, mods, materials and the world database.
#include "server/handle/open.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/persist/schema.h"

namespace orrvik_server::handle {

namespace log = orrvik_core::log;
namespace persist = orrvik_core::persist;
namespace sqlite = orrvik_core::sqlite;
using orrvik_core::script::LuaVm;

namespace {

// SQLite's primary result codes for a held lock and a file that cannot be opened.
constexpr int kOpenBusyCode = 5;
// Also used for a world directory that cannot be created and for lock failures other than a lock
// already held.
constexpr int kCantOpenCode = 14;

constexpr std::string_view kNoModsWarning =
    "no mods loaded \u2014 this world will have no terrain, no tools, and anything already "
    "saved in it will draw as the missing-texture chequer. Check that the mod directory is "
    "beside the working directory and that the mods are not all disabled.";

// Without a mods directory at all.
constexpr std::string_view kNoModsAtAllWarning =
    "no mods loaded: the world will have no blocks or terrain";

// Registers one name; a refusal is logged and answers none.
std::optional<orrvik_core::MaterialId> register_or_log(orrvik_core::material::Registry& materials,
                                                       const std::string& name) {
  // Refusal is not fatal here: `load_mods` skips the block and `register_extra_materials` ignores
  // the result, both relying on the log line written below.
  auto id = materials.register_name(name);
  if (id) return *id;
  log::error(kStartTarget,
             fmt::format("could not register material `{}`: {}", name, id.error().message()));
  return std::nullopt;
}

}  // namespace

// The lock belongs to the open descriptor, not to the file's existence: a lock file left behind by
// an earlier run does not block a start, and closing the descriptor releases the lock.
sqlite::Result<WorldLock> WorldLock::take(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kWorldLockName;
  // O_CLOEXEC keeps the descriptor out of programs started later, which would otherwise hold the
  // lock after this process closed it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::unexpected(
        sqlite::SqlError(kCantOpenCode, fmt::format("could not open the world lock `{}`: {}",
                                                    path.string(), std::strerror(errno))));
  }
  // LOCK_NB makes a held lock fail at once instead of waiting for the other server to end.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because `close` may overwrite errno.
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) {
      return std::unexpected(sqlite::SqlError(
          kOpenBusyCode,
          fmt::format("another server has this world open (`{}` is locked)", path.string())));
    }
    return std::unexpected(sqlite::SqlError(
        kCantOpenCode,
        fmt::format("could not lock the world `{}`: {}", path.string(), std::strerror(code))));
  }
  return WorldLock(fd);
}

// The source is left with -1, so its destructor closes nothing and the lock has one owner.
WorldLock::WorldLock(WorldLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WorldLock& WorldLock::operator=(WorldLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

WorldLock::~WorldLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path world_db_path(const Settings& settings) {
  return settings.world_path / persist::kWorldFileName;
}

// An existing world's stored options win over the settings; those apply only while there is no
// database file. This runs ahead of `open_world_db` because the mods load with these options, and
// the database in turn needs the materials the mods register.
std::expected<WorldOptions, StartError> read_world_options(const Settings& settings) {
  const std::filesystem::path path = world_db_path(settings);
  std::error_code ec;
  // With `ec` a failed check gives false instead of throwing, so it is treated as a world that
  // does not exist yet.
  if (!std::filesystem::is_regular_file(path, ec)) return settings.world_options;
  auto stored = persist::WorldDb::peek_world_options(path);
  if (!stored) return std::unexpected(StartError::world(path, std::move(stored).error()));
  return std::move(*stored);
}

std::expected<LoadedMods, StartError> load_mods(const Settings& settings,
                                                const WorldOptions& options,
                                                orrvik_core::material::Registry& materials) {
  LoadedMods loaded;
  if (!settings.mods_path) {
    log::warn(kStartTarget, kNoModsAtAllWarning);
    return loaded;
  }

  auto built = Host::load_selected_with_options(*settings.mods_path, LuaVm::kServerMemoryLimit,
                                                LuaVm::kServerInstructionBudget,
                                                settings.enabled_mods, options,
                                                settings.stop_scripts);
  // Only a failure of the whole load ends the start; single mods that failed are listed in
  // `host->failed` and logged below.
  if (!built) return std::unexpected(StartError::mods(std::move(built).error()));
  auto host = std::make_unique<Host>(std::move(*built));
  // A failed freeze is wrapped as a script error so that it reaches the caller as the same kind of
  // `StartError` as a failed load.
  if (auto frozen = host->vm->freeze(); !frozen) {
    namespace host_error = orrvik_core::script::host::host_error;
    return std::unexpected(StartError::mods(
        orrvik_core::script::host::HostError(host_error::Script{std::move(frozen).error()})));
  }
  host->frozen = true;

  for (const std::string& id : host->unmatched) {
    log::warn(kStartTarget,
              fmt::format("`enabled_mods` names `{}`, but no mod with that id was found",
                          log::escape_control(id)),
              {{"path", settings.mods_path->string()}});
  }
  for (const auto& [mod_id, error] : host->failed) {
    log::error(kStartTarget, "mod failed to load and is disabled; the rest of the set continues",
               {{"mod_id", mod_id},
                {"error", error.message()},
                {"detail", orrvik_core::script::vm::logged_detail(error)}});
  }

  const auto blocks = host->vm->registered_blocks();
  for (const auto& [name, expected] : blocks) {
    const auto assigned = register_or_log(materials, name);
    if (!assigned) continue;
    // The script side already numbered its blocks while loading, so the registry must hand out the
    // same ids. If a block is expected as 5 and the registry answers 6, scripts and world would
    // mean different materials, and the start fails.
    if (*assigned != expected) {
      return std::unexpected(
          StartError(start_error::MaterialIdMismatch{name, expected, *assigned}));
    }
  }

  const auto hud_scripts = host->vm->registered_hud_scripts();
  for (const auto& mod : host->resolved.mods) {
    std::vector<std::string> extras;
    for (const auto& script : hud_scripts) {
      if (script.mod_id == mod.id) extras.push_back(script.file);
    }
    // The digest starts value-initialised and stays so when indexing fails; the mod is listed all
    // the same.
    orrvik_core::proto::ModEntry entry{mod.id, mod.version.to_string(), {}};
    auto digest = loaded.content.add_mod_with(mod.id, mod.dir, extras);
    if (digest) {
      entry.digest = *digest;
    } else {
      log::error(
          kStartTarget,
          "could not index mod content, assets will not be pushed: " + digest.error().message(),
          {{"mod_id", mod.id}});
    }
    loaded.mod_list.push_back(std::move(entry));
  }

  log::info(kStartTarget, "mods loaded and registries frozen",
            {{"mods", std::uint64_t{host->resolved.mods.size()}},
             {"disabled", std::uint64_t{host->failed.size()}},
             {"blocks", std::uint64_t{blocks.size()}},
             {"content_items", std::uint64_t{loaded.content.items.size()}},
             {"content_bytes", loaded.content.total_bytes()}});
  // Tested first, since with no mods at all the comparison below would also hold, as 0 equals 0.
  if (host->resolved.mods.empty()) {
    log::warn(kStartTarget, kNoModsWarning, {{"path", settings.mods_path->string()}});
  } else if (host->failed.size() == host->resolved.mods.size()) {
    // Every mod found was disabled: as good as none.
    log::warn(kStartTarget, kNoModsAtAllWarning);
  }
  loaded.host = std::move(host);
  return loaded;
}

void register_extra_materials(orrvik_core::material::Registry& materials,
                              std::span<const std::string> names) {
  for (const std::string& name : names) (void)register_or_log(materials, name);
}

// The order matters: directory, then lock, then connection, so that the database is not opened
// while another server holds the world. A failure after the lock is taken releases it on return.
std::expected<OpenWorld, StartError> open_world_db(const Settings& settings,
                                                   orrvik_core::material::Registry& materials) {
  const std::filesystem::path path = world_db_path(settings);
  // Wraps a plain SQL error; `from_connection` already returns an error that `StartError::world`
  // accepts, so it bypasses this.
  auto fail = [&](sqlite::SqlError error) {
    return std::unexpected(StartError::world(path, persist::WorldError(std::move(error))));
  };
  // Opening the lock file creates the file but not its directories, so they must exist first.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return fail(
          sqlite::SqlError(kCantOpenCode, "could not create world directory: " + ec.message()));
  }
  // With an empty world path the database path is a bare file name without a parent, and the lock
  // then goes in the working directory.
  auto lock = WorldLock::take(path.parent_path().empty() ? "." : path.parent_path());
  if (!lock) return fail(std::move(lock).error());
  auto conn = persist::schema::open_connection(path);
  if (!conn) return fail(std::move(conn).error());
  auto db = persist::WorldDb::from_connection(std::move(*conn), path, materials);
  if (!db) return std::unexpected(StartError::world(path, std::move(db).error()));
  // The lock travels with the database, so the world stays locked for as long as the caller keeps
  // the result.
  return OpenWorld{std::move(*lock), std::move(*db)};
}

}  // namespace orrvik_server::handle
