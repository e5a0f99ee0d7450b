// NTFS index rewriting: an index without the entries of unselected files, rebuilt as a new tree in the old key order and written into the slots of its old allocation.
//
// The rewrite:
//   1. every entry is copied out of the old index (root and in-use blocks);
//   2. an in-order walk from the root (each block reached exactly once, else
//      CorruptIndex) gives the entries in key order; the survivors are those
//      whose file the selected-records bitmap keeps;
//   3. the survivors are packed level by level: an entry that does not fit
//      the current block separates it from the next and moves up a level,
//      until a level fits the room the root has in its record;
//   4. the new blocks take the first block slots of the old $INDEX_ALLOCATION
//      (the whole old index is in memory, so no old block is needed any
//      more), then the index $BITMAP and the $INDEX_ROOT are written.
// An index that had no blocks keeps fitting its root (the survivors are a
// subset of what it held); if the room ever fell short the rewrite refuses
// with CorruptIndex and writes nothing.
#include "fs/ntfs/ntfs_index_rewrite.h"
#include "fs/ntfs/ntfs_attribute_stream.h"
#include "fs/ntfs/ntfs_file_removal.h"
#include "fs/ntfs/ntfs_index_check.h"

#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_index_traversal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

namespace resizer {

using namespace ntfs;

namespace {

constexpr unsigned kSiteFile = 0x6010000D;

[[noreturn]] void Corrupt(unsigned site) { throw CorruptIndex(site, kSiteFile); }
[[noreturn]] void CodeError(unsigned site, int code) {
  throw Common::Error(site, kSiteFile, code, EngineErrorText(code));
}

struct OldEntry {
  std::vector<uint8_t> bytes;  // without the subnode VCN
  uint32_t node;               // VCN of the node, kIndexRootVcn for the root
  uint64_t child;              // subnode VCN, or ~0 when none
  bool last;
};

class CopyTraverser final : public NtfsIndexVisitor {
 public:
  std::vector<OldEntry> entries;
  uint64_t allocation_size = 0;
  void VisitEntry(uint32_t vcn, const uint8_t* e) override {
    const IndexEntryView v(e);
    OldEntry o;
    o.node = vcn;
    o.last = (v.flags() & kEntryLast) != 0;
    o.child = (v.flags() & kEntrySubnode) != 0 ? v.subnode_vcn() : ~uint64_t{0};
    const uint32_t length = v.length() - ((v.flags() & kEntrySubnode) != 0 ? 8u : 0u);
    o.bytes.assign(e, e + length);
    entries.push_back(std::move(o));
  }
  void VisitAttribute(AttributeView attr) override {
    if (attr.type() == kAttrIndexAllocation) allocation_size = attr.data_size();
  }
};

// A node of the new tree: entries (indices into the survivors) and, above
// the leaves, each entry's child block and the end entry's child.
struct NewNode {
  std::vector<uint32_t> items;
  std::vector<uint32_t> children;  // one per item, when level > 0
  uint32_t end_child = kNone;
  uint32_t level = 0;
};

// Puts bits [0, End) of `bitmap` over the `length` bytes at `out`, which
// hold bytes `first` .. of the stored value; stored bits at or past End
// (the bits $Bitmap sets beyond the last cluster) stay as they are.
void Overlay(uint8_t* out, uint64_t first, uint32_t length, const Bitmap& bitmap) {
  const uint64_t bits = bitmap.End();
  for (uint32_t i = 0; i < length; ++i) {
    const uint64_t bit = (first + i) * 8;
    if (bit >= bits) return;
    const uint8_t value = bitmap.Data()[first + i];
    if (bits - bit >= 8) {
      out[i] = value;
    } else {
      const uint8_t mask = static_cast<uint8_t>((1u << (bits - bit)) - 1);
      out[i] = static_cast<uint8_t>((out[i] & ~mask) | (value & mask));
    }
  }
}

uint32_t Align8(uint32_t v) { return (v + 7) / 8 * 8; }

// Writes the node's entries at `out` (survivor entries, then the end entry).
uint32_t EmitEntries(const NewNode& n, const std::vector<const OldEntry*>& survivors, uint8_t* out) {
  uint32_t at = 0;
  const bool inner = n.level > 0;
  for (size_t i = 0; i < n.items.size(); ++i) {
    const std::vector<uint8_t>& b = survivors[n.items[i]]->bytes;
    std::memcpy(out + at, b.data(), b.size());
    const uint32_t length = static_cast<uint32_t>(b.size()) + (inner ? 8 : 0);
    PutLe16(out + at + 8, static_cast<uint16_t>(length));
    PutLe32(out + at + 12, inner ? uint32_t{kEntrySubnode} : 0u);
    at += length;
    if (inner) PutLe64(out + at - 8, n.children[i]);
  }
  std::memset(out + at, 0, 16);
  PutLe16(out + at + 8, static_cast<uint16_t>(16 + (inner ? 8 : 0)));
  PutLe32(out + at + 12, kEntryLast | (inner ? uint32_t{kEntrySubnode} : 0u));
  at += 16;
  if (inner) {
    PutLe64(out + at, n.end_child);
    at += 8;
  }
  return at;
}

// Step 2: the entries of the copied index in key order, by an in-order walk
// from the root; CorruptIndex unless every block is reached exactly once.
std::vector<const OldEntry*> EntriesInKeyOrder(const std::vector<OldEntry>& entries) {
  std::map<uint32_t, std::vector<uint32_t>> nodes;  // node VCN -> entry indices in node order
  for (uint32_t i = 0; i < entries.size(); ++i) nodes[entries[i].node].push_back(i);
  if (nodes.count(kIndexRootVcn) == 0) Corrupt(3);
  std::vector<const OldEntry*> order;
  std::map<uint32_t, bool> reached;
  struct Frame {
    const std::vector<uint32_t>* node;
    size_t next;
  };
  std::vector<Frame> stack{{&nodes[kIndexRootVcn], 0}};
  reached[kIndexRootVcn] = true;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.node->size()) {
      stack.pop_back();
      if (!stack.empty()) {
        // The entry whose subtree just ended.
        const OldEntry& e = entries[(*stack.back().node)[stack.back().next]];
        if (!e.last) order.push_back(&e);
        ++stack.back().next;
      }
      continue;
    }
    const OldEntry& e = entries[(*f.node)[f.next]];
    if (e.child != ~uint64_t{0}) {
      if (e.child > 0xFFFFFFFEull) Corrupt(4);
      const uint32_t child = static_cast<uint32_t>(e.child);
      auto it = nodes.find(child);
      if (it == nodes.end() || reached[child]) Corrupt(5);
      reached[child] = true;
      stack.push_back({&it->second, 0});
      continue;
    }
    if (!e.last) order.push_back(&e);
    ++f.next;
  }
  if (reached.size() != nodes.size()) Corrupt(6);
  return order;
}

