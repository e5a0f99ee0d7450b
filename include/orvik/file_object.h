// The file-object family: stream capability classes sharing one sticky error.
#pragma once

#include <orvik/export.h>

#include <orvik/error.h>

#include <cstdint>

// Every file, directory and resource stream of the library is built from these
// capability classes. They all derive virtually from file_object, which holds
// the object's one sticky error: operations never throw for a file-system
// failure and return no error code; they record a Common::Error in the object
// and give a neutral value (0, null, a count of 0). Callers test good() after
// each step that matters and hand a failed object's error upward with
// take_error().
//
// An object is used by one thread at a time; the caller synchronises.

// The virtual base of the family: the sticky error and tagged control requests.
class ORVIK_EXPORT file_object {
 public:
  file_object() = default;
  file_object(const file_object&) = delete;
  file_object& operator=(const file_object&) = delete;
  virtual ~file_object();

  // A tagged request: the first 32-bit word of `record` is a four-character
  // tag. The default handles no tag: it records 0x4000e "The operation is not
  // supported." unless an error is already held.
  virtual void control(void* record);

  // True when no error is held (the held error's code is 0).
  bool good() const { return error_.GetCode() == 0; }
  bool failed() const { return !good(); }

  // The held error (the empty error when good()).
  const Common::Error& error() const { return error_; }

  // Replaces the held error (an empty error clears it).
  void set_error(const Common::Error& error) { error_ = error; }
  void clear_error() { error_ = Common::Error(); }

  // Returns the held error and leaves the object with the empty error.
  Common::Error take_error();

  // Records a file-layer error (its code's catalogue text, the given site)
  // unless an error is already held. The defaults of the optional operations
  // go through here.
  void set_error_once(unsigned site_low, unsigned site_high, unsigned code);

  // Records a file-layer error, replacing any held one.
  void set_file_error(unsigned site_low, unsigned site_high, unsigned code);

 private:
  Common::Error error_;
};

// A readable stream.
class ORVIK_EXPORT i_file : public virtual file_object {
 public:
  ~i_file() override;
  // Reads up to `length` bytes into `buffer`; `*done` receives the number of
  // bytes placed there (0 at the end of the stream or after an error).
  virtual void read(void* buffer, uint32_t length, uint32_t* done) = 0;
};

// A stream that knows its size and can go back to its start.
class ORVIK_EXPORT sized_file : public virtual file_object {
 public:
  ~sized_file() override;
  virtual void rewind() = 0;
  virtual uint64_t get_size() = 0;
};

// A stream with a position that can be set; rewinding and the size come from
// the seeks.
class ORVIK_EXPORT raccess_file : public virtual sized_file {
 public:
  ~raccess_file() override;
  // seek_set(0).
  void rewind() override;
  // The end position, found by seeking there; the position is restored.
  uint64_t get_size() override;
  // Each returns the new position.
  virtual uint64_t seek_set(uint64_t position) = 0;
  virtual uint64_t seek_cur(int64_t delta) = 0;
  virtual uint64_t seek_end(int64_t delta) = 0;
  // Releases a lock on a byte range. Default: records 0x4000e unless an error
  // is held.
  virtual void unlock(uint64_t offset, uint64_t length);
};

// A readable stream that knows its size.
class ORVIK_EXPORT si_file : public i_file, public virtual sized_file {
 public:
  ~si_file() override;
};

// A readable stream with random access.
class ORVIK_EXPORT ri_file : public si_file, public virtual raccess_file {
 public:
  ~ri_file() override;
  // Takes a shared lock on a byte range, waiting for it when `wait`. Default:
  // records 0x4000e unless an error is held.
  virtual void lock_shared(uint64_t offset, uint64_t length, bool wait);
};

// A writable stream.
class ORVIK_EXPORT o_file : public virtual file_object {
 public:
  ~o_file() override;
  // Writes up to `length` bytes from `buffer`; `*done` receives the number of
  // bytes written.
  virtual void write(const void* buffer, uint32_t length, uint32_t* done) = 0;
  // Pushes buffered data to the system. Default: does nothing.
  virtual void flush();
};

// A writable stream with random access and a settable size.
class ORVIK_EXPORT ro_file : public o_file, public virtual raccess_file {
 public:
  ~ro_file() override;
  virtual void set_size(uint64_t size) = 0;
  // Takes an exclusive lock on a byte range, waiting for it when `wait`.
  // Default: records 0x4000e unless an error is held.
  virtual void lock_exclusive(uint64_t offset, uint64_t length, bool wait);
};

// A readable and writable stream with random access (a POSIX file is one).
class ORVIK_EXPORT rio_file : public ri_file, public ro_file {
 public:
  ~rio_file() override;
};
