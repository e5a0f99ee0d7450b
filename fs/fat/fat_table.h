// FatTable: the compact FAT of one volume: which clusters are in use, the rank of each (its table index) and the next
// cluster of its chain.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/bitmap.h"
#include "engine/counted_bitmap.h"
#include "engine/number_array.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

// ---------------------------------------------------------------------------
// FatTable
//
// A FAT kept in two parts: the used-cluster bitmap (per cluster index,
// cluster number - 2) and one value per used cluster in cluster order (its
// table index, the cluster's rank among the used ones): the table index of
// the next cluster of its chain, or fat::kEndOfChain, fat::kBadCluster,
// fat::kInvalidCluster (fat_structures.h).
//
// Built in three steps: Clear, then the used bits (SetUsed), then Rank
// (the table indexes) and InitValues (the values, invalid until set). The
// ranks are taken from the bitmap when Rank runs: a bit changed after it
// needs Unrank and Rank again. Table indexes and values exist only while
// ranked. A value type in all but copying; used by one thread.
// ---------------------------------------------------------------------------
class FatTable {
 public:
  FatTable() = default;
  FatTable(const FatTable&) = delete;
  FatTable& operator=(const FatTable&) = delete;

  // No cluster of `clusters` in use, not ranked, no values.
  void Clear(uint32_t clusters) {
    counted_.reset();
    used_.Reset(clusters);
    used_count_ = 0;
  }
  void SetUsed(uint32_t cluster, bool used) { used_.Set(cluster, used); }
  // Exchanges the used bits with `other` (the ranks are dropped).
  void SwapUsed(Bitmap& other) {
    counted_.reset();
    used_.Swap(other);
  }
  // The table indexes: every used cluster's rank, and their count.
  void Rank() {
    counted_.reset(new CountedBitmap<Bitmap>(&used_));
    used_count_ = used_.End() != 0 ? used_.CountSet(0, used_.End()) : 0;
  }
  void Unrank() { counted_.reset(); }
  bool ranked() const { return counted_ != nullptr; }
  // `count` values (the used count once ranked; a table built before its
  // ranks may give its own), each fat::kInvalidCluster until set.
  void InitValues(uint32_t count) { values_.Init(count, count + 2); }

  const Bitmap& used() const { return used_; }
  // True when cluster index `cluster` is in use (false past the clusters).
  bool IsUsed(uint32_t cluster) const { return used_.Test(cluster); }
  uint32_t used_count() const { return used_count_; }
  // The value of table index t as its table class (the codec's form).
  int32_t Value(uint32_t t) const { return static_cast<int32_t>(values_.Get(t)) - kBias; }
  void SetValue(uint32_t t, int32_t v) { values_.Set(t, static_cast<uint32_t>(v + kBias)); }
  // The value of table index t, read once.
  class Link {
   public:
    // The table index of the next cluster of the chain; none at the end of
    // a chain, for a bad and for an invalid cluster.
    std::optional<uint32_t> next() const {
      return stored_ >= kBias ? std::optional<uint32_t>(stored_ - kBias) : std::nullopt;
    }
    bool ends_chain() const { return stored_ == kBias + fat::kEndOfChain; }

   private:
    friend class FatTable;
    explicit Link(uint32_t stored) : stored_(stored) {}
    uint32_t stored_;
  };
  Link LinkOf(uint32_t t) const { return Link(values_.Get(t)); }
  std::optional<uint32_t> Next(uint32_t t) const { return LinkOf(t).next(); }
  // The cluster index of table index t, and the table index of a used
  // cluster (for any cluster: the used clusters below it). Ranked only.
  uint32_t ClusterOf(uint32_t t) const { return counted_->FindNthSet(0, t, used_.End()); }
  uint32_t IndexOf(uint32_t cluster) const { return counted_->CountSet(0, cluster); }

 private:
  Bitmap used_;
  std::unique_ptr<CountedBitmap<Bitmap>> counted_;  // ranks over used_
  // The table classes stored as unsigned numbers: a next table index +
  // kBias, or kBias + fat::kEndOfChain, kBadCluster or kInvalidCluster.
  static constexpr int32_t kBias = 3;
  NumberArray values_;                              // per table index
  uint32_t used_count_ = 0;
};

}  // namespace resizer