// The new tree: its blocks (children numbered as blocks until NumberBlocks)
// and the root.
struct PackedIndex {
  std::vector<NewNode> blocks;
  NewNode root;
};

// Step 3: the survivors packed level by level: an entry that does not fit
// the current block of `capacity` bytes separates it from the next and moves
// up a level, until a level fits `room` (the root value's room in its
// record; the value is 32 bytes of headers plus entries). CorruptIndex when
// an index without blocks (`large` false) would need some, or one entry
// does not fit a block.
PackedIndex PackLevels(const std::vector<const OldEntry*>& survivors, uint32_t room, uint32_t capacity, bool large) {
  PackedIndex packed;
  std::vector<NewNode>& blocks = packed.blocks;
  std::vector<uint32_t> items(survivors.size()), children;
  for (uint32_t i = 0; i < items.size(); ++i) items[i] = i;
  uint32_t end_child = kNone;
  for (uint32_t level = 0;; ++level) {
    const uint32_t extra = level > 0 ? 8 : 0, e = 16 + extra;
    uint32_t used = e;
    for (uint32_t i : items) used += static_cast<uint32_t>(survivors[i]->bytes.size()) + extra;
    if (used + 32 <= room) {
      packed.root.items = items;
      packed.root.children = children;
      packed.root.end_child = end_child;
      packed.root.level = level;
      return packed;
    }
    if (!large) Corrupt(7);  // an index without blocks that would need some
    std::vector<uint32_t> up, up_children;
    NewNode current;
    current.level = level;
    used = e;
    for (size_t k = 0; k < items.size(); ++k) {
      const uint32_t size = static_cast<uint32_t>(survivors[items[k]]->bytes.size()) + extra;
      if (used + size <= capacity || current.items.empty()) {
        if (used + size > capacity) Corrupt(8);  // one entry larger than a block
        current.items.push_back(items[k]);
        if (level > 0) current.children.push_back(children[k]);
        used += size;
        continue;
      }
      // items[k] separates `current` from the next block.
      current.end_child = level > 0 ? children[k] : kNone;
      up.push_back(items[k]);
      up_children.push_back(static_cast<uint32_t>(blocks.size()));
      blocks.push_back(std::move(current));
      current = NewNode();
      current.level = level;
      used = e;
    }
    if (current.items.empty() && !up.empty()) {
      // No block is left without entries: the separator returns to it.
      current.items.push_back(up.back());
      if (level > 0) current.children.push_back(blocks.back().end_child);
      up.pop_back();
      up_children.pop_back();
      NewNode& previous = blocks.back();
      // The previous block's last entry becomes the separator instead.
      const uint32_t moved = previous.items.back();
      previous.items.pop_back();
      if (level > 0) {
        previous.end_child = previous.children.back();
        previous.children.pop_back();
      }
      up.push_back(moved);
      up_children.push_back(static_cast<uint32_t>(blocks.size() - 1));
      if (previous.items.empty() || survivors[current.items[0]]->bytes.size() + extra + e > capacity) Corrupt(9);
    }
    current.end_child = level > 0 ? end_child : kNone;
    end_child = static_cast<uint32_t>(blocks.size());
    blocks.push_back(std::move(current));
    items = std::move(up);
    children = std::move(up_children);
  }
}

