// HFS+ extent lists: counting, lookups between fork and volume blocks, editing with the descriptor checks, sort-and-merge, and the extent-record buffer.
#include "fs/hfsplus/structures/hfsplus_extents.h"

#include "engine/engine_errors.h"

#include <cstring>

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x70100004;
// Slots per buffer of the extent list; the 65th extent opens a second buffer, and the first 64
// keep their addresses.
constexpr uint32_t kListBlock = 64;

[[noreturn]] void BadIndex(unsigned site) {
  ThrowInternalError(site, kSiteFile, "Internal error: Index of the array item is out of order");
}
[[noreturn]] void BadExtent(unsigned site) { ThrowInternalError(site, kSiteFile, "Internal error: Extent is corrupted"); }

// Tells whether c begins exactly where p ends; the sum is 64-bit so that an extent ending at the
// last block number cannot wrap to 0.
bool Touches(const ExtentDescriptorAndTypePair& p, const ExtentDescriptorAndTypePair& c) {
  return uint64_t{p.start_block()} + p.block_count() == c.start_block();
}
}  // namespace

ExtentDescriptorAndTypePair::ExtentDescriptorAndTypePair(const uint8_t* descriptor, uint32_t type) : type_(type) {
  std::memcpy(descriptor_, descriptor, kExtentDescriptorSize);
}

ExtentDescriptorAndTypePair::ExtentDescriptorAndTypePair(uint32_t start, uint32_t count, uint32_t type)
    : type_(type) {
  set(start, count);
}

// Both fields are stored big-endian, the byte order of the volume, so the descriptor can be copied
// into an extent record unchanged.
void ExtentDescriptorAndTypePair::set(uint32_t start, uint32_t count) {
  Common::PutBe32(descriptor_, start);
  Common::PutBe32(descriptor_ + 4, count);
}

// The last block is inclusive: start 100 with count 10 gives 100 to 109. A zero count needs its
// own answer because start + count - 1 would fall before the start.
BlockArea ExtentDescriptorAndTypePair::area() const {
  if (block_count() == 0) return {};
  return {start_block(), start_block() + block_count() - 1};
}

ExtentsDescriptorArray::ExtentsDescriptorArray() : extents_(kListBlock) {}

ExtentsDescriptorArray::ExtentsDescriptorArray(const ExtentsDescriptorArray& other) : extents_(kListBlock) {
  *this = other;
}

// Extent types are copied along with the descriptors, unlike AppendExtents, which marks its copies
// as new. The self test is needed because RemoveAll would empty the source before it is read.
ExtentsDescriptorArray& ExtentsDescriptorArray::operator=(const ExtentsDescriptorArray& other) {
  if (this == &other) return *this;
  extents_.RemoveAll();
  for (uint32_t i = 0; i < other.extent_count_; ++i) extents_.Add(*other.extents_.At(i));
  extent_count_ = other.extent_count_;
  block_count_ = other.block_count_;
  volume_index_ = other.volume_index_;
  return *this;
}

ExtentDescriptorAndTypePair* ExtentsDescriptorArray::Item(uint32_t i, unsigned site) const {
  if (i >= extent_count_) BadIndex(site);
  return extents_.At(i);
}

// Runs before any change, so a refused extent leaves the list and its totals as they were. It uses
// two site numbers, site and site + 1, so callers must leave the second one free.
void ExtentsDescriptorArray::CheckExtent(uint32_t start, uint32_t count, uint64_t new_total, unsigned site) const {
  // Start and count must be zero together: (0, 0) passes as an empty extent, while (0, 5) and (5,
  // 0) are refused.
  if ((start == 0) != (count == 0)) BadExtent(site);
  // NOTE: an extent past the last block number, or a list of more than 2^32 - 1
  // blocks, cannot be a fork of a volume; refusing them keeps every sum exact.
  if (uint64_t{start} + count > uint64_t{kMissingBlock} + 1 || new_total > kMissingBlock) BadExtent(site + 1);
}

