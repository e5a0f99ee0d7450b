// HFS+ containers: the edge lists of arrays, slot buffers, pools and buffered arrays, the index-type bounds, and a randomized model test of Pool and BufferedArray against std::vector.
#include "fs/hfsplus/structures/hfsplus_buffered_array.h"
#include "fs/hfsplus/structures/hfsplus_pools.h"
#include "fs/hfsplus/structures/hfsplus_record_buffers.h"

#include "tests/fs/hfsplus/hfsplus_error_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace {

using namespace resizer::hfsplus;
using hfsplus_test::ErrorTextOf;
using hfsplus_test::kIndexError;
using hfsplus_test::kNoSpaceError;
using hfsplus_test::kNullError;

// Counts its live instances, so tests see every destructor run exactly once.
struct Counted {
  // Shared by every test here and compared with absolute values, so a test that left an instance
  // behind would upset the counts of the next one.
  static int live;
  int value;
  explicit Counted(int v) : value(v) { ++live; }
  // Copies must count as well: Add(Counted(i)) builds a temporary whose destructor lowers the
  // count again. No move constructor is declared, so an rvalue comes through here too.
  Counted(const Counted& o) : value(o.value) { ++live; }
  virtual ~Counted() { --live; }
};
int Counted::live = 0;

// Reads by index through At, so a comparison with a vector checks the order of items across block
// borders and not just which values are stored.
template <typename PoolT>
std::vector<uint32_t> PoolContents(const PoolT& pool) {
  std::vector<uint32_t> out;
  for (uint64_t i = 0; i < pool.GetItemCount(); ++i) out.push_back(*pool.At(static_cast<uint32_t>(i)));
  return out;
}

TEST(HfsPlusContainers, ArraysAndSlotBuffers) {
  // The index type is 8 bits wide, so 255 items are the largest count it can express.
  TemplateArray<uint32_t, uint8_t> full(255);
  for (int i = 0; i < 255; ++i) full.Append(static_cast<uint32_t>(i));
  EXPECT_EQ(ErrorTextOf([&] { full.Append(7); }), kNoSpaceError);
  EXPECT_EQ(full.GetCount(), 255);
  // The array is full and the index is past its end: the index error is the one reported.
  EXPECT_EQ(ErrorTextOf([&] { full.InsertAt(255, 7); }), kIndexError);
  // Unlike Append, an insert into a full array succeeds. The last item, 254, is pushed out and
  // held as the taken item, and the others move up one, so 253 goes from index 253 to 254.
  full.InsertAt(0, 1000);
  EXPECT_EQ(full.GetCount(), 255);
  EXPECT_TRUE(full.HasTakenItem());
  EXPECT_EQ(*full.GetTakenItem(), 254u);
  EXPECT_EQ(*full.At(0), 1000u);
  EXPECT_EQ(*full.At(254), 253u);

  TemplateArray<uint32_t, uint32_t> small(4);
  small.Append(1);
  small.Append(2);
  small.RemoveAt(1);
  EXPECT_EQ(small.GetCount(), 1u);
  // Index 1 is within the capacity of 4 but past the one item left; access is bounded by the
  // count, and so is TakeFront.
  EXPECT_EQ(ErrorTextOf([&] { small.At(1); }), kIndexError);
  EXPECT_EQ(ErrorTextOf([&] { small.TakeFront(2); }), kIndexError);

  TemplateBuffer<uint32_t, uint64_t> slots(3);
  void* s0 = slots.AllocateItem();
  void* s1 = slots.AllocateItem();
  slots.AllocateItem();
  EXPECT_TRUE(slots.IsFull());
  EXPECT_EQ(ErrorTextOf([&] { slots.AllocateItem(); }), kNoSpaceError);
  slots.FreeItem(1);
  EXPECT_EQ(slots.AllocateItem(), s1);
  EXPECT_NE(s0, s1);
  slots.FreeItem(0);
  // A slot that is already free is refused like one outside the buffer. Neither failed call
  // changes the count: 3 taken, one freed, one taken again, one freed leaves 2.
  EXPECT_EQ(ErrorTextOf([&] { slots.FreeItem(0); }), kIndexError);
  EXPECT_EQ(ErrorTextOf([&] { slots.FreeItem(9); }), kIndexError);
  EXPECT_EQ(slots.GetCount(), 2u);

  MemoryBuffer none(0, 16);
  EXPECT_EQ(ErrorTextOf([&] { none.GetItem(0); }), kIndexError);
  MemoryBuffer page(4, 10);
  // Items lie back to back without padding: 3 items of 10 bytes each are 30 bytes.
  EXPECT_EQ(page.GetItem(3) - page.GetItem(0), 30);
  EXPECT_EQ(ErrorTextOf([&] { page.GetItem(4); }), kIndexError);

  TemplatePtr<Counted> holder(new Counted(1));
  // Reset deletes the item held before, even when the new pointer is null; after that Get raises
  // instead of returning null.
  holder.Reset(nullptr);
  EXPECT_EQ(Counted::live, 0);
  EXPECT_EQ(ErrorTextOf([&] { holder.Get(); }), kNullError);
}

