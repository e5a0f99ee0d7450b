// NTFS runlists: mapping-pairs decoding and counting, the stored VCN/LCN table, encoding, and the marking of a record's runs.
#include "fs/ntfs/ntfs_runlist.h"

#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_structures.h"

#include <algorithm>

namespace resizer {

using namespace ntfs;

namespace {
constexpr unsigned kSiteFile = 0x60100002;
}  // namespace

// ---- Runlist ----

Runlist::Runlist(uint32_t cluster_count, AttributeView a) : cluster_count_(cluster_count) {
  if (!a.non_resident()) ThrowInternalError(1, kSiteFile, "Internal error: only non-resident attribute has runlist");
  cursor_ = a.mapping_pairs();
  left_ = a.length() - a.mapping_pairs_offset();
}

bool Runlist::Next(uint32_t& lcn, uint32_t& length) {
  if (left_ == 0) throw CorruptRunList(2, kSiteFile);
  const uint8_t h = cursor_[0];
  if (h == 0) return false;
  const uint32_t l = h & 15, o = h >> 4, size = 1 + l + o;
  // The run and at least the terminator must fit.
  if (left_ <= size) throw CorruptRunList(3, kSiteFile);
  const int64_t n = ReadSignedLE(cursor_ + 1, l);
  if (n <= 0 || n > 0xFFFFFFFFLL) throw CorruptRunList(4, kSiteFile);
  length = static_cast<uint32_t>(n);
  if (o == 0) {
    lcn = kNone;
  } else {
    const int64_t delta = ReadSignedLE(cursor_ + 1 + l, o);
    // The current LCN lies in [-1, cluster count) here; a sum outside int64 is corrupt.
    if (__builtin_add_overflow(current_lcn_, delta, &current_lcn_)) throw CorruptRunList(17, kSiteFile);
    if (current_lcn_ == -1) {
      lcn = kNone;
    } else {
      if (current_lcn_ < 0 || current_lcn_ >= int64_t{cluster_count_} ||
          current_lcn_ + n > int64_t{cluster_count_})
        throw CorruptRunList(5, kSiteFile);
      lcn = static_cast<uint32_t>(current_lcn_);
    }
  }
  cursor_ += size;
  left_ -= size;
  return true;
}

// ---- CountingRunlist ----

bool CountingRunlist::Next(uint32_t& lcn, uint32_t& length) {
  if (!Runlist::Next(lcn, length)) return false;
  const uint64_t p = position_, e = p + length;
  if (e > 0xFFFFFFFFull) throw CorruptRunList(6, kSiteFile);
  if (lcn != kNone) {
    uint64_t ce = e, cc = covered_end_, fp = p;
    for (uint32_t i = 0; i < 8; ++i) {
      req_blocks_[i] += static_cast<uint32_t>(ce - std::max(cc, fp));
      ce = (ce + 1) >> 1;
      cc = (cc + 1) >> 1;
      fp >>= 1;
    }
    covered_end_ = static_cast<uint32_t>(e);
  }
  position_ = static_cast<uint32_t>(e);
  return true;
}

uint32_t CountingRunlist::ReqBlocks(uint32_t i) const {
  if (i >= 8) ThrowInternalError(7, kSiteFile, "Internal error: invalid index CountingRunlist::ReqBlocks");
  return req_blocks_[i];
}

// ---- StoredRunlist ----

StoredRunlist::StoredRunlist() {
  entries_.reserve(2);
  entries_.push_back({0, kNone});
}

void StoredRunlist::Add(uint32_t vcn, uint32_t lcn, uint32_t length) {
  if (vcn != End() || length == 0 || Sorted() || uint64_t{vcn} + length > 0xFFFFFFFFull)
    ThrowInternalError(8, kSiteFile, "Internal error: invalid call of StoredRunlist::Add");
  if (count_ > 0) {
    const Entry& last = entries_[count_ - 1];
    if (last.lcn != kNone && lcn != kNone && uint64_t{last.lcn} + (vcn - last.vcn) == lcn) {
      entries_[count_].vcn = vcn + length;
      return;
    }
  }
  entries_[count_].lcn = lcn;
  ++count_;
  entries_.push_back({vcn + length, kNone});
}

uint32_t StoredRunlist::VcnToLcn(uint32_t vcn, uint32_t& left) const {
  // The last entry k in 0 .. count with start VCN <= vcn.
  auto it = std::upper_bound(entries_.begin(), entries_.end(), vcn,
                             [](uint32_t v, const Entry& e) { return v < e.vcn; });
  left = 0;
  if (it == entries_.begin()) return kNone;
  const uint32_t k = static_cast<uint32_t>(it - entries_.begin()) - 1;
  if (k >= count_ || entries_[k].lcn == kNone) {
    if (k < count_) left = entries_[k + 1].vcn - vcn;
    return kNone;
  }
  left = entries_[k + 1].vcn - vcn;
  return entries_[k].lcn + (vcn - entries_[k].vcn);
}

bool StoredRunlist::CompareLcn(uint32_t a, uint32_t b) const { return entries_[a].lcn < entries_[b].lcn; }

void StoredRunlist::Sort() {
  if (Sorted()) ThrowInternalError(9, kSiteFile, "Internal error: runlist is already sorting");
  index_.resize(count_ + 1);
  for (uint32_t k = 0; k <= count_; ++k) index_[k] = k;
  std::sort(index_.begin(), index_.begin() + count_, [this](uint32_t a, uint32_t b) { return CompareLcn(a, b); });
}

uint32_t StoredRunlist::LcnToVcn(uint32_t lcn) const {
  if (!Sorted()) ThrowInternalError(10, kSiteFile, "Internal error: runlist is not sorting yet");
  if (count_ == 0 || entries_[index_[0]].lcn > lcn) return kNone;
  // The run with the largest LCN <= lcn.
  auto it = std::upper_bound(index_.begin(), index_.begin() + count_, lcn,
                             [this](uint32_t l, uint32_t k) { return l < entries_[k].lcn; });
  const uint32_t r = *(it - 1);
  if (entries_[r].lcn == kNone) return kNone;
  const uint64_t vcn = uint64_t{entries_[r].vcn} + (lcn - entries_[r].lcn);
  return vcn < entries_[r + 1].vcn ? static_cast<uint32_t>(vcn) : kNone;
}

void StoredRunlist::MarkClusters(Bitmap& bitmap, uint32_t factor) const {
  for (uint32_t k = 0; k < count_; ++k) {
    const uint64_t from = uint64_t{entries_[k].lcn} * factor;
    const uint64_t to = from + uint64_t{entries_[k + 1].vcn - entries_[k].vcn} * factor;
    if (to > bitmap.End()) throw CorruptRunList(11, kSiteFile);
    if (bitmap.CountSet(static_cast<uint32_t>(from), static_cast<uint32_t>(to)) != 0)
      throw CorruptRunList(12, kSiteFile);
    bitmap.MarkRange(static_cast<uint32_t>(from), static_cast<uint32_t>(to), true);
  }
}

// ---- RunlistEncoder ----

void RunlistEncoder::Init(uint32_t limit) {
  out_.assign(1, 0);
  limit_ = limit;
  used_ = 0;
  pending_lcn_ = 0;
  pending_length_ = 0;
  previous_lcn_ = 0;
}

void RunlistEncoder::AddRun(uint32_t lcn, uint32_t length) {
  if (length == 0) ThrowInternalError(13, kSiteFile, "Internal error: attempt to add empty run");
  if (pending_length_ != 0) {
    const uint32_t end = pending_lcn_ == kNone ? kNone : pending_lcn_ + pending_length_;
    if (end == lcn) {
      pending_length_ += length;
      return;
    }
    used_ = Flush() - 1;
    if (pending_lcn_ != kNone) previous_lcn_ = pending_lcn_;
  }
  pending_lcn_ = lcn;
  pending_length_ = length;
}

uint32_t RunlistEncoder::Flush() {
  if (pending_length_ == 0) return used_ + 1;
  uint8_t length_bytes[8], delta_bytes[8];
  const uint32_t l = SignedByteCount(length_bytes, pending_length_);
  uint32_t o = 0;
  if (pending_lcn_ != kNone)
    o = SignedByteCount(delta_bytes, int64_t{pending_lcn_} - int64_t{previous_lcn_});
  const uint32_t need = 1 + l + o + 1;
  if (limit_ < used_ || limit_ - used_ < need) throw FullCopyingRequired(14, kSiteFile);
  out_.resize(used_ + need);
  uint8_t* p = out_.data() + used_;
  p[0] = static_cast<uint8_t>(l | (o << 4));
  std::copy(length_bytes, length_bytes + l, p + 1);
  std::copy(delta_bytes, delta_bytes + o, p + 1 + l);
  p[1 + l + o] = 0;
  return used_ + need;
}

// ---- MarkRuns, MarkAttributeRuns ----

bool MarkUsedClusters(AttributeView, uint32_t) { return true; }

template <class Runs>
void MarkRuns(Runs& runs, AttributeView a, Bitmap& bitmap) {
  uint64_t sum = 0;
  uint32_t lcn = 0, length = 0;
  while (runs.Next(lcn, length)) {
    sum += length;
    if (lcn == kNone) continue;
    if (uint64_t{lcn} + length > bitmap.End() || bitmap.CountSet(lcn, lcn + length) != 0)
      throw CorruptRunList(15, kSiteFile);
    bitmap.MarkRange(lcn, lcn + length, true);
  }
  if (sum > 0xFFFFFFFFull || sum != a.highest_vcn() - a.lowest_vcn() + 1) throw CorruptRunList(17, kSiteFile);
}

template void MarkRuns<Runlist>(Runlist&, AttributeView, Bitmap&);
template void MarkRuns<CountingRunlist>(CountingRunlist&, AttributeView, Bitmap&);

void MarkAttributeRuns(uint32_t cluster_count, const FileRecord& record, Bitmap& bitmap, AttributeFilter filter) {
  const uint32_t base = record.BaseRecord();
  for (const AttributeView a : record.EachAttribute()) {
    if (!a.non_resident() || !filter(a, base)) continue;
    Runlist runs(cluster_count, a);
    MarkRuns(runs, a, bitmap);
  }
}

}  // namespace resizer