// Callers run CheckExtent first. The totals change only after Add succeeds, so a failed allocation
// leaves them matching the list.
void ExtentsDescriptorArray::Append(const ExtentDescriptorAndTypePair& item) {
  extents_.Add(item);
  ++extent_count_;
  block_count_ += item.block_count();
}

const uint8_t* ExtentsDescriptorArray::GetExtentDescriptor(uint32_t i) const { return Item(i, 1)->descriptor(); }

ExtentDescriptor ExtentsDescriptorArray::GetExtent(uint32_t i) const {
  const ExtentDescriptorAndTypePair* e = Item(i, 2);
  return {e->start_block(), e->block_count()};
}

BlockArea ExtentsDescriptorArray::GetExtentArea(uint32_t i) const { return Item(i, 3)->area(); }

void ExtentsDescriptorArray::SetExtent(uint32_t i, uint32_t start, uint32_t count) {
  ExtentDescriptorAndTypePair* e = Item(i, 4);
  // The new total is computed in 64 bits so that an overflow is seen, not wrapped: a list of 100
  // blocks whose extent grows from 30 to 50 is checked as 120.
  CheckExtent(start, count, uint64_t{block_count_} - e->block_count() + count, 5);
  // Must come before set, which overwrites the old count subtracted here.
  block_count_ = block_count_ - e->block_count() + count;
  e->set(start, count);
}

// Sums the counts of the extents before i; with counts 10, 4 and 6, extent 2 starts at file block
// 14. The 32-bit sum cannot wrap because CheckExtent bounds the list's total.
uint32_t ExtentsDescriptorArray::GetFileBlockOfExtent(uint32_t i) const {
  if (i >= extent_count_) BadIndex(7);
  uint32_t s = 0;
  for (uint32_t k = 0; k < i; ++k) s += extents_.At(k)->block_count();
  return s;
}

uint32_t ExtentsDescriptorArray::GetFileBlockOfRecord(uint32_t r) const {
  // The 64-bit product is tested first; once it is below the 32-bit extent count, the plain
  // product on the next line cannot wrap.
  if (uint64_t{r} * kExtentsPerRecord >= extent_count_) BadIndex(8);
  return GetFileBlockOfExtent(r * kExtentsPerRecord);
}

// Returns the volume blocks from file block f to the end of its extent, not just one block. With
// extents (100, 10) and (200, 5), f = 12 skips 10 blocks and gives 202 to 204. A block past the
// end of the list raises the index error.
BlockArea ExtentsDescriptorArray::GetAreaFromFileBlock(uint32_t f) const {
  uint64_t s = 0;
  for (uint32_t i = 0; i < extent_count_; ++i) {
    const ExtentDescriptorAndTypePair* e = extents_.At(i);
    if (s + e->block_count() > f) {
      const uint32_t first = e->start_block() + static_cast<uint32_t>(f - s);
      return {first, e->start_block() + e->block_count() - 1};
    }
    s += e->block_count();
  }
  BadIndex(9);
}

// The reverse lookup: with extents (100, 10) and (200, 5), volume block 203 is file block 13.
// kMissingBlock is unambiguous as the failure answer, since the total never exceeds it and file
// blocks stay below the total.
uint32_t ExtentsDescriptorArray::GetFileBlockOfVolumeBlock(uint32_t b) const {
  if (b == 0) return kMissingBlock;
  uint32_t s = 0;
  for (uint32_t i = 0; i < extent_count_; ++i) {
    const ExtentDescriptorAndTypePair* e = extents_.At(i);
    if (e->block_count() != 0 && b >= e->start_block() && b - e->start_block() < e->block_count())
      return s + (b - e->start_block());
    s += e->block_count();
  }
  return kMissingBlock;
}