TEST(HfsPlusContainers, PoolEdges) {
  DataPool<uint32_t, uint32_t> fresh(3);
  EXPECT_EQ(ErrorTextOf([&] { fresh.Locate(0); }), kIndexError);
  EXPECT_EQ(ErrorTextOf([] { DataPool<uint32_t, uint32_t> zero(0); }), hfsplus_test::kConstructError);
  for (uint32_t i = 0; i < 4; ++i) fresh.PushBack(i);
  EXPECT_EQ(fresh.GetBlockCount(), 2u);
  // With 3 items per block, item 3 is in block 3 / 3 = 1 at place 3 % 3 = 0.
  EXPECT_TRUE(fresh.Locate(3) == ArrayAndItemIndexPair<uint32_t>(1, 0));

  DataPool<uint32_t, uint32_t> seven(3);
  for (uint32_t i = 0; i < 7; ++i) seven.PushBack(i);
  // Compact removes the item at the index and closes the gap across blocks. The 7 items filled
  // blocks as 3 + 3 + 1; the 6 left fit in two, so the emptied third block is released.
  seven.Compact(1);
  EXPECT_EQ(PoolContents(seven), (std::vector<uint32_t>{0, 2, 3, 4, 5, 6}));
  EXPECT_EQ(seven.GetBlockCount(), 2u);
  EXPECT_TRUE(seven.Locate(5) == ArrayAndItemIndexPair<uint32_t>(1, 2));

  DataPool<uint32_t, uint32_t> one(3);
  one.PushBack(9);
  // The last remaining block is kept even when its only item goes.
  one.Compact(0);
  EXPECT_EQ(one.GetBlockCount(), 1u);
  EXPECT_EQ(one.GetItemCount(), 0u);

  DataPool<uint32_t, uint32_t> four(3);
  for (uint32_t i = 0; i < 4; ++i) four.PushBack(i);
  four.Compact(3);
  EXPECT_EQ(four.GetBlockCount(), 1u);
  four.Compact(0);
  EXPECT_EQ(PoolContents(four), (std::vector<uint32_t>{1, 2}));

  DataPool<uint32_t, uint32_t> pairs(2);
  for (uint32_t v : {10u, 11u, 12u, 13u}) pairs.PushBack(v);
  // Both blocks of 2 are full, so the insert carries an item over from each block to the next, and
  // 13 ends up in a new third block.
  pairs.InsertAt(0, 99);
  EXPECT_EQ(PoolContents(pairs), (std::vector<uint32_t>{99, 10, 11, 12, 13}));
  EXPECT_EQ(pairs.GetBlockCount(), 3u);

  DataPool<uint32_t, uint32_t> five(1);
  for (uint32_t i = 0; i < 5; ++i) five.PushBack(i);
  // Clear drops the items and all blocks but one, while the table of block holders keeps its size.
  // Four more buffers bring the pool back to five blocks without the table growing.
  five.Clear();
  EXPECT_EQ(five.GetBlockCount(), 1u);
  const uint32_t table = five.GetTableSize();
  EXPECT_GE(table, 5u);
  for (int i = 0; i < 4; ++i) five.AddBuffer();
  EXPECT_EQ(five.GetTableSize(), table);  // the holders are reused
}

