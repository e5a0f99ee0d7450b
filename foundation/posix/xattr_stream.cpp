// The extended-attribute stream: a whole value read with one sized call and set with one call.
#include "foundation/posix/xattr_stream.h"

#include "foundation/files/file_errors.h"
#include "foundation/posix/posix_restore.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace RestoreHelpers {

namespace {

// Throw-site ids of this file.
constexpr unsigned kSiteFile = 0x1130000E;
constexpr unsigned kSiteRead = 1;
constexpr unsigned kSiteSet = 2;
constexpr unsigned kSiteSetSize = 3;
constexpr unsigned kSiteTooLong = 4;

// How often a value that grows between its sizing and its read is retried.
constexpr int kLoadAttempts = 8;

// The errno comes in as an argument, so it is read at the call site before building the error can
// change it.
Common::Error ErrnoError(unsigned site, unsigned code, int error_number) {
  Common::Error error = Common::MakeFileError(site, kSiteFile, code);
  error.SetErrnoCause(error_number);
  return error;
}

}  // namespace

XAttrStream::XAttrStream(const std::string& path, const std::string& name) : path_(path), name_(name) {
  // A null buffer of length 0 asks for the length only. The errno of a failure is not kept here;
  // Load() asks again and records it.
  ssize_t size = lgetxattr(path_.c_str(), name_.c_str(), nullptr, 0);
  size_ = static_cast<uint64_t>(static_cast<int64_t>(size));
}

XAttrStream::~XAttrStream() = default;

bool XAttrStream::Load() {
  if (loaded_) return true;
  // The value can change between the sizing call and the read, so each attempt sizes it afresh.
  for (int attempt = 0; attempt < kLoadAttempts; ++attempt) {
    ssize_t size = lgetxattr(path_.c_str(), name_.c_str(), nullptr, 0);
    // Leaving the loop keeps errno as this call set it, for the code after the loop.
    if (size < 0) break;
    if (static_cast<uint64_t>(size) > kXAttrMaxValueLength) {
      load_errno_ = E2BIG;
      set_error(ErrnoError(kSiteTooLong, Common::kFileReadError, E2BIG));
      return false;
    }
    value_.resize(static_cast<size_t>(size));
    ssize_t got = lgetxattr(path_.c_str(), name_.c_str(), value_.data(), value_.size());
    if (got >= 0) {
      // The value may have shrunk since it was sized: sized at 100 bytes and read as 60, it is cut
      // to 60, so no filler bytes are handed out.
      value_.resize(static_cast<size_t>(got));
      size_ = value_.size();
      loaded_ = true;
      return true;
    }
    // ERANGE means the value outgrew the buffer, the one failure worth another attempt.
    if (errno != ERANGE) break;
  }
  // Saved first, since building the error may run calls that overwrite errno.
  load_errno_ = errno;
  set_error(ErrnoError(kSiteRead, Common::kFileReadError, load_errno_));
  return false;
}

void XAttrStream::Commit() {
  // After an earlier error the bytes may be incomplete, so the stored value is left alone.
  if (!good()) return;
  if (lsetxattr(path_.c_str(), name_.c_str(), value_.data(), value_.size(), 0) != 0) {
    set_error(ErrnoError(kSiteSet, Common::kFileNotSupported, errno));
  }
}

void XAttrStream::read(void* buffer, uint32_t length, uint32_t* done) {
  *done = 0;
  if (!good() || !Load()) return;
  // At or past the end nothing is read and no error is set; the test also keeps the subtraction
  // below from wrapping.
  if (position_ >= value_.size()) return;
  uint64_t left = value_.size() - position_;
  // With 10 bytes loaded, position 8 and length 16, count is 2.
  uint32_t count = left < length ? static_cast<uint32_t>(left) : length;
  std::memcpy(buffer, value_.data() + position_, count);
  position_ += count;
  *done = count;
}

void XAttrStream::write(const void* buffer, uint32_t length, uint32_t* done) {
  *done = 0;
  if (!good()) return;
  // The position is tested first, so that the subtraction cannot wrap.
  if (position_ > kXAttrMaxValueLength || length > kXAttrMaxValueLength - position_) {
    set_error(ErrnoError(kSiteTooLong, Common::kFileNotSupported, E2BIG));
    return;
  }
  size_t end = static_cast<size_t>(position_) + length;
  // Only grows: 3 bytes written at position 4 of an empty stream give 7 bytes, the first four
  // zero.
  if (value_.size() < end) value_.resize(end);
  std::memcpy(value_.data() + position_, buffer, length);
  position_ = end;
  *done = length;
}

uint64_t XAttrStream::seek_set(uint64_t position) { return position_ = position; }
// A negative delta works through unsigned wrap-around: adding -4 moves back by 4.
uint64_t XAttrStream::seek_cur(int64_t delta) { return position_ += static_cast<uint64_t>(delta); }
uint64_t XAttrStream::seek_end(int64_t delta) { return position_ = size_ + static_cast<uint64_t>(delta); }

void XAttrStream::set_size(uint64_t) { set_file_error(kSiteSetSize, kSiteFile, Common::kFileNotSupported); }

}  // namespace RestoreHelpers
