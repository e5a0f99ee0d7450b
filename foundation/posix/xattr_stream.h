// One extended attribute of one path seen as a readable and writable stream.
#pragma once

#include "foundation/files/file_object.h"

#include <cstdint>
#include <string>
#include <vector>

namespace RestoreHelpers {

// The value of attribute `name` of `path` (a final symbolic link is not
// followed). Reading loads the whole value with one sized lgetxattr and then
// hands it out in pieces of any size; writing collects the bytes, and
// Commit() sets them as the whole value with one lsetxattr, so values of any
// length the system accepts (an empty one included) survive a round trip.
//
// Used by one thread at a time.
class XAttrStream : public rio_file {
 public:
  XAttrStream(const std::string& path, const std::string& name);
  ~XAttrStream() override;

  // Loads the value; false (with 0x40001 and the errno recorded) when it
  // cannot be read. A value that vanished answers false with errno ENODATA.
  bool Load();
  // Sets the bytes written so far as the value; failure: 0x4000e with the
  // errno.
  void Commit();
  // The errno of the last failed Load(), 0 when none failed.
  int load_errno() const { return load_errno_; }
  // The bytes collected by write().
  uint64_t written() const { return value_.size(); }

  void read(void* buffer, uint32_t length, uint32_t* done) override;
  void write(const void* buffer, uint32_t length, uint32_t* done) override;
  // The value's length when the stream was made (all ones when the
  // attribute did not exist), or the loaded length after Load().
  uint64_t get_size() override { return size_; }
  uint64_t seek_set(uint64_t position) override;
  uint64_t seek_cur(int64_t delta) override;
  uint64_t seek_end(int64_t delta) override;
  // Not supported (0x4000e).
  void set_size(uint64_t size) override;

 private:
  std::string path_;
  std::string name_;
  uint64_t position_ = 0;
  uint64_t size_;
  bool loaded_ = false;
  int load_errno_ = 0;
  std::vector<unsigned char> value_;
};

}  // namespace RestoreHelpers
