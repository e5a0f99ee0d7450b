// The check's catalog id table against a standard map under random inserts, lookups, takes and erases, with clustered ids that make long probe runs wrap, and ids in and around a dense range.
#include "fs/hfsplus/volume/hfsplus_catalog_id_table.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace resizer {
namespace hfsplus {
namespace {

TEST(HfsPlusCatalogIdTable, AgreesWithAStandardMapUnderRandomOperations) {
  struct Case {
    uint32_t seed, id_range, operations;
    uint32_t dense_first = 0, dense_count = 0;  // a dense range, when the count is not 0
  };
  // A narrow id range makes erases shift long runs; a wide one makes the
  // table grow; a dense range takes some ids (those below and above it hashed).
  for (const Case& c : {Case{1, 40, 4000}, Case{2, 300, 20000}, Case{3, 1u << 30, 20000},
                        Case{4, 300, 20000, 100, 100}, Case{5, 5000, 20000, 16, 4000}}) {
    SCOPED_TRACE(c.seed);
    std::mt19937 random(c.seed);
    CatalogIdTable<uint32_t> table;
    if (c.dense_count != 0) table.SetDenseRange(c.dense_first, c.dense_count);
    std::unordered_map<uint32_t, uint32_t> model;
    for (uint32_t i = 0; i < c.operations; ++i) {
      const uint32_t id = random() % c.id_range, op = random() % 3;
      if (op == 0) {
        ASSERT_EQ(table.Insert(id, i), model.emplace(id, i).second);
      } else if (op == 1 && i % 2 == 0) {
        table.Erase(id);
        model.erase(id);
      } else if (op == 1) {
        uint32_t taken = 0;
        const auto m = model.find(id);
        ASSERT_EQ(table.Take(id, taken), m != model.end());
        if (m != model.end()) {
          EXPECT_EQ(taken, m->second);
          model.erase(m);
        }
      }
      const uint32_t* found = table.Find(id);
      const auto m = model.find(id);
      ASSERT_EQ(found != nullptr, m != model.end());
      if (found != nullptr) {
        ASSERT_EQ(*found, m->second);
      }
      ASSERT_EQ(table.size(), model.size());
    }
    size_t seen = 0;
    table.ForEach([&](uint32_t id, uint32_t value) {
      ++seen;
      const auto m = model.find(id);
      ASSERT_NE(m, model.end());
      EXPECT_EQ(value, m->second);
    });
    EXPECT_EQ(seen, model.size());
    table.clear();
    EXPECT_TRUE(table.empty());
    for (const auto& m : model) EXPECT_EQ(table.Find(m.first), nullptr);
  }
}

}  // namespace
}  // namespace hfsplus
}  // namespace resizer
