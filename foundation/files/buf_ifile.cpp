// The in-memory input stream.
#include "foundation/files/buf_ifile.h"

#include "foundation/files/file_errors.h"

#include <cstring>
#include <new>

namespace {

// Throw-site ids of this file.
constexpr unsigned kSiteFile = 0x10300002;
constexpr unsigned kSiteCopyNoMemory = 1;

}  // namespace

buf_ifile<unsigned char>::buf_ifile(const unsigned char* data, uint32_t length, bool copy)
    : length_(data == nullptr ? 0 : length) {
  if (copy && length_ != 0) {
    owned_.reset(new (std::nothrow) unsigned char[length_]);
    if (owned_ == nullptr) {
      // Like every file object, the stream does not throw: it is left empty.
      length_ = 0;
      set_file_error(kSiteCopyNoMemory, kSiteFile, Common::kFileNoMemory);
      return;
    }
    std::memcpy(owned_.get(), data, length_);
    data_ = owned_.get();
  } else {
    data_ = data;
  }
}

buf_ifile<unsigned char>::~buf_ifile() = default;

void buf_ifile<unsigned char>::read(void* buffer, uint32_t length, uint32_t* done) {
  *done = 0;
  // A position that went negative through a seek reads as far past the end.
  if (static_cast<int64_t>(position_) < 0 || position_ >= length_) return;
  uint64_t left = length_ - position_;
  uint32_t count = length <= left ? length : static_cast<uint32_t>(left);
  if (count != 0) std::memcpy(buffer, data_ + position_, count);
  *done = count;
  position_ += count;
}

uint64_t buf_ifile<unsigned char>::seek_set(uint64_t position) { return position_ = position; }

uint64_t buf_ifile<unsigned char>::seek_cur(int64_t delta) {
  return position_ += static_cast<uint64_t>(delta);
}

uint64_t buf_ifile<unsigned char>::seek_end(int64_t delta) {
  return position_ = uint64_t{length_} + static_cast<uint64_t>(delta);
}
