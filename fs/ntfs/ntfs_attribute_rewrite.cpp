// Rewriting one non-resident attribute extent for a destination with r times larger clusters.
//
// Each destination cluster covers r consecutive VCNs of the file and takes
// the destination cluster of the first real source cluster among them (the
// leader of its group in the slot table); when all r are sparse it is
// sparse. An extent whose starting VCN is not a multiple of r begins inside
// a destination cluster that the previous extent holds: its first `head`
// clusters are skipped. The walk keeps `head`, the VCNs left until the next
// group boundary, and `pending`, set when a sparse run ended inside a group
// whose destination cluster is decided by what follows.
#include "fs/ntfs/ntfs_attribute_rewrite.h"

#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_cluster_groups.h"
#include "fs/ntfs/ntfs_record_store.h"
#include "fs/ntfs/ntfs_runlist.h"
#include "fs/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace {
constexpr unsigned kSiteFile = 0x60100050;

uint32_t Log2(uint32_t v) {
  uint32_t s = 0;
  while ((v >> s) > 1) ++s;
  return s;
}

// ceil(a / b) without overflow.
uint64_t DivUp(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }
}  // namespace

bool RemapNonResidentAttribute(const AttributeRewriteContext& context, const FileRecord& record, uint8_t* attr,
                               RunlistEncoder& out, const uint8_t* next_extent) {
  const AttributeView a(attr);
  const uint32_t r = context.ratio;
  if (!a.non_resident() || context.source == nullptr || r < 2 || (r & (r - 1)) != 0 ||
      context.destination_cluster_bytes == 0 || !context.remap_block)
    ThrowInternalError(1, kSiteFile, "Internal error: invalid call of RemapNonResidentAttribute");
  const uint64_t R = r - 1;

  // 1. A base record's non-resident attribute list: its entries' VCNs are rewritten later.
  if (a.is_attribute_list() && Le64(record.Header() + 32) == 0 && context.records_to_fix != nullptr)
    context.records_to_fix->Set(record.Number());

  // 2-3. VCNs: the head of the extent belongs to the previous extent's last destination cluster.
  const uint64_t first_vcn = a.lowest_vcn(), last_vcn = a.highest_vcn();
  uint64_t head = R & (0 - first_vcn);
  const uint64_t new_first = DivUp(first_vcn, r);
  const uint64_t new_last = last_vcn == ~uint64_t{0} ? last_vcn : last_vcn / r;
  if (new_first > new_last) return false;
  PutLe64(attr + 16, new_first);
  PutLe64(attr + 24, new_last);

  // 4. Allocated size in whole destination clusters.
  const uint64_t cb = context.destination_cluster_bytes;
  const uint64_t clusters = DivUp(a.allocated_size(), cb);
  if (clusters > ~uint64_t{0} / cb) throw CorruptFileRecord(2, kSiteFile);
  PutLe64(attr + 40, clusters * cb);

  // 5. Compression unit: r source clusters become one.
  if (a.compression_unit() != 0) {
    const uint32_t s = Log2(r);
    if (a.compression_unit() <= s) {
      attr[34] = 0;
      PutLe16(attr + 12, static_cast<uint16_t>(a.flags() & ~kAttrCompressionMask));
    } else {
      attr[34] = static_cast<uint8_t>(a.compression_unit() - s);
    }
  }

  // 6-7. The runs.
  uint64_t real_source = 0, real_destination = 0;
  bool pending = false;
  auto add_real = [&](uint32_t lcn) {
    out.AddRun(context.remap_block(lcn), 1);
    ++real_destination;
  };
  Runlist runs(context.source->cluster_count(), a);
  uint32_t run_lcn = 0, run_length = 0;
  while (runs.Next(run_lcn, run_length)) {
    const bool real = run_lcn != kNone;
    uint64_t lcn = run_lcn, len = run_length;
    if (real) real_source += len;
    if (head != 0) {
      if (pending) {
        if (real) {
          add_real(static_cast<uint32_t>(lcn));
          pending = false;
        } else if (len >= head) {
          out.AddRun(kNone, 1);
          pending = false;
        }
      }
      if (len <= head) {
        head = R & (head - len);
        continue;
      }
      if (real) lcn += head;
      len -= head;
    }
    // From here the run starts on a group boundary.
    head = R & (0 - len);
    if (real) {
      for (;;) {
        add_real(static_cast<uint32_t>(lcn));
        if (len <= r) break;
        lcn += r;
        len -= r;
      }
    } else {
      if (len >= r) out.AddRun(kNone, static_cast<uint32_t>(len / r));
      if (head != 0) pending = true;
    }
  }
  if (pending && next_extent != nullptr) {
    // NOTE: the last destination cluster reaches into the next extent: its
    // first real cluster there, within the group, leads it.
    const AttributeView n(next_extent);
    if (!n.non_resident() || n.lowest_vcn() != last_vcn + 1)
      ThrowInternalError(3, kSiteFile, "Internal error: next extent does not follow in RemapNonResidentAttribute");
    Runlist next(context.source->cluster_count(), n);
    while (head != 0 && next.Next(run_lcn, run_length)) {
      if (run_lcn != kNone) {
        add_real(run_lcn);
        pending = false;
        break;
      }
      head = run_length >= head ? 0 : head - run_length;
    }
  }
  if (pending) out.AddRun(kNone, 1);

  // 8. The compressed size of a VCN-0 extent that is still compressed or sparse.
  if (new_first == 0 && (Le16(attr + 12) & (kAttrCompressionMask | kAttrSparse)) != 0) {
    if (a.mapping_pairs_offset() < 72) throw CorruptFileRecord(4, kSiteFile);
    uint32_t recorded = 0;
    uint64_t value;
    if (context.groups != nullptr && context.groups->FindCompressedSize(record.Number(), a.attribute_id(), recorded)) {
      value = recorded;
    } else {
      const uint64_t source_cluster_bytes =
          uint64_t{context.source->sectors_per_cluster()} * context.source->sector_size();
      uint64_t e = a.compressed_size() / source_cluster_bytes;
      e = e > real_source ? e - real_source : 0;
      value = DivUp(e, r) + real_destination;
    }
    if (value > ~uint64_t{0} / cb) throw CorruptFileRecord(5, kSiteFile);
    PutLe64(attr + 64, value * cb);
  }
  return true;
}

}  // namespace resizer
