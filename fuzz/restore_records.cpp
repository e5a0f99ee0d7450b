// Fuzz target: the restore of one entry from hostile records (type 6 entry record, type 7 attribute items, data and Win32 stream records).
//
// The input is a list of records, each a type byte, a 16-bit little-endian
// length and that many payload bytes (at most 16 records). They are restored
// as the entry "e" of a fresh scratch folder, removed after each run.
// Device numbers of device-node records are set to 0:0 and FIFOs become
// sockets, so no restored node can reach a real device or block an open.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ftw.h>
#include <memory>
#include <string>
#include <vector>

#include "foundation/files/buf_ifile.h"
#include "foundation/posix/backup_records.h"
#include "foundation/posix/control_records.h"
#include "foundation/posix/posix_dir.h"
#include "foundation/posix/posix_restore.h"

namespace {

constexpr size_t kMaxRecords = 16;

struct Record {
  unsigned char type;
  std::vector<unsigned char> bytes;
};

class Source : public record_source {
 public:
  explicit Source(const std::vector<Record>& records) : records_(records) {}
  i_file* next_record(unsigned char* type) override {
    if (next_ >= records_.size()) return nullptr;
    const Record& r = records_[next_++];
    *type = r.type;
    return new buf_ifile<unsigned char>(r.bytes.data(), static_cast<uint32_t>(r.bytes.size()), true);
  }

 private:
  const std::vector<Record>& records_;
  size_t next_ = 0;
};

// Keeps restored nodes harmless (see the top of the file).
void Defuse(Record& r) {
  if (r.type != kRecordPosixEntry || r.bytes.size() < 8) return;
  uint32_t kind = RestoreHelpers::GetLe32(r.bytes.data() + 4);
  if (kind == 3) RestoreHelpers::PutLe32(r.bytes.data() + 4, kind = 4);
  if ((kind == 1 || kind == 2) && r.bytes.size() >= 28) {
    RestoreHelpers::PutLe32(r.bytes.data() + 20, 0);
    RestoreHelpers::PutLe32(r.bytes.data() + 24, 0);
  }
}

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// A fresh scratch folder for one run; empty when none can be made.
std::string MakeScratch() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/orvik-fuzz-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  return mkdtemp(name.data()) != nullptr ? std::string(name.data()) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string scratch = MakeScratch();
  if (scratch.empty()) return 0;
  std::vector<Record> records;
  size_t at = 0;
  while (records.size() < kMaxRecords && at + 3 <= size) {
    Record r;
    r.type = data[at];
    const size_t length = data[at + 1] | (size_t{data[at + 2]} << 8);
    at += 3;
    const size_t take = length < size - at ? length : size - at;
    r.bytes.assign(data + at, data + at + take);
    at += take;
    Defuse(r);
    records.push_back(std::move(r));
  }
  Source source(records);
  restore_request request;
  request.source = &source;
  const unsigned short name[] = {'e', 0};
  {
    posix_dir directory(scratch);
    (void)RestoreHelpers::PosixRestoreEntry(&directory, name, request);
  }
  const std::string entry = scratch + "/e";
  struct stat st;
  if (lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) chmod(entry.c_str(), 0700);  // never through a link
  nftw(scratch.c_str(), RemoveOne, 8, FTW_DEPTH | FTW_PHYS);
  return 0;
}
