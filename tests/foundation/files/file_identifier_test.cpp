// File identifiers: shared records, the empty record and clones.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/file_identifier.h"

namespace {

// Reads up to the terminating zero, so the name must be zero-terminated even when it is empty.
std::u16string NameOf(const the_identifier& id) {
  return std::u16string(reinterpret_cast<const char16_t*>(id.name()));
}

TEST(FileIdentifier, WithoutNameAndBytesSharesTheEmptyRecord) {
  const unsigned short empty_name[1] = {0};
  // Every round destroys all its identifiers and clones. If the last one freed the shared empty
  // record, later rounds would work on freed memory.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<the_identifier>> ids;
    ids.emplace_back(new the_identifier(nullptr, nullptr, 0));
    ids.emplace_back(new the_identifier(empty_name, nullptr, 0));
    ids.emplace_back(new the_identifier(empty_name, "ignored", 0));  // no byte count, no bytes
    for (auto& id : ids) {
      EXPECT_TRUE(id->is_empty_record());
      EXPECT_EQ(id->name()[0], 0);
      // A byte count of 0 makes the pointer irrelevant: "ignored" is dropped and bytes() reports
      // null.
      EXPECT_EQ(id->bytes(), nullptr);
      std::unique_ptr<file_identifier> clone(id->Clone());
    }
  }
  // Still usable after every identifier above was destroyed.
  the_identifier again(nullptr, nullptr, 0);
  EXPECT_TRUE(again.is_empty_record());
}

TEST(FileIdentifier, KeepsNameAndBytesAndOutlivesItsOriginal) {
  const std::u16string name = u"caf\u00E9.txt";
  // Name and bytes differ in length: the name has 8 units, while the raw form takes 9 bytes plus
  // its zero, 10 in all.
  const char raw[] = "caf\xC3\xA9.txt";  // with its terminating zero
  std::unique_ptr<file_identifier> clone;
  {
    the_identifier id(reinterpret_cast<const unsigned short*>(name.c_str()), raw, sizeof(raw));
    EXPECT_FALSE(id.is_empty_record());
    // The original is destroyed at the end of this block, so everything checked below must be kept
    // alive by the clone alone.
    clone.reset(id.Clone());
  }
  auto* copy = dynamic_cast<the_identifier*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(NameOf(*copy), name);
  ASSERT_EQ(copy->byte_count(), sizeof(raw));
  ASSERT_NE(copy->bytes(), nullptr);
  EXPECT_EQ(std::memcmp(copy->bytes(), raw, sizeof(raw)), 0);
  EXPECT_STREQ(static_cast<const char*>(copy->bytes()), raw);
}

TEST(FileIdentifier, NameWithoutBytesHasNullBytes) {
  const std::u16string name = u"only-a-name";
  // A name by itself is enough to leave the empty record, although there are still no bytes.
  the_identifier id(reinterpret_cast<const unsigned short*>(name.c_str()), nullptr, 0);
  EXPECT_FALSE(id.is_empty_record());
  EXPECT_EQ(id.bytes(), nullptr);
  EXPECT_EQ(id.byte_count(), 0u);
  EXPECT_EQ(NameOf(id), name);

  // Bytes without a name keep an empty name.
  const unsigned char raw[3] = {1, 0, 2};
  the_identifier bytes_only(nullptr, raw, 3);
  EXPECT_EQ(bytes_only.name()[0], 0);
  EXPECT_EQ(std::memcmp(bytes_only.bytes(), raw, 3), 0);
}

TEST(FileIdentifier, AssignmentAndClonesAcrossThreads) {
  const std::u16string name = u"shared";
  // The count 7 is six letters plus the terminating zero, which the string comparisons below need.
  the_identifier original(reinterpret_cast<const unsigned short*>(name.c_str()), "shared", 7);
  the_identifier other(nullptr, nullptr, 0);
  other = original;
  // Self-assignment must not let go of the record before taking hold of it again.
  other = other;
  // Equal addresses mean that assignment shares the record instead of copying the bytes.
  EXPECT_EQ(other.bytes(), original.bytes());  // one record

  std::vector<std::thread> threads;
  // Four threads make 8000 clones and as many copies of one record. Taking and dropping a share
  // must be thread-safe, or the record could be freed while others still read it.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&original] {
      for (int i = 0; i < 2000; ++i) {
        std::unique_ptr<file_identifier> clone(original.Clone());
        the_identifier copy(*static_cast<the_identifier*>(clone.get()));
        // A failure here returns from the lambda, ending this thread's work but not the test.
        ASSERT_STREQ(static_cast<const char*>(copy.bytes()), "shared");
      }
    });
  }
  // The threads refer to original, a local variable, so all must finish before it is read again
  // and destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_STREQ(static_cast<const char*>(original.bytes()), "shared");
}

}  // namespace
