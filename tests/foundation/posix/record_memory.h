// Test hosts for backup and restore: records kept in memory, a scripted callback, UTF-16 helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/posix/backup_records.h"

namespace posix_test {

using U16 = std::basic_string<unsigned short>;

// The UTF-16 form of an ASCII or UTF-8-free text (tests name things in ASCII).
U16 Wide(const std::string& text);
// The UTF-16 text as bytes (low bytes only), for messages.
std::string Narrow(const unsigned short* text);

struct MemoryRecord {
  uint32_t type = 0;
  std::vector<unsigned char> bytes;
};

// A record sink keeping every finished record. It can refuse one type.
class MemorySink : public record_sink, public block_allocator {
 public:
  record_writer* open_record(uint32_t type) override;
  data_block* allocate(uint32_t size) override;
  void release(data_block* block) override;

  std::vector<MemoryRecord> records;
  uint32_t refuse_type = 0;  // open_record of this type fails
  int outstanding_blocks = 0;
};

// Records handed out one by one as input streams.
class MemorySource : public record_source {
 public:
  MemorySource() = default;
  explicit MemorySource(std::vector<MemoryRecord> list) : records(std::move(list)) {}
  i_file* next_record(unsigned char* type) override;

  std::vector<MemoryRecord> records;
  size_t next = 0;
};

// Counts progress, cancels from a given question on, answers errors.
class ScriptedCallback : public transfer_callback {
 public:
  void progress(uint64_t bytes) override { reports.push_back(bytes); }
  bool cancelled() override { return ++questions > cancel_after; }
  uint32_t ask_after_error(uint32_t, const unsigned short*) override {
    ++errors_asked;
    return answer;
  }

  std::vector<uint64_t> reports;
  uint64_t questions = 0;
  uint64_t cancel_after = UINT64_MAX;
  uint32_t answer = 0;
  int errors_asked = 0;
};

// Record payload builders.
MemoryRecord AttributesRecord(uint32_t attributes);
MemoryRecord DataRecord(const std::string& bytes);
MemoryRecord TimesRecord(uint64_t modification, uint64_t creation);
MemoryRecord PosixRecord(uint32_t kind, uint32_t uid, uint32_t gid, uint32_t mode);
MemoryRecord DeviceRecord(uint32_t kind, uint32_t mode, uint32_t major, uint32_t minor);
MemoryRecord LinkRecord(const std::string& target, uint32_t mode = 0120777);
MemoryRecord XAttrRecord(const std::vector<std::pair<std::string, std::string>>& attributes);
MemoryRecord RawRecord(uint32_t type, std::vector<unsigned char> bytes);

// The records of one type in a sink's list.
std::vector<const MemoryRecord*> OfType(const std::vector<MemoryRecord>& records, uint32_t type);

}  // namespace posix_test
