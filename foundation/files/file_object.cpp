// The file-object family's sticky error and the defaults of its optional operations.
#include "foundation/files/file_object.h"

#include "foundation/files/file_errors.h"

namespace {

// Throw-site ids of this file.
constexpr unsigned kSiteFile = 0x10300001;
constexpr unsigned kSiteControl = 1;
constexpr unsigned kSiteUnlock = 2;
constexpr unsigned kSiteLockShared = 3;
constexpr unsigned kSiteLockExclusive = 4;

}  // namespace

file_object::~file_object() = default;

// An error already held survives this call, whereas i_dir::control overwrites it.
void file_object::control(void*) { set_error_once(kSiteControl, kSiteFile, Common::kFileNotSupported); }

// Hands the error over and leaves a default-constructed one behind, so a second call in a row
// returns no trace of the first.
Common::Error file_object::take_error() {
  Common::Error taken = error_;
  error_ = Common::Error();
  return taken;
}

// Keeps the root cause: once an error is held, later failures are dropped until it is taken or
// replaced.
void file_object::set_error_once(unsigned site_low, unsigned site_high, unsigned code) {
  if (good()) set_file_error(site_low, site_high, code);
}

// Overwrites unconditionally; use set_error_once where an earlier error must survive.
void file_object::set_file_error(unsigned site_low, unsigned site_high, unsigned code) {
  error_ = Common::MakeFileError(site_low, site_high, code);
}

i_file::~i_file() = default;
sized_file::~sized_file() = default;

raccess_file::~raccess_file() = default;

void raccess_file::rewind() { seek_set(0); }

// Measures by seeking, then returns to the saved position. At offset 10 of a 100-byte file it
// notes 10, gets 100 from the end seek, goes back to 10 and returns 100. The position moves in
// between, so nothing else may use the stream meanwhile.
uint64_t raccess_file::get_size() {
  uint64_t position = seek_cur(0);
  uint64_t size = seek_end(0);
  seek_set(position);
  return size;
}

void raccess_file::unlock(uint64_t, uint64_t) {
  set_error_once(kSiteUnlock, kSiteFile, Common::kFileNotSupported);
}

si_file::~si_file() = default;

ri_file::~ri_file() = default;

void ri_file::lock_shared(uint64_t, uint64_t, bool) {
  set_error_once(kSiteLockShared, kSiteFile, Common::kFileNotSupported);
}

o_file::~o_file() = default;

// A no-op that sets no error, so callers can flush any o_file; a class that buffers its output
// must override it.
void o_file::flush() {}

ro_file::~ro_file() = default;

void ro_file::lock_exclusive(uint64_t, uint64_t, bool) {
  set_error_once(kSiteLockExclusive, kSiteFile, Common::kFileNotSupported);
}

rio_file::~rio_file() = default;
