// NTFS index traversal: the walker of one named index ($I30, $O, $R) and the visitor of its entries.
#pragma once

#include "fs/ntfs/ntfs_record_store.h"
#include "fs/ntfs/ntfs_structures.h"

#include <cstdint>

namespace resizer {

// The node VCN an index walk gives the entries of the index root.
constexpr uint32_t kIndexRootVcn = kNoBlock32;

class AttrListContext;
class NtfsIndexVisitor;

// ---------------------------------------------------------------------------
// NtfsIndexWalk
//
// The walker of one named index ($I30, $O, $R) of a base record: Run visits
// every entry of the index `name` (UTF-16, `name_length` units) of the base
// record in `view` through an NtfsIndexVisitor (below); CorruptIndex for any
// defect of the index. The volume is only read, through its record store.
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class NtfsIndexWalk {
 public:
  explicit NtfsIndexWalk(const NtfsRecordStore& records) : records_(records) {}
  void Run(AttrListContext& view, const uint8_t* name, uint32_t name_length, NtfsIndexVisitor& traverser);

 private:
  const NtfsRecordStore& records_;
};

// ---------------------------------------------------------------------------
// NtfsIndexVisitor
//
// The visitor of NtfsIndexWalk. The walk visits the root's
// entries, then every index block the index's $BITMAP marks in use, in block
// order; entries arrive grouped by node, not in key order.
//   - VisitEntry gets every entry, the last entry of each node included; the
//     VCN is kIndexRootVcn for root entries and the low 32 bits of the block's
//     own VCN otherwise. The pointer is valid only until the next FinishBatch.
//   - FinishBatch is called whenever the buffer of the entries handed over
//     since the previous call is about to be reused or released.
//   - VisitAttribute gets the index's $INDEX_ROOT, $INDEX_ALLOCATION and
//     $BITMAP attributes as the walk finds them.
// ---------------------------------------------------------------------------
class NtfsIndexVisitor {
 public:
  NtfsIndexVisitor() = default;
  NtfsIndexVisitor(const NtfsIndexVisitor&) = delete;
  NtfsIndexVisitor& operator=(const NtfsIndexVisitor&) = delete;
  virtual ~NtfsIndexVisitor() = default;
  virtual void VisitEntry(uint32_t block_vcn, const uint8_t* entry) = 0;
  virtual void FinishBatch() {}
  virtual void VisitAttribute(ntfs::AttributeView /*attr*/) {}
};

namespace ntfs {

// Accepts an index entry's $FILE_NAME key: the key length is at least 66 and
// 2 * (name length + 33), and the entry's record number is below
// `record_count`. CorruptIndex otherwise.
void CheckFileNameKey(const uint8_t* entry, uint32_t record_count);

}  // namespace ntfs

}  // namespace resizer