TEST(HfsPlusContainers, IndexTypeBoundsRefuseWithoutChange) {
  DataPool<uint32_t, uint8_t> pool(1);  // one item per block: 255 blocks
  for (uint32_t i = 0; i < 255; ++i) pool.PushBack(i);
  EXPECT_EQ(ErrorTextOf([&] { pool.PushBack(1); }), kNoSpaceError);
  // An insert at the front would shift every item, so the limit has to be found before anything
  // moves; the last item still being 254 shows that it was.
  EXPECT_EQ(ErrorTextOf([&] { pool.InsertAt(0, 1); }), kNoSpaceError);
  EXPECT_EQ(pool.GetItemCount(), 255u);
  EXPECT_EQ(*pool.At(254), 254u);

  BufferedArray<uint32_t, uint8_t> list(3);
  for (uint32_t i = 0; i < 255; ++i) list.Add(i);
  EXPECT_EQ(ErrorTextOf([&] { list.Add(1); }), kNoSpaceError);
  EXPECT_EQ(ErrorTextOf([&] { list.InsertAt(3, 1); }), kNoSpaceError);
  EXPECT_EQ(list.GetCount(), 255);
  EXPECT_EQ(*list.At(254), 254u);

  // The same address is added 255 times, which works only because the list borrows: an owning list
  // would delete this local object over and over.
  ArrayOfPointers<Counted, uint8_t, PointersBehavior::BorrowsItems> pointers(8);
  Counted c(1);
  for (int i = 0; i < 255; ++i) pointers.Add(&c);
  EXPECT_EQ(ErrorTextOf([&] { pointers.Add(&c); }), kNoSpaceError);
  // The list is still full here, yet a null pointer gives the null error: that check comes before
  // the one for space.
  EXPECT_EQ(ErrorTextOf([&] { pointers.Add(nullptr); }), kNullError);
  EXPECT_EQ(pointers.GetCount(), 255);
}

TEST(HfsPlusContainers, OwningPointerListsDeleteTheirItems) {
  {
    ArrayOfPointers<Counted, uint32_t, PointersBehavior::OwnsItems> owning(2);
    for (int i = 0; i < 5; ++i) owning.Add(new Counted(i));
    // Remove deletes the item as well as its entry, and later items move down: value 2 is now at
    // index 1, and index 4 equals the count and is refused.
    owning.Remove(1);
    EXPECT_EQ(Counted::live, 4);
    EXPECT_EQ(owning.At(1)->value, 2);
    EXPECT_EQ(ErrorTextOf([&] { owning.Remove(4); }), kIndexError);
  }
  EXPECT_EQ(Counted::live, 0);
  Counted a(1), b(2);
  {
    ArrayOfPointers<Counted, uint32_t, PointersBehavior::BorrowsItems> borrowing(2);
    borrowing.Add(&a);
    borrowing.Add(&b);
    // Neither Remove nor Clear may delete here, as both objects are locals of the test.
    borrowing.Remove(0);
    borrowing.Clear();
  }
  EXPECT_EQ(Counted::live, 2);
}

// RemoveAll destroys the items like Clear but keeps the slot buffers: the
// next items take the same slots, lowest first, a freed slot before a new one.
TEST(HfsPlusContainers, BufferedArraysEmptiedKeepTheirSlotBuffers) {
  {
    // Three slots per buffer, so five items take two buffers.
    BufferedArray<Counted, uint32_t> list(3);
    std::vector<Counted*> slots;
    for (int i = 0; i < 5; ++i) slots.push_back(list.Add(Counted(i)));
    EXPECT_EQ(list.storage().GetBufferCount(), 2u);
    // Frees a slot in the middle. List order and slot order part from here on: the item added next
    // takes slot 1 but stands last, at index 4.
    list.Remove(1);
    EXPECT_EQ(list.Add(Counted(9)), slots[1]);  // the hole in the first buffer
    EXPECT_EQ(list.At(3)->value, 4);
    EXPECT_EQ(list.At(4)->value, 9);
    list.RemoveAll();
    EXPECT_EQ(Counted::live, 0);
    EXPECT_EQ(list.GetCount(), 0u);
    EXPECT_EQ(list.storage().GetBufferCount(), 2u);
    EXPECT_EQ(list.storage().GetPositionCount(), 0u);
    // Four items fill the first buffer and go on into the second, so reuse is checked across the
    // border between them.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(list.Add(Counted(10 + i)), slots[i]);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(list.At(i)->value, static_cast<int>(10 + i));
    EXPECT_EQ(ErrorTextOf([&] { list.At(4); }), kIndexError);
  }
  EXPECT_EQ(Counted::live, 0);
}