// Step 4: new block i lies at VCN i * `vcns_per_block`; children become VCNs.
void NumberBlocks(PackedIndex& packed, uint32_t vcns_per_block) {
  auto vcn_of = [&](uint32_t b) { return b == kNone ? kNone : b * vcns_per_block; };
  for (NewNode& n : packed.blocks) {
    for (uint32_t& c : n.children) c = vcn_of(c);
    n.end_child = vcn_of(n.end_child);
  }
  for (uint32_t& c : packed.root.children) c = vcn_of(c);
  packed.root.end_child = vcn_of(packed.root.end_child);
}

// The INDX block `b` of `bs` bytes at `p`: header, update sequence, node
// header and entries, the fix-up applied.
void FormatIndexBlock(const NewNode& node, const std::vector<const OldEntry*>& survivors, uint32_t b,
                      uint32_t vcns_per_block, uint32_t bs, uint8_t* p) {
  std::memset(p, 0, bs);
  p[0] = 'I', p[1] = 'N', p[2] = 'D', p[3] = 'X';
  const uint16_t count = static_cast<uint16_t>(bs / 512 + 1);
  PutLe16(p + 4, 40);
  PutLe16(p + 6, count);
  PutLe64(p + 16, uint64_t{b} * vcns_per_block);
  PutLe16(p + 40, 1);  // update sequence number, advanced by PatchRecord
  const uint32_t first = Align8(2u * (count + 8u));
  const uint32_t used = EmitEntries(node, survivors, p + 24 + first);
  PutLe32(p + 24, first);
  PutLe32(p + 28, first + used);
  PutLe32(p + 32, bs - 24);
  PutLe32(p + 36, node.level > 0 ? uint32_t{kNodeHasSubnodes} : 0u);
  PatchRecord(p);
}

