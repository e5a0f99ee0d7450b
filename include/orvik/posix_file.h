// The POSIX file: a random-access read-write stream over an open descriptor.
#pragma once

#include <orvik/export.h>

#include <orvik/file_object.h>

#include <cstdint>

// A rio_file over a Linux file descriptor, which it owns and closes. Nothing
// is thrown: failures are recorded as the file's sticky error (errors built
// by posix_dir::error_from_errno). Reads and writes go straight to the system
// with the caller's buffer and retry interrupted calls.
//
// Control records (control_records.h): "UIOC" (any ioctl), "SFTM" (set the
// modification and access times) and "GSEC" (the device sector under the
// current position).
//
// Used by one thread at a time. flock locks belong to the open file
// description, so two posix_file objects on one path exclude each other.
class ORVIK_EXPORT posix_file : public rio_file {
 public:
  explicit posix_file(int descriptor) : descriptor_(descriptor) {}
  ~posix_file() override;

  int descriptor() const { return descriptor_; }

  void read(void* buffer, uint32_t length, uint32_t* done) override;
  void lock_shared(uint64_t offset, uint64_t length, bool wait) override;
  void write(const void* buffer, uint32_t length, uint32_t* done) override;
  void flush() override;
  uint64_t seek_set(uint64_t position) override;
  uint64_t seek_cur(int64_t delta) override;
  uint64_t seek_end(int64_t delta) override;
  void set_size(uint64_t size) override;
  void lock_exclusive(uint64_t offset, uint64_t length, bool wait) override;
  void unlock(uint64_t offset, uint64_t length) override;
  void control(void* record) override;

 private:
  // flock over the whole file (offset and length are ignored).
  void flock_request(int operation, bool wait, unsigned site);
  uint64_t seek(int64_t offset, int whence, unsigned site);
  void control_ioctl(void* record);
  void control_times(void* record);
  void control_sector(void* record);

  int descriptor_;
};
