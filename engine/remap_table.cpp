// The remap table's merge and lookups, and the remapping disk's read path and replay.
#include "engine/remap_table.h"

#include "engine/engine_errors.h"
#include "engine/fs_processor.h"
#include "engine/number_array.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x3100000D;

}  // namespace

void RemapTable::AddPending(uint32_t home, uint32_t mapped, uint8_t flag) {
  const uint32_t sequence = mapped == kNone ? kNone : static_cast<uint32_t>(pending_.size());
  pending_.push_back({home, mapped, flag, sequence});
}

RemapTable::RemapTable(const RemapTable& other) { *this = other; }

RemapTable& RemapTable::operator=(const RemapTable& other) {
  if (this == &other) return *this;
  other.Settle();
  sorted_ = other.sorted_;
  recent_.clear();
  pending_ = other.pending_;
  return *this;
}

void RemapTable::Merge() {
  if (pending_.empty()) return;
  std::sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
    return a.home != b.home ? a.home < b.home : a.sequence < b.sequence;
  });
  // The last record of each home block's run wins (a removal sorts last), and
  // goes over the recent level's record of the same home block.
  scratch_.clear();
  scratch_.reserve(recent_.size() + pending_.size());
  size_t r = 0;
  for (size_t i = 0; i < pending_.size(); ++i) {
    const Pending& n = pending_[i];
    if (i + 1 < pending_.size() && pending_[i + 1].home == n.home) continue;
    if (n.home == kNone) continue;
    while (r < recent_.size() && recent_[r].home < n.home) scratch_.push_back(recent_[r++]);
    if (r < recent_.size() && recent_[r].home == n.home) ++r;
    scratch_.push_back({n.home, n.mapped, n.flag});
  }
  scratch_.insert(scratch_.end(), recent_.begin() + static_cast<std::ptrdiff_t>(r), recent_.end());
  recent_.swap(scratch_);
  pending_.clear();
  // sqrt(8 n) recent records, at least 64: each settle moves n records, so
  // the two levels' work per commit stays balanced.
  size_t limit = 64;
  while (limit * limit < 8 * sorted_.size()) limit *= 2;
  if (recent_.size() > limit) Settle();
}

void RemapTable::Settle() const {
  if (recent_.empty()) return;
  const size_t old_count = sorted_.size();
  const size_t total = old_count + recent_.size();
  sorted_.resize(total);
  Sorted* s = sorted_.data();
  // Merge from the back, in place: the write position never passes an
  // unread sorted record. A removal writes nothing and passes over the
  // record it removes.
  size_t i = old_count, j = recent_.size(), w = total;
  while (j != 0) {
    const Sorted& n = recent_[j - 1];
    if (i != 0 && s[i - 1].home > n.home) {
      s[--w] = s[--i];
      continue;
    }
    if (i != 0 && s[i - 1].home == n.home) --i;
    --j;
    if (n.mapped != kNone) s[--w] = n;
  }
  // [0, i) never moved; the merged tail [w, total) follows it.
  if (w != i) std::memmove(s + i, s + w, (total - w) * sizeof(Sorted));
  sorted_.resize(i + (total - w));
  recent_.clear();
}

uint32_t RemapTable::GetSortedCount() const {
  Settle();
  return static_cast<uint32_t>(sorted_.size());
}

void RemapTable::ClearCounts() {
  sorted_.clear();
  recent_.clear();
  pending_.clear();
}

uint32_t RemapTable::Find(uint32_t home, uint32_t& mapped, uint8_t& flag) const {
  Settle();
  const auto at = std::lower_bound(sorted_.begin(), sorted_.end(), home,
                                   [](const Sorted& r, uint32_t h) { return r.home < h; });
  if (at == sorted_.end()) {
    mapped = kNone;
    flag = 0;
    return kNone;
  }
  mapped = at->mapped;
  flag = at->flag;
  return at->home;
}

uint32_t RemapTable::GetKey(uint32_t i) const {
  Settle();
  if (i >= sorted_.size()) ThrowInternalError(1, kSiteFile, "Internal error: invalid remap table index");
  return sorted_[i].home;
}
uint32_t RemapTable::GetMapped(uint32_t i) const {
  Settle();
  if (i >= sorted_.size()) ThrowInternalError(2, kSiteFile, "Internal error: invalid remap table index");
  return sorted_[i].mapped;
}
uint8_t RemapTable::GetFlag(uint32_t i) const {
  Settle();
  if (i >= sorted_.size()) ThrowInternalError(3, kSiteFile, "Internal error: invalid remap table index");
  return sorted_[i].flag;
}
uint32_t RemapTable::GetPendingMapped(uint32_t i) const {
  if (i >= pending_.size()) ThrowInternalError(4, kSiteFile, "Internal error: invalid remap table index");
  return pending_[i].mapped;
}

void RemapTable::GetKeys(NumberArray& keys) const {
  Settle();
  if (sorted_.empty()) {
    keys.Init(0, 0);
    return;
  }
  const uint32_t count = static_cast<uint32_t>(sorted_.size());
  keys.Init(count, std::max<uint32_t>(sorted_.back().home, 1));
  for (uint32_t i = 0; i < count; ++i) keys.Set(i, sorted_[i].home);
}

