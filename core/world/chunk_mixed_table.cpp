// The table of a chunk's mixed rows (the materials of a block's cells): its hash index,
// insertion and release, compaction, and the index built lazily for a chunk loaded from
// parts.
#include <algorithm>
#include <mutex>
#include <vector>

#include "core/base/fnv.h"
#include "core/world/chunk.h"

namespace orrvik_core {

namespace {

// Where a material's high byte is 0, xor with it changes nothing, so the material's two
// steps are one multiplication by the squared prime: half the serial chain.
constexpr std::uint64_t kFnvPrimeSquared = kFnvPrime * kFnvPrime;

/// Whether every material of `row` is below 256.
bool high_bytes_zero(const CellMaterials& row) {
  MaterialId all = 0;
  for (const MaterialId m : row) all |= m;
  return all <= 0xFFu;
}

/// Sets each entry's hash to the hash of the row its slot names. Four rows with one-byte
/// materials are hashed at once: four independent chains keep the multiplier busy.
void hash_entries(std::span<const CellMaterials> rows, std::span<MixedTable::IndexEntry> entries) {
  std::size_t k = 0;
  for (; k + 4 <= entries.size(); k += 4) {
    const CellMaterials& a = rows[entries[k].second];
    const CellMaterials& b = rows[entries[k + 1].second];
    const CellMaterials& c = rows[entries[k + 2].second];
    const CellMaterials& d = rows[entries[k + 3].second];
    if (!high_bytes_zero(a) || !high_bytes_zero(b) || !high_bytes_zero(c) || !high_bytes_zero(d)) {
      for (std::size_t j = k; j < k + 4; ++j) {
        entries[j].first = MixedTable::hash(rows[entries[j].second]);
      }
      continue;
    }
    std::uint64_t ha = kFnvBasis, hb = kFnvBasis, hc = kFnvBasis, hd = kFnvBasis;
    for (std::size_t i = 0; i < kCellsPerBlock; ++i) {
      ha = (ha ^ a[i]) * kFnvPrimeSquared;
      hb = (hb ^ b[i]) * kFnvPrimeSquared;
      hc = (hc ^ c[i]) * kFnvPrimeSquared;
      hd = (hd ^ d[i]) * kFnvPrimeSquared;
    }
    entries[k].first = ha;
    entries[k + 1].first = hb;
    entries[k + 2].first = hc;
    entries[k + 3].first = hd;
  }
  for (; k < entries.size(); ++k) entries[k].first = MixedTable::hash(rows[entries[k].second]);
}

}  // namespace

std::uint64_t MixedTable::hash(const CellMaterials& row) {
  std::uint64_t h = kFnvBasis;
  if (high_bytes_zero(row)) {
    for (const MaterialId m : row) h = (h ^ m) * kFnvPrimeSquared;
    return h;
  }
  for (const MaterialId m : row) {
    h = (h ^ (m & 0xFFu)) * kFnvPrime;
    h = (h ^ (m >> 8)) * kFnvPrime;
  }
  return h;
}

std::size_t MixedTable::seek(std::uint64_t h) const {
  std::size_t n = index.size();
  if (n == 0) return 0;
  const IndexEntry* base = index.data();
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half].first < h ? base + half : base;
    n -= half;
  }
  return static_cast<std::size_t>(base - index.data()) + (base->first < h ? 1 : 0);
}

std::optional<std::uint16_t> MixedTable::find(const CellMaterials& row) const {
  const std::size_t at = position_of(hash(row));
  if (at == index.size() || rows[index[at].second] != row) return std::nullopt;
  return index[at].second;
}

std::uint16_t MixedTable::insert(const CellMaterials& row) {
  const std::uint64_t h = hash(row);
  const std::size_t at = seek(h);
  const bool hit = at < index.size() && index[at].first == h;
  if (hit && rows[index[at].second] == row) return index[at].second;
  std::uint16_t slot;
  if (!free.empty()) {
    slot = free.back();
    free.pop_back();
    rows[slot] = row;
  } else {
    if (rows.size() >= kMaxMixedRows) {
      throw std::logic_error(
          "a chunk has 4096 blocks, so it cannot need more mixed slots than that");
    }
    slot = static_cast<std::uint16_t>(rows.size());
    rows.push_back(row);
  }
  if (hit) {
    index[at].second = slot;
  } else {
    index.insert(index.begin() + static_cast<std::ptrdiff_t>(at), IndexEntry{h, slot});
  }
  ++live;
  return slot;
}

