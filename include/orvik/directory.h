// Directory interfaces of the file-object family: i_dir, o_dir, rio_dir and the watch callback.
#pragma once

#include <orvik/export.h>

#include <orvik/file_object.h>

#include <atomic>
#include <cstdint>

// Directories are reached through these abstract interfaces: i_dir reads a
// directory (opens its files and subdirectories, lists and describes its
// entries), o_dir changes it, rio_dir does both. Names are null-terminated
// UTF-16; objects handed back are allocated by the callee and owned by the
// caller (destroyed through their virtual destructor); a null result means
// failure, with the reason held as the directory's sticky error.
//
// Operations marked "not supported" below record 0x4000e "The operation is
// not supported." and return null or 0. Unlike file_object::control, they
// replace an error that is already held.
//
// A directory object is used by one thread at a time; the caller synchronises.

class file_identifier;
class ri_file;
class ro_file;
class rio_file;
class i_dir;
class o_dir;
class rio_dir;

// The caller's attribute record of create_file, create_dir and
// set_attributes: only its second 32-bit word, a POSIX mode, is read.
struct attribute_record {
  uint32_t attributes = 0;
  uint32_t mode = 0;
};

// A directory and an entry inside it; the holder owns both (either may be null).
struct file_location {
  i_dir* directory = nullptr;
  file_identifier* identifier = nullptr;
};

// The caller's object told when a watched directory changes. Reference
// counted: the watch keeps a reference while it holds the callback, and the
// last release destroys the object through its virtual destructor. Safe for
// concurrent add_ref and release.
class ORVIK_EXPORT dir_watch_callback {
 public:
  dir_watch_callback() = default;
  dir_watch_callback(const dir_watch_callback&) = delete;
  dir_watch_callback& operator=(const dir_watch_callback&) = delete;

  // Called on the watch thread, without any lock held, with a temporary
  // directory object for the changed directory that is valid only during the
  // call.
  virtual void notify(i_dir* changed) = 0;

  void add_ref() { references_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 protected:
  virtual ~dir_watch_callback() = default;

 private:
  std::atomic<uint32_t> references_{1};
};

// Reads a directory.
class ORVIK_EXPORT i_dir : public virtual file_object {
 public:
  class iterator;

  i_dir() = default;
  ~i_dir() override;

  virtual ri_file* open_file_read(const unsigned short* name, bool no_lock) = 0;
  virtual ri_file* open_file_read(const iterator* entry, bool no_lock) = 0;
  virtual ri_file* open_file_read(const file_identifier* id, bool no_lock) = 0;

  virtual i_dir* open_subdir(const unsigned short* name) = 0;
  virtual i_dir* open_subdir(const iterator* entry) = 0;
  virtual i_dir* open_subdir(const file_identifier* id) = 0;

  // Opens the directory that holds the last component of *path; on success
  // moves *path to that last component.
  virtual i_dir* open_parent_of(const unsigned short** path) = 0;

  // A new object for the same directory. Default: null.
  virtual i_dir* reopen();

  // A well-known folder by number. Default: not supported.
  virtual i_dir* open_known_folder(uint32_t id);

  // An iterator already placed on the first entry; an empty directory gives
  // an iterator that holds 0x40002 "The end of the file has been reached.".
  virtual iterator* enumerate() = 0;

  // Describes one entry, or the directory itself.
  virtual iterator* stat_entry(const unsigned short* name) = 0;
  virtual iterator* stat_entry(const file_identifier* id) = 0;
  virtual iterator* stat_self() = 0;

  // The directory's path with a trailing separator, owned by the directory.
  // Default: null.
  virtual const unsigned short* get_path();

  // 0 the same directory, 1 `other` lies inside this one, 2 unrelated or not
  // comparable.
  virtual uint32_t same_dir(const i_dir* other) = 0;

  // <0, 0 or >0 as the two identifiers' names order.
  virtual int compare_names(const file_identifier* a, const file_identifier* b) = 0;

  // Default: 137.
  virtual uint32_t get_traits();

  // Sizes in bytes of the file system holding the directory. Default: all 0,
  // not supported.
  virtual void get_fs_info(uint64_t* total, uint64_t* free, uint64_t* available);

  // Default: an empty string when capacity > 0; not supported.
  virtual void get_text(unsigned short* buffer, uint32_t capacity);

  // Default: true for '/' and '\'.
  virtual bool is_separator(unsigned short c);