void RemapTable::Swap(RemapTable& other) noexcept {
  sorted_.swap(other.sorted_);
  recent_.swap(other.recent_);
  pending_.swap(other.pending_);
  scratch_.swap(other.scratch_);
}

// ---- BlockRemapDisk ----

BlockRemapDisk::BlockRemapDisk(Fdisk::SimpleDisk* underlying, uint64_t start, uint32_t sectors_per_block,
                               RemapTable& table)
    : sectors_per_block_(sectors_per_block == 0 ? 1 : sectors_per_block), start_(start), underlying_(underlying) {
  table_.Swap(table);
  SetSectorSize(underlying->GetSectorSize());
  SetSectorCount(underlying->GetSectorCount());
  Fdisk::Locus& mine = GetLocus();
  mine = underlying->GetLocus();
  const uint64_t per_cylinder = (uint64_t{mine.head} + 1) * (mine.sector != 0 ? mine.sector : 1);
  mine.cylinder = GetSectorCount() / per_cylinder;
}

BlockRemapDisk::~BlockRemapDisk() = default;

void BlockRemapDisk::Unescape(uint8_t*) {
  ThrowInternalError(5, kSiteFile, "Internal error: escaped journal blocks are not supported");
}

void BlockRemapDisk::Transfer(Fdisk::DiskOp op, uint64_t relative, uint64_t count, void* buffer) {
  Common::Error e = underlying_->Op(op, start_ + relative, buffer, count);
  if (e.GetCode() != 0) {
    if (op == Fdisk::DiskOp::Read) throw MakeReadError(6, kSiteFile, e);
    throw MakeWriteError(7, kSiteFile, e);
  }
}

Common::Error BlockRemapDisk::Op(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) {
  try {
    if (op != Fdisk::DiskOp::Read) ThrowInternalError(8, kSiteFile, "Internal error: unsupported operation");
    if (sector < start_) ThrowInternalError(9, kSiteFile, "Internal error: read outside of partition");
    const uint32_t spb = sectors_per_block_;
    const uint64_t bytes_per_sector = GetSectorSize();
    uint64_t r = sector - start_;
    uint64_t n = count;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const uint64_t end_block = (r + n + spb - 1) / spb;
    while (n != 0) {
      const uint64_t b = r / spb;
      uint32_t mapped = 0;
      uint8_t flag = 0;
      const uint32_t k = b > 0xFFFFFFFFull ? RemapTable::kNone : table_.Find(static_cast<uint32_t>(b), mapped, flag);
      if (k == RemapTable::kNone || k >= end_block) {
        Transfer(Fdisk::DiskOp::Read, r, n, out);
        break;
      }
      if (k > b) {
        const uint64_t direct = uint64_t{k} * spb - r;
        Transfer(Fdisk::DiskOp::Read, r, direct, out);
        r += direct;
        n -= direct;
        out += direct * bytes_per_sector;
      }
      const uint64_t o = r % spb;
      const uint64_t m = std::min<uint64_t>(spb - o, n);
      if (flag == 0) {
        Transfer(Fdisk::DiskOp::Read, uint64_t{mapped} * spb + o, m, out);
      } else if (o == 0 && m == spb) {
        Transfer(Fdisk::DiskOp::Read, uint64_t{mapped} * spb, spb, out);
        Unescape(out);
      } else {
        AlignedBuffer whole(size_t{spb} * bytes_per_sector, bytes_per_sector);
        Transfer(Fdisk::DiskOp::Read, uint64_t{mapped} * spb, spb, whole.Get());
        Unescape(whole.Get());
        std::memcpy(out, whole.Get() + o * bytes_per_sector, m * bytes_per_sector);
      }
      r += m;
      n -= m;
      out += m * bytes_per_sector;
    }
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

Common::Error BlockRemapDisk::Replay() {
  try {
    const uint32_t count = table_.GetSortedCount();
    if (count != 0) {
      const uint32_t spb = sectors_per_block_;
      const uint64_t block_bytes = uint64_t{spb} * GetSectorSize();
      const uint32_t batch =
          static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(count, GetMaxIoBufferSize() / block_bytes)));
      AlignedBuffer buffer(static_cast<size_t>(batch * block_bytes), GetSectorSize());
      for (uint32_t first = 0; first < count; first += batch) {
        const uint32_t n = std::min(batch, count - first);
        for (uint32_t i = 0; i < n;) {
          uint32_t run = 1;
          while (i + run < n && table_.GetMapped(first + i + run) == table_.GetMapped(first + i) + run) ++run;
          Transfer(Fdisk::DiskOp::Read, uint64_t{table_.GetMapped(first + i)} * spb, uint64_t{run} * spb,
                   buffer.Get() + i * block_bytes);
          i += run;
        }
        for (uint32_t i = 0; i < n; ++i)
          if (table_.GetFlag(first + i) != 0) Unescape(buffer.Get() + i * block_bytes);
        for (uint32_t i = 0; i < n;) {
          uint32_t run = 1;
          while (i + run < n && table_.GetKey(first + i + run) == table_.GetKey(first + i) + run) ++run;
          Transfer(Fdisk::DiskOp::Write, uint64_t{table_.GetKey(first + i)} * spb, uint64_t{run} * spb,
                   buffer.Get() + i * block_bytes);
          i += run;
        }
      }
    }
    table_.ClearCounts();
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

}  // namespace resizer
