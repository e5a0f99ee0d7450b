// Entry information: i_dir::iterator (a listing or one described entry) and BackupFileInfo.
#pragma once

#include <orvik/export.h>

#include <orvik/directory.h>

#include <cstdint>

// Type codes of get_type (the same numbering 0 to 4 is the kind argument of
// o_dir::create_node).
enum entry_type : uint32_t {
  kEntryRegular = 0,
  kEntryCharDevice = 1,
  kEntryBlockDevice = 2,
  kEntryFifo = 3,
  kEntrySocket = 4,
  kEntrySymlink = 5,
  kEntryDirectory = 128,
  kEntryNameSurrogate = 150,  // NTFS: directory reparse point with a name-surrogate tag
  kEntryDirectorySymlink = 151,  // NTFS: directory symbolic link
};

// Describes a directory entry: the same interface walks a listing
// (i_dir::enumerate) and describes a single entry (i_dir::stat_entry).
// A listing stops when the iterator's error code is 0x40002 "The end of the
// file has been reached."; an empty directory gives that at once. Pointers
// returned by the name getters stay valid until the next next() or the
// iterator's destruction. Times are signed milliseconds since 1970-01-01 UTC.
//
// Used by one thread at a time.
class ORVIK_EXPORT i_dir::iterator : public virtual file_object {
 public:
  iterator() = default;
  // A copy starts with the other's error (the error value is shared).
  iterator(const iterator& other);
  iterator& operator=(const iterator&) = delete;
  ~iterator() override;

  virtual void next() = 0;

  // A new identifier for the entry, owned by the caller, or null. Listings
  // give a the_identifier holding the UTF-16 name and the entry's 8-bit name
  // with its terminating 0 as bytes.
  virtual file_identifier* get_identifier() = 0;

  virtual const unsigned short* get_name() = 0;
  // Default: null.
  virtual const unsigned short* get_short_name();
  // Default: get_name().
  virtual const unsigned short* get_long_name();
  // Default: null.
  virtual const void* get_extra();

  virtual uint64_t get_size() = 0;
  // Default: get_size().
  virtual uint64_t get_allocated_size();

  virtual uint32_t get_type() = 0;

  // Defaults: 0.
  virtual int64_t get_modification_time();
  virtual int64_t get_change_time();
  virtual int64_t get_creation_time();
  virtual int64_t get_access_time();

  // DOS-style attribute bits. Default: all ones (none known).
  virtual uint32_t get_attributes();
  // POSIX mode. Default: all ones (none known).
  virtual uint32_t get_mode();
  // Default: false.
  virtual bool is_hidden();
  // Defaults: all ones.
  virtual uint32_t get_uid();
  virtual uint32_t get_gid();
  // Default: 0.
  virtual uint32_t get_reserved1();
  // Default: 1.
  virtual uint32_t get_link_count();
  // Defaults: 0.
  virtual uint32_t get_device_major();
  virtual uint32_t get_device_minor();
  // Default: 1.
  virtual uint32_t get_reserved2();
  // Inode or record number. Default: 0.
  virtual uint64_t get_file_id();
  // The symbolic-link text as stored in the link, or null. Default: null.
  virtual const unsigned short* get_link_target();
};

// The entry record that the file-system processors' file listings hand to a
// file-level backup. One record describes one entry: processors answer
// next() with 0x4000e (while no error is held), and get_name() gives the last
// component of get_path().
class ORVIK_EXPORT BackupFileInfo : public i_dir::iterator {
 public:
  BackupFileInfo() = default;
  BackupFileInfo(const BackupFileInfo& other);
  ~BackupFileInfo() override;

  // The context value the caller gave with its callback when it started the
  // processor's file traversal.
  virtual uint32_t get_traversal_context() = 0;

  // The entry's path inside the volume, owned by the entry.
  virtual const unsigned short* get_path() = 0;

 protected:
  // Records 0x4000e "The operation is not supported." while no error is held
  // and returns 0: the answer of a listing record to an operation it does
  // not support (next() among them).
  uint32_t unsupported();

  // The text after the last '/' of a null-terminated UTF-16 path (the whole
  // path when it has no '/'); null for a null path.
  static const unsigned short* last_component(const unsigned short* path);
};