TEST(HfsPlusContainers, BufferedArraysKeepAddresses) {
  FreeSpaceArray spaces;
  FreeSpace* first = spaces.Add(FreeSpace(BlockArea(1, 2), kSourceVolume));
  spaces.Add(FreeSpace(BlockArea(3, 4), kSourceVolume));
  spaces.Add(FreeSpace(BlockArea(5, 6), kSourceVolume));
  spaces.Add(FreeSpace(BlockArea(7, 8), kDestinationVolume));
  spaces.Remove(0);
  FreeSpace* reused = spaces.Add(FreeSpace(BlockArea(9, 10), kSourceVolume));
  EXPECT_EQ(reused, first);  // slot 0 of the first buffer again
  EXPECT_EQ(spaces.At(3)->GetArea(), BlockArea(9, 10));  // yet last in list order

  std::vector<FreeSpace*> before;
  for (uint8_t i = 0; i < 3; ++i) before.push_back(spaces.At(i));
  // Only the list order shifts on an insert; the items stay in their slots, so pointers given out
  // earlier remain valid at an index one higher.
  spaces.InsertAt(0, FreeSpace(BlockArea(11, 12), kSourceVolume));
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(spaces.At(i + 1), before[i]);
  // The list holds 5 items, so index 5 is its end: InsertAt needs an existing item to insert
  // before and does not append.
  EXPECT_EQ(ErrorTextOf([&] { spaces.InsertAt(5, FreeSpace(BlockArea(1, 1), 0)); }), kIndexError);

  {
    BufferedArray<Counted, uint32_t> counted(3);
    EXPECT_EQ(counted.storage().GetBufferCount(), 1u);
    for (int i = 0; i < 5; ++i) counted.Add(Counted(i));
    counted.Remove(2);
    EXPECT_EQ(Counted::live, 4);
    // Clear gives up all slot buffers, including the one the array was built with, and the next
    // Add makes a new one. RemoveAll, by contrast, keeps them.
    counted.Clear();
    EXPECT_EQ(Counted::live, 0);
    EXPECT_EQ(counted.storage().GetBufferCount(), 0u);
    counted.Add(Counted(7));
    EXPECT_EQ(counted.storage().GetBufferCount(), 1u);
  }
  EXPECT_EQ(Counted::live, 0);
}