// Writes block image `b` into its slot of the old $INDEX_ALLOCATION, through
// the old runs (a block may span clusters of several runs).
void WriteIndexBlockSlot(NtfsRecordStore& p, const StoredRunlist& runs, uint32_t b, uint32_t bs, const uint8_t* image) {
  const uint32_t spc = p.sectors_per_cluster(), ss = p.sector_size();
  const uint32_t s = bs / ss;
  for (uint32_t k = 0; k < s;) {
    const uint64_t fs = uint64_t{b} * s + k;
    uint32_t left = 0;
    const uint32_t lcn = runs.VcnToLcn(static_cast<uint32_t>(fs / spc), left);
    if (lcn == kNone || lcn >= p.cluster_count()) Corrupt(12);
    const uint32_t within = static_cast<uint32_t>(fs % spc);
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{left} * spc - within, s - k));
    p.WriteSectors(uint64_t{lcn} * spc + within, take, image + size_t{k} * ss);
    k += take;
  }
}

// Step 5: the root's node header and entries (its value after the 16-byte
// root header).
std::vector<uint8_t> RootNodeBytes(const NewNode& root, const std::vector<const OldEntry*>& survivors) {
  uint32_t bytes = 16;
  for (uint32_t i : root.items) bytes += static_cast<uint32_t>(survivors[i]->bytes.size()) + (root.level ? 8 : 0);
  bytes += 16 + (root.level ? 8 : 0);
  std::vector<uint8_t> node(bytes, 0);
  const uint32_t used = EmitEntries(root, survivors, node.data() + 16);
  PutLe32(node.data() + 0, 16);
  PutLe32(node.data() + 4, 16 + used);
  PutLe32(node.data() + 8, 16 + used);
  PutLe32(node.data() + 12, root.level > 0 ? uint32_t{kNodeHasSubnodes} : 0u);
  return node;
}

}  // namespace

uint64_t FileNameIndexKey(const uint8_t* entry) { return IndexEntryView(entry).reference(); }

uint64_t ObjectIdIndexKey(const uint8_t* entry) {
  const uint16_t data_offset = Le16(entry + 0), data_length = Le16(entry + 2);
  const uint16_t length = Le16(entry + 8), key_length = Le16(entry + 10);
  if (data_offset < key_length + 16u || data_offset > length || data_length > length - data_offset || data_length < 8)
    Corrupt(1);
  return Le64(entry + data_offset);
}

uint64_t ReparseIndexKey(const uint8_t* entry) {
  if (Le16(entry + 10) < 12) Corrupt(2);
  return Le64(entry + 20);
}

void NtfsFileRemoval::WriteBitmapAttribute(AttrListContext& view, uint32_t type, const uint8_t* name,
                                           uint32_t name_length, const Bitmap& bitmap, int code) {
  FileRecord* holder = nullptr;
  const std::optional<MutableAttributeView> attr = view.FindAttr(&holder, type, 0, name, name_length);
  if (!attr) CodeError(__LINE__, code);
  const MutableAttributeView a = *attr;
  const uint32_t bytes = static_cast<uint32_t>((uint64_t{bitmap.End()} + 7) / 8);
  if (!a.non_resident()) {
    if (a.value_length() < bytes) CodeError(__LINE__, code);
    Overlay(a.value(), 0, a.value_length(), bitmap);
    (holder != nullptr ? *holder : view.Base()).Save(nullptr);
    return;
  }
  if (a.flags() != 0 || a.data_size() < bytes || a.lowest_vcn() != 0) CodeError(__LINE__, code);
  // The value's clusters in order; bytes beyond the bitmap become 0.
  const uint32_t spc = records_.sectors_per_cluster(), cluster = spc * records_.sector_size();
  const uint64_t total = a.data_size();
  AlignedBuffer buffer(cluster, records_.sector_size());
  uint64_t done = 0;
  Runlist runs(records_.cluster_count(), a);
  uint32_t lcn = 0, length = 0;
  while (done < total && runs.Next(lcn, length)) {
    if (lcn == kNone) CodeError(__LINE__, code);
    for (uint32_t c = 0; c < length && done < total; ++c, done += cluster) {
      records_.ReadSectors(uint64_t{lcn + c} * spc, spc, buffer.Get());
      Overlay(buffer.Get(), done, cluster, bitmap);
      records_.WriteSectors(uint64_t{lcn + c} * spc, spc, buffer.Get());
    }
  }
  if (done < total) CodeError(__LINE__, code);
}

