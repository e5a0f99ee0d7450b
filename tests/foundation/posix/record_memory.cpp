// Test hosts for backup and restore: records kept in memory, a scripted callback, UTF-16 helpers.
#include "record_memory.h"

#include <cstring>

#include "foundation/files/buf_ifile.h"
#include "foundation/files/file_errors.h"

namespace posix_test {

namespace {

// Keeps backup records in memory and builds the payloads that restore tests feed in. On the way
// in, MemorySink opens a MemoryWriter for a record and also serves as its block allocator: a block
// is allocated, filled, appended and thereby released. The record joins the sink's list when its
// writer is destroyed, so the list follows the order in which writers end. On the way out,
// MemorySource hands its records over one at a time as streams. The payload builders write their
// integers with the lowest byte first.
class MemoryBlock : public data_block {
 public:
  // A size of 0 still gets one byte of storage while length stays 0, so base points at real
  // memory.
  explicit MemoryBlock(uint32_t size) : storage_(new unsigned char[size == 0 ? 1 : size]) {
    base = storage_.get();
    length = size;
    offset = 0;
  }

 private:
  std::unique_ptr<unsigned char[]> storage_;
};

class MemoryWriter : public record_writer {
 public:
  MemoryWriter(MemorySink& sink, uint32_t type) : sink_(sink) { record_.type = type; }
  // A record becomes visible in the sink here and not before, so the writer must be deleted before
  // records is read, and the sink must outlive it.
  ~MemoryWriter() override { sink_.records.push_back(std::move(record_)); }
  block_allocator* allocator() override { return &sink_; }
  // Takes the block over: its bytes are copied and it is deleted through release(), so the caller
  // must not touch it afterwards.
  void append(data_block* block) override {
    record_.bytes.insert(record_.bytes.end(), block->bytes(), block->bytes() + block->length);
    sink_.release(block);
  }

 private:
  MemorySink& sink_;
  MemoryRecord record_;
};

void Put32(std::vector<unsigned char>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void Put16(std::vector<unsigned char>& out, uint16_t v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}

void Put64(std::vector<unsigned char>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

}  // namespace

U16 Wide(const std::string& text) {
  U16 out;
  // The unsigned char keeps a byte such as 0xE9 at 0x00E9 instead of sign-extending it to 0xFFE9.
  for (unsigned char c : text) out.push_back(c);
  return out;
}

std::string Narrow(const unsigned short* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out.push_back(static_cast<char>(*text & 0xFF));
  return out;
}

record_writer* MemorySink::open_record(uint32_t type) {
  // refuse_type starts at 0, so an untouched sink refuses type 0.
  if (type == refuse_type) {
    set_file_error(1, 0xEEEE0101, Common::kFileWriteError);
    return nullptr;
  }
  return new MemoryWriter(*this, type);
}

data_block* MemorySink::allocate(uint32_t size) {
  ++outstanding_blocks;
  return new MemoryBlock(size);
}

void MemorySink::release(data_block* block) {
  --outstanding_blocks;
  delete block;
}

// Walks the list once; at the end it returns null and leaves *type alone.
i_file* MemorySource::next_record(unsigned char* type) {
  if (next >= records.size()) return nullptr;
  const MemoryRecord& record = records[next++];
  *type = static_cast<unsigned char>(record.type);
  return new buf_ifile<unsigned char>(record.bytes.data(), static_cast<uint32_t>(record.bytes.size()), true);
}

MemoryRecord AttributesRecord(uint32_t attributes) {
  MemoryRecord r{kRecordAttributes, {}};
  Put32(r.bytes, attributes);
  return r;
}

MemoryRecord DataRecord(const std::string& bytes) {
  return MemoryRecord{kRecordData, std::vector<unsigned char>(bytes.begin(), bytes.end())};
}

MemoryRecord TimesRecord(uint64_t modification, uint64_t creation) {
  MemoryRecord r{kRecordTimes, {}};
  Put64(r.bytes, modification);
  Put64(r.bytes, creation);
  return r;
}

MemoryRecord PosixRecord(uint32_t kind, uint32_t uid, uint32_t gid, uint32_t mode) {
  MemoryRecord r{kRecordPosixEntry, {}};
  // The first field is the size of the whole record, itself included: five 4-byte fields make 20.
  Put32(r.bytes, 20);
  Put32(r.bytes, kind);
  Put32(r.bytes, uid);
  Put32(r.bytes, gid);
  Put32(r.bytes, mode);
  return r;
}

MemoryRecord DeviceRecord(uint32_t kind, uint32_t mode, uint32_t major, uint32_t minor) {
  MemoryRecord r{kRecordPosixEntry, {}};
  Put32(r.bytes, 28);
  Put32(r.bytes, kind);
  Put32(r.bytes, 0);
  Put32(r.bytes, 0);
  Put32(r.bytes, mode);
  Put32(r.bytes, major);
  Put32(r.bytes, minor);
  return r;
}

MemoryRecord LinkRecord(const std::string& target, uint32_t mode) {
  MemoryRecord r{kRecordPosixEntry, {}};
  uint32_t n = static_cast<uint32_t>(target.size());
  // 20 bytes of fixed fields, a 2-byte count, n units and a 2-byte terminator. The target "t"
  // gives 20 + 2 * 3 = 26. The count leaves the terminator out.
  Put32(r.bytes, 20 + 2 * (n + 2));
  Put32(r.bytes, 5);
  Put32(r.bytes, 0);
  Put32(r.bytes, 0);
  Put32(r.bytes, mode);
  Put16(r.bytes, static_cast<uint16_t>(n));
  for (unsigned char c : target) Put16(r.bytes, c);
  Put16(r.bytes, 0);
  return r;
}

MemoryRecord XAttrRecord(const std::vector<std::pair<std::string, std::string>>& attributes) {
  MemoryRecord r{kRecordXAttrs, {}};
  for (const auto& [name, value] : attributes) {
    // The name length includes its closing 0, while the value has none. "user.a" with value "xy"
    // stores 7 and 2 and takes 2 + 8 + 7 + 2 = 19 bytes.
    Put16(r.bytes, static_cast<uint16_t>(name.size() + 1));
    Put64(r.bytes, value.size());
    r.bytes.insert(r.bytes.end(), name.begin(), name.end());
    r.bytes.push_back(0);
    r.bytes.insert(r.bytes.end(), value.begin(), value.end());
  }
  return r;
}

MemoryRecord RawRecord(uint32_t type, std::vector<unsigned char> bytes) { return MemoryRecord{type, std::move(bytes)}; }

// The pointers refer into records, so they are valid until that vector changes or goes away.
std::vector<const MemoryRecord*> OfType(const std::vector<MemoryRecord>& records, uint32_t type) {
  std::vector<const MemoryRecord*> out;
  for (const MemoryRecord& r : records) {
    if (r.type == type) out.push_back(&r);
  }
  return out;
}

}  // namespace posix_test
