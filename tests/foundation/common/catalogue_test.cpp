// The message catalogue: the texts loaded at start-up and the loader's checks.
#include "foundation/common/catalogue.h"
#include "foundation/common/error_record.h"
#include "foundation/files/catalogue_loader.h"
#include "foundation/files/file_errors.h"
#include "foundation/files/read_exact.h"

#include "foundation/common/utf8.h"
#include "foundation/files/buf_ifile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Converts a UTF-16 entry to UTF-8 so it can be compared with plain literals. The first tests here
// go through the process-wide catalogue and its accessors; the LoadMessageCatalogue tests instead
// pass their own table and pool and swap the global opener, so they can feed in hand-made bytes.
std::string Utf8Of(unsigned index) {
  std::string text;
  Common::WideToUtf8(text, Common::CatalogueText(index), ~0u);
  return text;
}

TEST(Catalogue, TextsTheLibraryReadsAreLoaded) {
  const std::vector<std::pair<unsigned, const char*>> table = {
      {15, "Cannot load the dynamic library."},
      {118, "The end of the file has been reached."},
      {135, "The specified file does not exist."},
      {160, "The operation is not supported."},
      {198, "Failed to reread the partition table. The changes will take effect only after the machine restart."},
      {225, "Cannot get access to the NDAS device in the 'read-only' mode."},
      {262, "Partition with bad blocks cannot be resized"},
      {288, "File System is too large for 32-bit version."},
      {300, "Write error"},
  };
  for (const auto& [index, text] : table) EXPECT_EQ(Utf8Of(index), text) << index;
}

TEST(Catalogue, ConcurrentFirstTextsLoadItOnce) {
  // The catalogue is read at the first text: threads asking at once all wait
  // for the one read and get the same texts, the pool published once.
  constexpr int kThreads = 8;
  // Sized before the threads start, so no reallocation happens while they run, and each thread
  // writes only its own slot. That makes a lock unnecessary.
  std::vector<const unsigned short*> texts(kThreads);
  std::vector<const char*> words(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while earlier threads may still
    // be running.
    threads.emplace_back([&, i] {
      texts[i] = Common::CatalogueText(135);
      words[i] = Common::CatalogueAnsiText(26);
    });
  }
  // All threads must be joined before the slots are read.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    // These compare addresses, not contents: a thread that got its text from a separately loaded
    // pool would show a different pointer even with equal text.
    EXPECT_EQ(texts[i], texts[0]) << i;
    EXPECT_EQ(words[i], words[0]) << i;
  }
  EXPECT_EQ(Utf8Of(135), "The specified file does not exist.");
  EXPECT_STREQ(words[0], "windows-850");
  const void* begin = nullptr;
  const void* end = nullptr;
  Common::GetCataloguePool(&begin, &end);
  // The pool range is half-open, and the returned text must point into it rather than at a copy.
  EXPECT_TRUE(begin <= static_cast<const void*>(texts[0]) && static_cast<const void*>(texts[0]) < end);
}

TEST(Catalogue, EightBitEntries) {
  const std::vector<std::pair<unsigned, const char*>> table = {
      {25, "windows-1252"}, {26, "windows-850"}, {27, "iso-8859-1"},
      {236, "0x0409"},      {303, "en_US"},      {343, "iso10646-1,iso8859-1"},
  };
  for (const auto& [index, text] : table) {
    EXPECT_STREQ(Common::CatalogueAnsiText(index), text) << index;
    // Asked for as UTF-16 they are empty rather than misread.
    EXPECT_EQ(Common::CatalogueText(index)[0], 0) << index;
  }
}

TEST(Catalogue, EveryUtf16EntryIsNonEmptyAndAligned) {
  for (unsigned i = 0; i < Common::kCatalogueEntryCount; ++i) {
    // CatalogueText gives an empty text for 8-bit entries, so the non-empty check below would fail
    // on them.
    if (Common::IsCatalogueAnsiEntry(i)) continue;
    const unsigned short* text = Common::CatalogueText(i);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(text) % alignof(unsigned short), 0u) << i;
    EXPECT_NE(text[0], 0) << i;
  }
}