bool NtfsFileRemoval::RewriteIndex(AttrListContext& view, const uint8_t* name, uint32_t name_length,
                                   IndexKeyFunction key) {
  // 1. The root, its room in its record, and a copy of every entry.
  FileRecord* holder = nullptr;
  const std::optional<MutableAttributeView> root_attr = view.FindAttr(&holder, kAttrIndexRoot, 0, name, name_length);
  if (!root_attr) return false;
  const bool large = CheckIndexRoot(*root_attr, records_.sector_size(), records_.sectors_per_cluster()) != 0;
  const IndexRootView root_value(root_attr->value());
  const uint32_t bs = root_value.block_size(), u = root_value.vcns_per_block();
  CopyTraverser copy;
  NtfsIndexWalk(records_).Run(view, name, name_length, copy);
  // 2. The entries in key order; the survivors.
  const std::vector<const OldEntry*> order = EntriesInKeyOrder(copy.entries);
  std::vector<const OldEntry*> survivors;
  for (const OldEntry* e : order) {
    const uint32_t record = FileReference(key(e->bytes.data())).RecordNumber();
    if (Selected(record))
      survivors.push_back(e);
  }
  if (survivors.size() == order.size()) return false;
  // 3. Packing, into the room of the root value: its attribute and the
  //    record's free bytes, less the value offset.
  FileRecord& root_record = holder != nullptr ? *holder : view.Base();
  const FileRecordHeaderView rh(root_record.Header());
  const uint32_t room =
      root_attr->length() + (rh.bytes_allocated() - rh.bytes_in_use()) - root_attr->value_offset();
  const uint32_t capacity = (bs - 2 * (bs / 512 + 1) - 40) / 8 * 8;
  PackedIndex packed = PackLevels(survivors, room, capacity, large);
  // 4. The blocks in the first slots of the old allocation, then its bitmap.
  StoredRunlist runs;
  uint32_t slots = 0;
  if (large) {
    const uint32_t cluster = records_.sectors_per_cluster() * records_.sector_size();
    const uint64_t size = CollectRuns(records_, runs, view, kAttrIndexAllocation, name, name_length);
    if (size == 0 || size % bs != 0 || (size - 1) / cluster >= runs.End()) Corrupt(10);
    slots = static_cast<uint32_t>(size / bs);
    if (packed.blocks.size() > slots) ThrowInternalError(11, kSiteFile, "Internal error: index increased in size");
  }
  NumberBlocks(packed, u);
  AlignedBuffer image(bs, records_.sector_size());
  for (uint32_t b = 0; b < packed.blocks.size(); ++b) {
    FormatIndexBlock(packed.blocks[b], survivors, b, u, bs, image.Get());
    WriteIndexBlockSlot(records_, runs, b, bs, image.Get());
  }
  if (large) {
    Bitmap in_use(slots);
    if (!packed.blocks.empty()) in_use.MarkRange(0, static_cast<uint32_t>(packed.blocks.size()), true);
    WriteBitmapAttribute(view, kAttrBitmap, name, name_length, in_use, kCorruptIndexCode);
  }
  // 5. The root.
  holder = nullptr;
  const std::optional<MutableAttributeView> attr = view.FindAttr(&holder, kAttrIndexRoot, 0, name, name_length);
  if (!attr || attr->non_resident()) ThrowInternalError(13, kSiteFile, "Internal error: index root disappeared");
  FileRecord& record = holder != nullptr ? *holder : view.Base();
  const std::vector<uint8_t> node = RootNodeBytes(packed.root, survivors);
  MutableAttributeView resized =
      record.ResizeAttr(*attr, attr->value_offset() + 16 + static_cast<uint32_t>(node.size()));
  resized.set_value_length(16 + static_cast<uint32_t>(node.size()));
  std::memcpy(resized.value() + 16, node.data(), node.size());
  record.Save(nullptr);
  return true;
}

}  // namespace resizer