void MixedTable::release(std::uint16_t slot) {
  if (const std::size_t at = position_of(hash(rows[slot]));
      at < index.size() && index[at].second == slot) {
    index.erase(index.begin() + static_cast<std::ptrdiff_t>(at));
  }
  free.push_back(slot);
  --live;
}

MixedTable MixedTable::gathered(std::span<const CellMaterials> source,
                                std::span<const std::uint16_t> picks,
                                std::vector<std::uint16_t>& slots) {
  const std::size_t n = picks.size();
  // The picks sorted by hash, each hash's picks in insertion order.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order(n);
  for (std::size_t j = 0; j < n; ++j) {
    order[j] = {hash(source[picks[j]]), static_cast<std::uint32_t>(j)};
  }
  std::sort(order.begin(), order.end());
  // Within one hash, an insertion reuses the row holding the index entry when it is equal,
  // and otherwise appends a row that takes the entry over. `owner[j]` is the pick whose
  // insertion appended the row pick j ends up in; `holders` is, per distinct hash in hash
  // order, the pick whose row ends up indexed.
  std::vector<std::uint32_t> owner(n);
  std::vector<std::uint32_t> holders;
  MixedTable table;
  for (std::size_t a = 0; a < n;) {
    std::uint32_t holder = order[a].second;
    owner[holder] = holder;
    std::size_t b = a + 1;
    for (; b < n && order[b].first == order[a].first; ++b) {
      const std::uint32_t j = order[b].second;
      owner[j] = source[picks[j]] == source[picks[holder]] ? holder : j;
      holder = owner[j];
    }
    table.index.push_back({order[a].first, 0});
    holders.push_back(holder);
    a = b;
  }
  // Appended rows take their slots in insertion order.
  slots.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    if (owner[j] != j) {
      slots[j] = slots[owner[j]];
      continue;
    }
    if (table.rows.size() >= kMaxMixedRows) {
      throw std::logic_error(
          "a chunk has 4096 blocks, so it cannot need more mixed slots than that");
    }
    slots[j] = static_cast<std::uint16_t>(table.rows.size());
    table.rows.push_back(source[picks[j]]);
  }
  for (std::size_t k = 0; k < holders.size(); ++k) table.index[k].second = slots[holders[k]];
  table.live = static_cast<std::uint32_t>(table.rows.size());
  return table;
}

namespace {

/// Builds the index of the live rows (those not on the free stack, whose entries are
/// distinct rows): hashes sorted once; on equal hashes the later slot wins.
void index_live_rows(MixedTable& table) {
  const std::size_t rows = table.rows.size();
  std::vector<bool> is_free;
  if (!table.free.empty()) {
    is_free.assign(rows, false);
    for (const std::uint16_t slot : table.free) is_free[slot] = true;
  }
  table.index.reserve(rows - table.free.size());
  for (std::size_t r = 0; r < rows; ++r) {
    if (is_free.empty() || !is_free[r]) table.index.push_back({0, static_cast<std::uint16_t>(r)});
  }
  hash_entries(table.rows, table.index);
  std::sort(table.index.begin(), table.index.end());
  std::size_t kept = 0;
  for (std::size_t k = 0; k < table.index.size(); ++k) {
    if (k + 1 < table.index.size() && table.index[k + 1].first == table.index[k].first) continue;
    table.index[kept++] = table.index[k];
  }
  table.index.resize(kept);
}

}  // namespace

void LazyMixedTable::build() const {
  // Only the first reader of a chunk rebuilt from parts comes here: one lock for all chunks.
  static std::mutex building;
  const std::lock_guard lock(building);
  if (ready_.load(std::memory_order_relaxed)) return;
  index_live_rows(table_);
  ready_.store(true, std::memory_order_release);
}

}  // namespace orrvik_core
