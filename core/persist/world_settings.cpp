// World-wide settings kept as single `meta` values: the world options and the domain
// instances and positions as lines of TAB-separated fields, the domain skies as one
// compact-encoded list; and the peek at a world's options before the mods load.
#include <charconv>

#include "core/base/log.h"
#include "core/persist/schema.h"
#include "core/persist/world_db.h"
#include "core/base/codec.h"

namespace orrvik_core::persist {

namespace {

constexpr char kTab = '\t';
constexpr char kLineFeed = '\n';
constexpr char kCarriageReturn = '\r';

/// The lines of a stored text value: none when it is not UTF-8. A CR before a LF is
/// part of the line end; a final LF starts no further line.
std::optional<std::vector<std::string_view>> split_lines(std::span<const std::uint8_t> bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(kLineFeed, start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (next != end && !line.empty() && line.back() == kCarriageReturn) line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

/// Lines of "key TAB value" (split at the first TAB). Lines without a TAB or with an
/// empty key are skipped; so is an empty value unless `keep_empty_value`.
TextPairs parse_pairs(const std::optional<std::vector<std::uint8_t>>& value,
                      bool keep_empty_value) {
  TextPairs pairs;
  if (!value) return pairs;
  const auto lines = split_lines(*value);
  if (!lines) return pairs;
  for (const std::string_view line : *lines) {
    const std::size_t tab = line.find(kTab);
    if (tab == std::string_view::npos || tab == 0) continue;
    const std::string_view rest = line.substr(tab + 1);
    if (rest.empty() && !keep_empty_value) continue;
    pairs.emplace_back(std::string(line.substr(0, tab)), std::string(rest));
  }
  return pairs;
}

/// An optional sign then at least one ASCII digit and nothing else, within i64.
std::optional<std::int64_t> parse_i64(std::string_view field) {
  std::string_view digits = field;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading '-' but not '+'.
  const std::string_view parsed = field.front() == '+' ? digits : field;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
  if (ec != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
  return value;
}

std::vector<DomainPosition> parse_positions(const std::optional<std::vector<std::uint8_t>>& value) {
  std::vector<DomainPosition> positions;
  if (!value) return positions;
  const auto lines = split_lines(*value);
  if (!lines) return positions;
  for (const std::string_view line : *lines) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
      const std::size_t tab = line.find(kTab, start);
      fields.push_back(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (fields.size() < 4 || fields[0].empty()) continue;
    std::array<std::int64_t, 3> xyz{};
    bool ok = true;
    for (std::size_t i = 0; i < 3 && ok; ++i) {
      const auto n = parse_i64(fields[i + 1]);
      ok = n.has_value();
      if (ok) xyz[i] = *n;
    }
    if (ok) positions.emplace_back(std::string(fields[0]), xyz);
  }
  return positions;
}

bool holds_any(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

/// Whether an entry reads back as itself: its leading field may hold no TAB, CR or LF,
/// its trailing field no CR or LF. Logs and returns false otherwise, so one entry can
/// never corrupt the list or forge entries of its own.
bool storable_line(std::string_view meta_key, std::string_view head, std::string_view tail) {
  if (!holds_any(head, "\t\r\n") && !holds_any(tail, "\r\n")) return true;
  log::warn("skipping an entry that cannot be stored as one line",
            {{"meta_key", meta_key}, {"entry", head}});
  return false;
}

std::vector<std::uint8_t> join_lines(const std::vector<std::string>& lines) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back(static_cast<std::uint8_t>(kLineFeed));
    out.insert(out.end(), lines[i].begin(), lines[i].end());
  }
  return out;
}

std::vector<std::uint8_t> format_pairs(std::string_view meta_key, const TextPairs& pairs) {
  std::vector<std::string> lines;
  for (const auto& [key, value] : pairs) {
    if (!storable_line(meta_key, key, value)) continue;
    lines.push_back(key + kTab + value);
  }
  return join_lines(lines);
}

std::vector<std::uint8_t> format_positions(const std::vector<DomainPosition>& positions) {
  std::vector<std::string> lines;
  for (const auto& [id, xyz] : positions) {
    if (!storable_line(meta_key::kDomainPositions, id, {})) continue;
    std::string line = id;
    for (const std::int64_t v : xyz) {
      line += kTab;
      line += std::to_string(v);
    }
    lines.push_back(std::move(line));
  }
  return join_lines(lines);
}

/// The compact form of "domain_skies": a counted list of (domain id, sky).
using StoredSkies = std::vector<std::tuple<std::string, domain::DomainSky>>;

std::vector<std::uint8_t> encode_skies(const std::vector<DomainSkyEntry>& skies) {
  StoredSkies stored;
  stored.reserve(skies.size());
  for (const auto& [id, sky] : skies) stored.emplace_back(id, sky);
  return proto::encode_to_vec(stored);
}

}  // namespace

DomainSettings DomainSettings::of(const domain::Registry& registry) {
  DomainSettings settings;
  for (const auto& entry : registry.instances()) {
    settings.instances.emplace_back(std::string(entry.id), std::string(entry.template_id));
  }
  for (const auto& placement : registry.instance_positions()) {
    const auto& p = placement.position;
    settings.positions.emplace_back(std::string(placement.id),
                                    std::array<std::int64_t, 3>{p.x, p.y, p.z});
  }
  for (const auto& sky : registry.sky_overrides()) {
    settings.skies.emplace_back(std::string(sky.id), sky.sky.get());
  }
  return settings;
}

WorldResult<TextPairs> WorldDb::world_options() {
  return parse_pairs(ORRVIK_TRY(meta(meta_key::kWorldOptions)), /*keep_empty_value=*/true);
}

WorldResult<void> WorldDb::set_world_options(const TextPairs& options) {
  return set_meta(meta_key::kWorldOptions, format_pairs(meta_key::kWorldOptions, options));
}

WorldResult<TextPairs> WorldDb::domain_instances() {
  return parse_pairs(ORRVIK_TRY(meta(meta_key::kDomainInstances)), /*keep_empty_value=*/false);
}

WorldResult<void> WorldDb::set_domain_instances(const TextPairs& instances) {
  return set_meta(meta_key::kDomainInstances, format_pairs(meta_key::kDomainInstances, instances));
}

WorldResult<std::vector<DomainPosition>> WorldDb::domain_positions() {
  return parse_positions(ORRVIK_TRY(meta(meta_key::kDomainPositions)));
}

WorldResult<void> WorldDb::set_domain_positions(const std::vector<DomainPosition>& positions) {
  return set_meta(meta_key::kDomainPositions, format_positions(positions));
}

WorldResult<std::vector<DomainSkyEntry>> WorldDb::domain_skies() {
  const auto value = ORRVIK_TRY(meta(meta_key::kDomainSkies));
  std::vector<DomainSkyEntry> skies;
  if (!value) return skies;
  // Bytes after the list are ignored; any failure abandons the whole list.
  auto stored = proto::decode_prefix<StoredSkies>(*value);
  if (!stored) return skies;
  skies.reserve(stored->size());
  for (auto& [id, sky] : *stored) skies.emplace_back(std::move(id), std::move(sky));
  return skies;
}

WorldResult<void> WorldDb::set_domain_skies(const std::vector<DomainSkyEntry>& skies) {
  return set_meta(meta_key::kDomainSkies, encode_skies(skies));
}

WorldResult<void> WorldDb::set_domain_settings(const DomainSettings& settings) {
  auto tx = ORRVIK_TRY(sqlite::Transaction::begin(conn_));
  ORRVIK_TRY(set_domain_instances(settings.instances));
  ORRVIK_TRY(set_domain_positions(settings.positions));
  ORRVIK_TRY(set_domain_skies(settings.skies));
  ORRVIK_TRY(tx.commit());
  return {};
}

WorldResult<bool> WorldDb::flush_domain_settings(std::atomic<bool>& changed,
                                                 const std::function<DomainSettings()>& list) {
  if (!changed.exchange(false)) return false;
  auto written = set_domain_settings(list());
  if (!written) {
    // Marked again, so that a later tick retries instead of losing the change.
    changed.store(true);
    return std::unexpected(std::move(written).error());
  }
  return true;
}

WorldResult<TextPairs> WorldDb::peek_world_options(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return TextPairs{};
  // Without the create flag: a file removed since the check above is not made anew.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return TextPairs{};
  auto conn = ORRVIK_TRY(
      sqlite::Connection::open(absolute, schema::kOpenFlags & ~sqlite::open_flags::kCreate));
  auto select = conn.prepare("SELECT value FROM meta WHERE key = ?1");
  if (!select) {
    if (select.error().message().find("no such table") != std::string::npos) return TextPairs{};
    return std::unexpected(WorldError(std::move(select).error()));
  }
  ORRVIK_TRY(select->bind_text(1, meta_key::kWorldOptions));
  if (!ORRVIK_TRY(select->step())) return TextPairs{};
  auto stored = ORRVIK_TRY(select->column_blob(0));
  if (!is_valid_utf8(stored)) {
    // Read as no options, which starts the mods with their defaults: say so.
    log::warn("the stored world options are not UTF-8 text; the mods start with their defaults",
              {{"path", path.string()}});
  }
  return parse_pairs(std::move(stored), /*keep_empty_value=*/true);
}

}  // namespace orrvik_core::persist
