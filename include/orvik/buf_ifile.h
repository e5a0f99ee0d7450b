// An input stream over a block of memory: buf_ifile<unsigned char>.
#pragma once

#include <orvik/export.h>

#include <orvik/file_object.h>

#include <cstdint>
#include <memory>

template <typename T>
class buf_ifile;

// Reads a byte buffer as a random-access input stream. Reading at or past the
// end gives a count of 0 and no error; the only error it records is 0x40006
// when it cannot allocate its copy. Seeks do not
// check bounds (a later read simply finds nothing).
template <>
class ORVIK_EXPORT buf_ifile<unsigned char> : public ri_file {
 public:
  // With `copy` the stream reads its own copy of the `length` bytes; without
  // it, it reads the caller's buffer, which must outlive the stream.
  buf_ifile(const unsigned char* data, uint32_t length, bool copy);
  ~buf_ifile() override;

  void read(void* buffer, uint32_t length, uint32_t* done) override;
  uint64_t seek_set(uint64_t position) override;
  uint64_t seek_cur(int64_t delta) override;
  uint64_t seek_end(int64_t delta) override;

  uint64_t position() const { return position_; }

 private:
  std::unique_ptr<unsigned char[]> owned_;
  const unsigned char* data_ = nullptr;
  uint64_t position_ = 0;
  uint32_t length_ = 0;
};