// Searches in list order and returns the overlap with its file block. With extents (100, 10) and
// (200, 5), area 105 to 202 yields 105 to 109 at file block 5.
AreaWithOffset ExtentsDescriptorArray::FindFirstOverlap(BlockArea& area, uint32_t volume_index) const {
  if (area.IsEmpty() || volume_index != volume_index_) return {};
  uint32_t s = 0;
  for (uint32_t i = 0; i < extent_count_; ++i) {
    const ExtentDescriptorAndTypePair* e = extents_.At(i);
    const BlockArea extent = e->area();
    const BlockArea piece = area.Intersection(extent);
    if (!piece.IsEmpty()) {
      // The caller's area shrinks to what follows the piece, here 110 to 202, so a repeated call
      // continues from there; it becomes empty when the piece reaches its end.
      area = piece.last < area.last ? BlockArea(piece.last + 1, area.last) : BlockArea();
      return {piece, s + (piece.first - extent.first)};
    }
    s += e->block_count();
  }
  return {};
}

uint32_t ExtentsDescriptorArray::GetMinExtentLength() const {
  if (extent_count_ == 0) return 0;
  uint32_t least = extents_.At(0)->block_count();
  for (uint32_t i = 1; i < extent_count_; ++i) {
    const uint32_t c = extents_.At(i)->block_count();
    if (c < least) least = c;
  }
  return least;
}

bool ExtentsDescriptorArray::IsSingleExtentBefore(const ExtentsDescriptorArray& other) const {
  if (this == &other || volume_index_ != other.volume_index_) return false;
  if (extent_count_ != 1 || other.extent_count_ <= 1) return false;
  const ExtentDescriptorAndTypePair* mine = extents_.At(0);
  // The comparison is strict, so a gap is required: (100, 10) is before an extent starting at 111
  // but not before one at 110.
  return uint64_t{mine->start_block()} + mine->block_count() < other.extents_.At(0)->start_block();
}

// True only when the extents, in list order, run without a gap from the area's first block. Equal
// lengths are checked first, so an unbroken run must also end at the area's last block.
bool ExtentsDescriptorArray::CoversArea(const BlockArea& area) const {
  if (block_count_ != area.GetLength()) return false;
  uint64_t next = area.first;
  for (uint32_t i = 0; i < extent_count_; ++i) {
    const ExtentDescriptorAndTypePair* e = extents_.At(i);
    if (e->start_block() != next) return false;
    next += e->block_count();
  }
  return true;
}

void ExtentsDescriptorArray::AddExtent(uint32_t start, uint32_t count) {
  uint8_t d[kExtentDescriptorSize];
  Common::PutBe32(d, start);
  Common::PutBe32(d + 4, count);
  AddExtents(d, 1);
}

void ExtentsDescriptorArray::AddExtents(const uint8_t* descriptors, uint32_t n) {
  for (uint32_t k = 0; k < n; ++k) {
    const ExtentDescriptorAndTypePair item(descriptors + kExtentDescriptorSize * k, kNewExtentType);
    // An all-zero descriptor marks the unused tail of an extent record, so reading stops there and
    // later descriptors are ignored.
    if (item.start_block() == 0 && item.block_count() == 0) return;
    CheckExtent(item.start_block(), item.block_count(), uint64_t{block_count_} + item.block_count(), 10);
    Append(item);
  }
}

void ExtentsDescriptorArray::AppendExtents(const ExtentsDescriptorArray& other) {
  if (this == &other) {
    // A copy first: the list grows while it is read.
    const ExtentsDescriptorArray source(other);
    AppendExtents(source);
    return;
  }
  for (uint32_t i = 0; i < other.extent_count_; ++i) {
    const ExtentDescriptorAndTypePair item(other.extents_.At(i)->descriptor(), kNewExtentType);
    CheckExtent(item.start_block(), item.block_count(), uint64_t{block_count_} + item.block_count(), 12);
    Append(item);
  }
}