TEST(HfsPlusContainers, RecordBuffers) {
  RecordBufferArray store(8, 32);
  std::vector<uint8_t*> slot_of;
  for (uint8_t i = 0; i < 9; ++i) {
    // Record i has i + 1 bytes of value 0xA0 + i, so record 8 is 9 bytes of 0xA8 and a mixed-up
    // slot or length would show.
    const std::vector<uint8_t> bytes(i + 1u, static_cast<uint8_t>(0xA0 + i));
    EXPECT_EQ(store.AddRecord(bytes.data(), static_cast<uint16_t>(bytes.size())), i);
    slot_of.push_back(store.GetRecord(i).data);
  }
  EXPECT_EQ(store.GetPageCount(), 2);
  EXPECT_TRUE(store.LocateSlot(8) == ArrayAndItemIndexPair<uint16_t>(1, 0));
  // Two pages of 8 slots give slots 0 to 15.
  EXPECT_EQ(ErrorTextOf([&] { store.LocateSlot(16); }), kIndexError);
  EXPECT_EQ(store.GetRecord(8).length, 9);
  EXPECT_EQ(store.GetRecord(8).data[8], 0xA8);
  store.RemoveRecord(0);
  EXPECT_EQ(store.GetRecordCount(), 8u);
  EXPECT_EQ(store.GetRecord(0).data, slot_of[1]);  // later records moved down one place
  const uint32_t again = store.AddEmptyRecord(5);
  EXPECT_EQ(again, 8u);  // last in record order
  EXPECT_EQ(store.GetRecord(again).data, slot_of[0]);  // in the freed slot 0, zero-filled
  // The whole 32-byte slot is compared although the record asks for 5 bytes, so nothing of the
  // removed record may remain.
  EXPECT_EQ(std::vector<uint8_t>(slot_of[0], slot_of[0] + 32), std::vector<uint8_t>(32, 0));
  EXPECT_EQ(ErrorTextOf([&] { store.AddEmptyRecord(33); }), kNoSpaceError);
  EXPECT_EQ(ErrorTextOf([&] { store.GetRecord(9); }), kIndexError);

  RecordBufferArray three(4, 8);
  for (int i = 0; i < 3; ++i) three.AddEmptyRecord(4);
  three.RemoveRecord(1);
  EXPECT_EQ(three.GetRecordCount(), 2u);

  RecordBufferTree tree(2, 4, 16);
  EXPECT_EQ(tree.GetArrayCount(), 2);
  // The tree starts with two arrays, so the added one has index 2, and the pointer returned refers
  // to that same array.
  tree.AddArray()->AddEmptyRecord(3);
  EXPECT_EQ(tree.GetArray(2)->GetRecordCount(), 1u);
  EXPECT_EQ(ErrorTextOf([&] { tree.GetArray(3); }), kIndexError);
}

TEST(HfsPlusContainers, RandomizedAgainstVector) {
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failure at a
  // given step can be repeated.
  std::mt19937 rng(38);
  DataPool<uint32_t, uint32_t> pool(3);
  BufferedArray<Counted, uint16_t> list(5);
  std::vector<uint32_t> pool_model;
  std::vector<std::pair<int, Counted*>> list_model;  // value and the address it was given
  for (int step = 0; step < 20000; ++step) {
    const uint32_t op = rng() % 100;
    const uint32_t v = rng();
    // Of 100 draws, 45 append, 20 insert, 33 remove and 2 clear. Each branch changes pool and list
    // alike, so both models have the same length and the test for an empty pool model also guards
    // the modulo by the list model's size. An insert or removal drawn while they are empty does
    // nothing.
    if (op < 45) {
      pool.PushBack(v);
      pool_model.push_back(v);
      list_model.emplace_back(static_cast<int>(v), list.Add(Counted(static_cast<int>(v))));
    } else if (op < 65 && !pool_model.empty()) {
      const uint32_t i = rng() % pool_model.size();
      pool.InsertAt(i, v);
      pool_model.insert(pool_model.begin() + i, v);
      const uint16_t k = static_cast<uint16_t>(rng() % list_model.size());
      list_model.insert(list_model.begin() + k, {static_cast<int>(v), list.InsertAt(k, Counted(static_cast<int>(v)))});
    } else if (op < 98 && !pool_model.empty()) {
      const uint32_t i = rng() % pool_model.size();
      pool.Compact(i);
      pool_model.erase(pool_model.begin() + i);
      const uint16_t k = static_cast<uint16_t>(rng() % list_model.size());
      list.Remove(k);
      list_model.erase(list_model.begin() + k);
    } else if (op >= 98) {
      pool.Clear();
      pool_model.clear();
      list.Clear();
      list_model.clear();
    }
    // A full comparison walks every item, so it runs on each 97th step. The last step is named
    // separately because 19999 is not a multiple of 97 and the final state would otherwise go
    // unchecked.
    if (step % 97 == 0 || step == 19999) {
      ASSERT_EQ(PoolContents(pool), pool_model) << step;
      ASSERT_EQ(list.GetCount(), list_model.size()) << step;
      // Catches an item destroyed twice or not at all, which comparing the stored values alone
      // could miss.
      ASSERT_EQ(Counted::live, static_cast<int>(list_model.size())) << step;
      for (uint16_t k = 0; k < list.GetCount(); ++k) {
        ASSERT_EQ(list.At(k), list_model[k].second) << step;  // the address never changed
        ASSERT_EQ(list.At(k)->value, list_model[k].first) << step;
      }
    }
  }
}

}  // namespace