TEST(Catalogue, IndexesOutsideTheTableGiveEmptyTexts) {
  for (unsigned index : {345u, 1000u, ~0u}) {
    // An assertion that stops the test, since the next line dereferences the pointer.
    ASSERT_NE(Common::CatalogueText(index), nullptr);
    EXPECT_EQ(Common::CatalogueText(index)[0], 0);
    EXPECT_STREQ(Common::CatalogueAnsiText(index), "");
  }
  EXPECT_STREQ(Common::CatalogueAnsiText(135), "");  // a UTF-16 entry
}

// ---- The loader over hand-made catalogues --------------------------------

void PutLe32(Bytes& out, uint32_t v) {
  // Lowest byte first, whatever the host order: 0x0102 is appended as 02 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A catalogue with the given offsets and pool; `count` defaults to the
// number of offsets.
Bytes MakeCatalogue(const std::vector<uint32_t>& offsets, const Bytes& pool, int count = -1,
                    int pool_size = -1) {
  Bytes out;
  // The layout is entry count, pool size, offsets, then pool. A negative argument means the true
  // size is written; any other value goes in as given, which lets a test make the header disagree
  // with the data. Three offsets and a 12-byte pool give 8 + 12 + 12 = 32 bytes.
  PutLe32(out, count < 0 ? static_cast<uint32_t>(offsets.size()) : static_cast<uint32_t>(count));
  PutLe32(out, pool_size < 0 ? static_cast<uint32_t>(pool.size()) : static_cast<uint32_t>(pool_size));
  for (uint32_t o : offsets) PutLe32(out, o);
  out.insert(out.end(), pool.begin(), pool.end());
  return out;
}

// Three UTF-16 entries "A", "BC", "" at offsets 0, 4, 10.
Bytes ThreePool() { return {'A', 0, 0, 0, 'B', 0, 'C', 0, 0, 0, 0, 0}; }
// "A" takes 2 bytes plus a 2-byte terminator, so "BC" starts at 4; its 4 + 2 bytes put the empty
// text at 10, where only a terminator remains and the pool ends at 12.
const std::vector<uint32_t> kThreeOffsets = {0, 4, 10};

// Global because the opener lambda captures nothing and has to find the bytes by itself. It holds
// one catalogue at a time, so the newest FakeCatalogue decides what is read.
Bytes g_fake_resource;

// Points the loader at g_fake_resource for the life of the object.
class FakeCatalogue {
 public:
  // The initializer saves the current opener before the body replaces it, so objects may nest as
  // long as they are destroyed in reverse order.
  explicit FakeCatalogue(Bytes bytes) : saved_(Common::g_catalogue_opener) {
    g_fake_resource = std::move(bytes);
    Common::g_catalogue_opener = [](const char*) -> std::unique_ptr<si_file> {
      return std::make_unique<buf_ifile<unsigned char>>(g_fake_resource.data(),
                                                        static_cast<uint32_t>(g_fake_resource.size()), false);
    };
  }
  // Running in the destructor, the restore also happens when a failed ASSERT returns from the test
  // early.
  ~FakeCatalogue() { Common::g_catalogue_opener = saved_; }

 private:
  Common::ResourceOpener saved_;
};

TEST(LoadMessageCatalogue, WellFormedCatalogueFillsTheTable) {
  FakeCatalogue fake(MakeCatalogue(kThreeOffsets, ThreePool()));
  const void* table[3] = {};
  Common::CataloguePool pool;
  ASSERT_TRUE(Common::LoadMessageCatalogue("orvik.msg", table, 3, pool));
  ASSERT_EQ(pool.size, 12u);
  EXPECT_EQ(table[0], pool.bytes.get());  // entry 0 is the text at pool offset 0
  // Table entries point into the pool's own buffer, so they stay valid only while the pool keeps
  // its bytes.
  EXPECT_EQ(table[1], pool.bytes.get() + 4);
  EXPECT_EQ(table[2], pool.bytes.get() + 10);
  EXPECT_EQ(std::memcmp(pool.bytes.get(), ThreePool().data(), 12), 0);
}

TEST(LoadMessageCatalogue, RefusesMalformedCatalogues) {
  Bytes unterminated = ThreePool();
  // Bytes 10 and 11 were the final terminator. With 'D' there the last unit is 0x0044 and no room
  // is left for a zero unit.
  unterminated[10] = 'D';  // the last entry runs to the end of the pool
  Bytes odd_pool = ThreePool();
  // MakeCatalogue derives the pool size from this vector, so the header honestly says 11 and only
  // the half terminator is wrong.
  odd_pool.pop_back();  // the last entry's terminator is cut in half
  Bytes with_extra = MakeCatalogue(kThreeOffsets, ThreePool());
  // Now 33 bytes, where the header accounts for 32.
  with_extra.push_back(0);
  Bytes cut = MakeCatalogue(kThreeOffsets, ThreePool());
  // Now 31 bytes, while the header still announces a 12-byte pool.
  cut.resize(cut.size() - 1);
  struct Case {
    const char* what;
    Bytes catalogue;
  };
  // Each catalogue is loaded with an expected count of 3. Offset 12 equals the pool size and so is
  // the first one outside it; three offsets of 0 into an empty pool fail because not even a
  // terminator can be there.
  const std::vector<Case> cases = {
      {"empty resource", {}},
      {"header only", MakeCatalogue({}, {}, 3, 12)},
      {"one entry too few", MakeCatalogue({0, 4}, ThreePool())},
      {"one entry too many", MakeCatalogue({0, 4, 10, 10}, ThreePool())},
      {"first offset not 0", MakeCatalogue({2, 4, 10}, ThreePool())},
      {"offset at the end of the pool", MakeCatalogue({0, 4, 12}, ThreePool())},
      {"offset far outside the pool", MakeCatalogue({0, 4, 0x7FFFFFFF}, ThreePool())},
      {"UTF-16 entry at an odd offset", MakeCatalogue({0, 5, 10}, ThreePool())},
      {"entry without terminator", MakeCatalogue(kThreeOffsets, unterminated)},
      {"terminator cut by the pool's end", MakeCatalogue(kThreeOffsets, odd_pool)},
      {"empty pool", MakeCatalogue({0, 0, 0}, {})},
      {"pool size larger than the resource", MakeCatalogue(kThreeOffsets, ThreePool(), -1, 13)},
      {"pool size beyond any catalogue", MakeCatalogue(kThreeOffsets, ThreePool(), -1, 0x7FFFFFFF)},
      {"bytes after the pool", with_extra},
      {"truncated pool", cut},
  };
  for (const Case& c : cases) {
    // Built inside the loop, so each case installs its bytes and restores the opener before the
    // next one.
    FakeCatalogue fake(c.catalogue);
    const void* table[3] = {};
    Common::CataloguePool pool;
    EXPECT_FALSE(Common::LoadMessageCatalogue("orvik.msg", table, 3, pool)) << c.what;
    // A refused load must leave the first table slot and the pool null, not partly filled.
    EXPECT_EQ(table[0], nullptr) << c.what;
    EXPECT_EQ(pool.bytes, nullptr) << c.what;
  }
}

TEST(LoadMessageCatalogue, MissingResourceFails) {
  // Saved and restored by hand, since FakeCatalogue always supplies a stream. Only EXPECT checks
  // stand in between, so the restore is reached even when one fails.
  Common::ResourceOpener saved = Common::g_catalogue_opener;
  Common::g_catalogue_opener = [](const char*) -> std::unique_ptr<si_file> { return nullptr; };
  const void* table[3] = {};
  Common::CataloguePool pool;
  EXPECT_FALSE(Common::LoadMessageCatalogue("orvik.msg", table, 3, pool));
  Common::g_catalogue_opener = saved;
}

TEST(LoadMessageCatalogue, EightBitEntriesNeedOnlyAByteTerminator) {
  // Entries 0 to 24 share the UTF-16 text "A"; 25 to 27 are 8-bit texts, so
  // an odd offset (27 starts at 9) and a single 0 byte are fine there.
  const Bytes pool = {'A', 0, 0, 0, 'x', 0, 'a', 'b', 0, 'w', 0};
  // All entries start at offset 0; the three 8-bit ones then get "x" at 4, "ab" at 6 and "w" at 9,
  // each followed by a single 0 byte.
  std::vector<uint32_t> offsets(28, 0);
  offsets[25] = 4;
  offsets[26] = 6;
  offsets[27] = 9;
  FakeCatalogue fake(MakeCatalogue(offsets, pool));
  const void* table[28] = {};
  Common::CataloguePool loaded;
  ASSERT_TRUE(Common::LoadMessageCatalogue("orvik.msg", table, 28, loaded));
  EXPECT_STREQ(static_cast<const char*>(table[25]), "x");
  EXPECT_STREQ(static_cast<const char*>(table[26]), "ab");
  EXPECT_STREQ(static_cast<const char*>(table[27]), "w");

  // The same bytes with entry 27 missing its 0 byte are refused.
  Bytes cut = pool;
  // The pool now ends in 'w', 'v', so entry 27 runs to the end without a terminator.
  cut.back() = 'v';
  // A second fake while the first is alive: it replaces the shared bytes, and reverse destruction
  // puts back the first fake's opener, then the original.
  FakeCatalogue bad(MakeCatalogue(offsets, cut));
  Common::CataloguePool refused;
  EXPECT_FALSE(Common::LoadMessageCatalogue("orvik.msg", table, 28, refused));
}

// ---- ReadExact ------------------------------------------------------------

TEST(ReadExact, ShortReadRecordsEndOfFileOnce) {
  const Bytes data = {1, 2, 3};
  buf_ifile<unsigned char> file(data.data(), 3, false);
  unsigned char out[8] = {};
  Common::ReadExact(file, out, 2);
  EXPECT_TRUE(file.good());
  // One of the three bytes is left, so asking for 4 comes up short and records the error; the
  // earlier read of 2 was met in full and left the stream good.
  Common::ReadExact(file, out, 4);
  EXPECT_EQ(file.error().GetCode(), Common::kFileEndOfFile);
  std::basic_string<unsigned short> text;
  file.error().GetText(text);
  EXPECT_EQ(text, std::basic_string<unsigned short>(Common::CatalogueText(118)));

  // A stream that already holds an error keeps it.
  buf_ifile<unsigned char> failed(data.data(), 3, false);
  // This call is used only to put a not-supported error into the stream. Reading 8 of 3 bytes
  // would otherwise record end of file, so the code checked below shows that the first error wins.
  failed.lock_shared(0, 1, false);
  Common::ReadExact(failed, out, 8);
  EXPECT_EQ(failed.error().GetCode(), Common::kFileNotSupported);
}

// A stream that hands out one byte per read: ReadExact keeps reading.
class Trickle : public si_file {
 public:
  explicit Trickle(Bytes data) : data_(std::move(data)) {}
  void read(void* buffer, uint32_t length, uint32_t* done) override {
    *done = 0;
    // Leaves the count at 0 for an empty request or at the end of the data, which is how a caller
    // tells that nothing more will come.
    if (length == 0 || at_ >= data_.size()) return;
    static_cast<unsigned char*>(buffer)[0] = data_[at_++];
    *done = 1;
  }
  void rewind() override { at_ = 0; }
  uint64_t get_size() override { return data_.size(); }

 private:
  Bytes data_;
  size_t at_ = 0;
};

TEST(ReadExact, GathersPartialReads) {
  Trickle file({9, 8, 7, 6});
  unsigned char out[4] = {};
  Common::ReadExact(file, out, 4);
  EXPECT_TRUE(file.good());
  // The last byte arrives only with the fourth read, and lands here only if the destination
  // advances by what each read delivered.
  EXPECT_EQ(out[3], 6);
}

}  // namespace