// Only inserts before an existing extent; an index equal to the count is refused, so appending
// goes through AddExtents.
void ExtentsDescriptorArray::InsertExtent(uint32_t i, const uint8_t* descriptor) {
  if (i >= extent_count_) BadIndex(14);
  const ExtentDescriptorAndTypePair item(descriptor, kNewExtentType);
  CheckExtent(item.start_block(), item.block_count(), uint64_t{block_count_} + item.block_count(), 15);
  extents_.InsertAt(i, item);
  ++extent_count_;
  block_count_ += item.block_count();
}

void ExtentsDescriptorArray::RemoveExtent(uint32_t i) {
  // The count is read first because Remove destroys the item that holds it.
  const uint32_t count = Item(i, 17)->block_count();
  extents_.Remove(i);
  --extent_count_;
  block_count_ -= count;
}

// Expects to below from: the item is copied out before Remove destroys it, and to must still name
// an item after the removal for InsertAt to accept it.
void ExtentsDescriptorArray::MoveTo(uint32_t from, uint32_t to) {
  const ExtentDescriptorAndTypePair item = *extents_.At(from);
  extents_.Remove(from);
  extents_.InsertAt(to, item);
}

// An insertion sort on start blocks that joins an extent to the one it directly follows. For (20,
// 5), (40, 5), (25, 5), the third goes back past 40, meets the end of 20 to 24, and leaves (20,
// 10), (40, 5). A join keeps the earlier extent's type and leaves block_count_ unchanged.
void ExtentsDescriptorArray::SortAndMerge() {
  uint32_t i = 1;
  while (i < extent_count_) {
    ExtentDescriptorAndTypePair* c = extents_.At(i);
    ExtentDescriptorAndTypePair* p = extents_.At(i - 1);
    if (c->start_block() >= p->start_block()) {
      if (Touches(*p, *c)) {
        // Grow p before removing c, whose count is still needed; i stays put because the next
        // extent has moved into its place.
        p->set(p->start_block(), p->block_count() + c->block_count());
        extents_.Remove(i);
        --extent_count_;
      } else {
        ++i;
      }
      continue;
    }
    // Positions 0 to i - 1 are sorted: j extents among them start before c.
    uint32_t j = i;
    while (j > 0 && extents_.At(j - 1)->start_block() >= c->start_block()) --j;
    if (j > 0 && Touches(*extents_.At(j - 1), *c)) {
      ExtentDescriptorAndTypePair* before = extents_.At(j - 1);
      before->set(before->start_block(), before->block_count() + c->block_count());
      extents_.Remove(i);
      --extent_count_;
      continue;
    }
    MoveTo(i, j);
    ++i;
  }
}

void ExtentsDescriptorArray::Clear() {
  // The slot buffers stay: the movers empty and refill their lists per fork.
  extents_.RemoveAll();
  extent_count_ = 0;
  block_count_ = 0;
}

void ExtentsDescriptorArray::SetExtentType(uint32_t i, uint32_t type) { Item(i, 18)->set_type(type); }

uint32_t ExtentsDescriptorArray::GetExtentType(uint32_t i) const { return Item(i, 19)->type(); }

void ExtentsDescriptorArray::SetAllExtentTypes(uint32_t type) {
  for (uint32_t i = 0; i < extent_count_; ++i) extents_.At(i)->set_type(type);
}

// The result points into the list's single record buffer, so the next call overwrites it.
const uint8_t* ExtentsDescriptorArray::GetExtentRecord(uint32_t r) {
  if (r >= GetRecordCount()) BadIndex(20);
  // Clearing first leaves zero descriptors after the last extent when the final record is only
  // partly filled, and drops the previous call's content.
  std::memset(record_, 0, sizeof record_);
  for (uint32_t k = 0; k < kExtentsPerRecord && r * kExtentsPerRecord + k < extent_count_; ++k)
    std::memcpy(record_ + kExtentDescriptorSize * k, extents_.At(r * kExtentsPerRecord + k)->descriptor(),
                kExtentDescriptorSize);
  return record_;
}

}  // namespace hfsplus
}  // namespace resizer