  // Default: '\'.
  virtual unsigned short get_separator();

  // Default: false.
  virtual bool get_flag();

  // A tagged request. Default: not supported (replacing any held error).
  void control(void* record) override;

  // Starts (callback given) or stops (null) watching the directory. Default:
  // not supported.
  virtual void watch(dir_watch_callback* callback);

  // Re-arms the watch after a notification. Default: does nothing.
  virtual void queue_watch();

  // A second object for this directory paired with a clone of `id`.
  virtual file_location make_location(const file_identifier* id);

  // Default: 0.
  virtual uint32_t query(uint32_t what, bool flag);

  // Default: {null, null}.
  virtual file_location empty_location();

  // Default: 0.
  virtual uint32_t get_reserved();
};

class ORVIK_EXPORT si_dir : public i_dir {
 public:
  ~si_dir() override;
  i_dir* open_known_folder(uint32_t id) override;
};

class ORVIK_EXPORT ri_dir : public si_dir {
 public:
  ~ri_dir() override;
  i_dir* open_known_folder(uint32_t id) override;
};

// Changes a directory.
class ORVIK_EXPORT o_dir : public virtual file_object {
 public:
  o_dir() = default;
  ~o_dir() override;

  virtual ro_file* open_file_write(const unsigned short* name, bool no_lock) = 0;
  virtual void remove_file(const unsigned short* name) = 0;
  virtual void rename(const unsigned short* old_name, const unsigned short* new_name) = 0;

  // Makes `name` a second link to `existing`. Default: not supported.
  virtual void create_hard_link(const unsigned short* name, const unsigned short* existing);

  // Makes `name` a symbolic link whose text is `target`. Default: not supported.
  virtual void create_symlink(const unsigned short* name, const unsigned short* target);

  virtual void create_dir(const unsigned short* name, const attribute_record* attributes) = 0;
  virtual void remove_dir(const unsigned short* name) = 0;

  // Defaults: not supported.
  virtual void set_attributes(const unsigned short* name, const attribute_record* attributes);
  virtual void set_extra(const unsigned short* name, uint32_t value);
  virtual void set_mode(const unsigned short* name, uint32_t mode);
  virtual void set_owner(const unsigned short* name, uint32_t uid, uint32_t gid);

  // Creates a node: kind 0 regular file, 1 character device, 2 block device,
  // 3 FIFO, 4 socket. Default: not supported.
  virtual void create_node(const unsigned short* name, uint32_t kind, uint32_t mode, uint32_t major,
                           uint32_t minor);

  // A tagged request. Default: not supported (replacing any held error).
  void control(void* record) override;

  virtual ro_file* create_file(const unsigned short* name, bool no_lock, const attribute_record* attributes) = 0;
  virtual o_dir* open_subdir(const unsigned short* name) = 0;
  virtual o_dir* open_parent_of(const unsigned short** path) = 0;
};

class ORVIK_EXPORT ro_dir : public o_dir {
 public:
  ~ro_dir() override;
};

// Reads and changes a directory. Its create_file, open_subdir and
// open_parent_of serve both sides: the results are rio objects, seen as
// ro_file or o_dir by callers that hold the o_dir side.
class ORVIK_EXPORT rio_dir : public ri_dir, public ro_dir {
 public:
  ~rio_dir() override;

  // open_subdir(".").
  i_dir* reopen() override;

  using i_dir::open_file_read;
  using i_dir::open_subdir;
  using i_dir::stat_entry;

  ro_file* open_file_write(const unsigned short* name, bool no_lock) override = 0;
  virtual ro_file* open_file_write(const i_dir::iterator* entry, bool no_lock) = 0;
  virtual ro_file* open_file_write(const file_identifier* id, bool no_lock) = 0;

  virtual rio_file* open_file_rw(const unsigned short* name, bool no_lock) = 0;
  virtual rio_file* open_file_rw(const i_dir::iterator* entry, bool no_lock) = 0;
  virtual rio_file* open_file_rw(const file_identifier* id, bool no_lock) = 0;

  rio_file* create_file(const unsigned short* name, bool no_lock, const attribute_record* attributes) override = 0;
  rio_dir* open_subdir(const unsigned short* name) override = 0;
  rio_dir* open_parent_of(const unsigned short** path) override = 0;

  // Both sides share one control entry.
  void control(void* record) override;
};
