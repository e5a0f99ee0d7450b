// The POSIX directory object, its three entry classes and its file-system operations.
#pragma once

#include <orvik/export.h>

#include <orvik/directory.h>
#include <orvik/entry_info.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

class posix_file;
struct dir_watch_record;

// A directory of the running Linux system, bound to a path. Constructing one
// touches nothing: a missing directory shows up when it is listed or used.
// Names given to it are resolved against its path (see ResolvePath); every
// file-system failure is recorded as the object's sticky error and the
// operation returns null or nothing.
//
// Used by one thread at a time; the caller synchronises. The watch machinery
// (dir_watch.cpp) touches the object only through its watch record.
class ORVIK_EXPORT posix_dir : public rio_dir {
 public:
  class stat_iterator;
  class iterator;
  class self_iterator;

  // `path` is absolute, without a trailing '/' except for the root.
  explicit posix_dir(const std::string& path);
  ~posix_dir() override;

  const std::string& native_path() const { return path_; }

  // ---- reading ----
  ri_file* open_file_read(const unsigned short* name, bool no_lock) override;
  ri_file* open_file_read(const i_dir::iterator* entry, bool no_lock) override;
  ri_file* open_file_read(const file_identifier* id, bool no_lock) override;

  posix_dir* open_subdir(const unsigned short* name) override;
  posix_dir* open_subdir(const i_dir::iterator* entry) override;
  posix_dir* open_subdir(const file_identifier* id) override;
  posix_dir* open_parent_of(const unsigned short** path) override;

  // 143 "/var/lib"; 144 and 145 the home folder ($HOME, which must be
  // absolute); 149 "/tmp"; any other id is not supported.
  i_dir* open_known_folder(uint32_t id) override;

  i_dir::iterator* enumerate() override;
  i_dir::iterator* stat_entry(const unsigned short* name) override;
  i_dir::iterator* stat_entry(const file_identifier* id) override;
  i_dir::iterator* stat_self() override;

  const unsigned short* get_path() override;
  uint32_t same_dir(const i_dir* other) override;
  int compare_names(const file_identifier* a, const file_identifier* b) override;
  uint32_t get_traits() override { return 131; }
  void get_fs_info(uint64_t* total, uint64_t* free, uint64_t* available) override;
  bool is_separator(unsigned short c) override { return c == '/'; }
  unsigned short get_separator() override { return '/'; }
  bool get_flag() override { return true; }

  // "BKUP", "RSTR", "STME" and "GSYP" (control_records.h); any other tag
  // records 0x4000e, replacing a held error.
  void control(void* record) override;

  // Directory watch (dir_watch.cpp).
  void watch(dir_watch_callback* callback) override;
  void queue_watch() override;

  // ---- changing ----
  ro_file* open_file_write(const unsigned short* name, bool no_lock) override;
  ro_file* open_file_write(const i_dir::iterator* entry, bool no_lock) override;
  ro_file* open_file_write(const file_identifier* id, bool no_lock) override;
  rio_file* open_file_rw(const unsigned short* name, bool no_lock) override;
  rio_file* open_file_rw(const i_dir::iterator* entry, bool no_lock) override;
  rio_file* open_file_rw(const file_identifier* id, bool no_lock) override;

  // Opens with O_RDWR | O_CREAT | O_TRUNC and the record's mode (0644
  // without one). A symbolic link at the name is never followed.
  rio_file* create_file(const unsigned short* name, bool no_lock, const attribute_record* attributes) override;

  void remove_file(const unsigned short* name) override;
  void rename(const unsigned short* old_name, const unsigned short* new_name) override;
  // An existing directory answers 0x40013; an existing entry of another kind
  // (a symbolic link among them) is a creation failure, 0x4000a.
  void create_dir(const unsigned short* name, const attribute_record* attributes) override;
  void remove_dir(const unsigned short* name) override;
  void set_attributes(const unsigned short* name, const attribute_record* attributes) override;
  void set_owner(const unsigned short* name, uint32_t uid, uint32_t gid) override;
  // A symbolic link answers 0x4000e and is left alone.
  void set_mode(const unsigned short* name, uint32_t mode) override;
  void create_node(const unsigned short* name, uint32_t kind, uint32_t mode, uint32_t major,
                   uint32_t minor) override;
  void create_hard_link(const unsigned short* name, const unsigned short* existing) override;
  void create_symlink(const unsigned short* name, const unsigned short* target) override;

  // The common opener: open64, close-on-exec, then (unless no_lock) a shared
  // lock for a read-only file or an exclusive one for a writable file, and
  // the truncation that O_TRUNC asked for once the lock is held.
  posix_file* open_file(const std::string& path, int open_flags, bool no_lock, uint32_t mode);

  // The error of a failed system call: the code follows `error_number`
  // (ENOENT 0x40011, ENOMEM 0x40006, EACCES 0x40014, EEXIST 0x40013, EBUSY,
  // ENODEV and ENOMEDIUM 0x4000b, ENOSPC 0x40004, EROFS 0x4000c, anything
  // else `default_code`), with its catalogue text, the given site, and the
  // errno as inner cause.
  static Common::Error error_from_errno(unsigned site_low, unsigned site_high, unsigned default_code,
                                        int error_number = errno);

  // Applies `name` to `base`: a leading '/' restarts from "/"; the name is
  // split at '/', empty components and "." are skipped, ".." removes the
  // last component (never above "/"), anything else is appended after a '/'.
  static std::string ResolvePath(const std::string& base, const char* name);

  // The stored bytes of a the_identifier read as an 8-bit name; null for
  // another identifier or one without bytes.
  static const char* identifier_name(const file_identifier* id);

  // Name resolution of the operations: true with the path on success (the
  // directory's error is then cleared); false with the error recorded.
  bool resolve(const unsigned short* name, std::string& path);
  bool resolve(const file_identifier* id, std::string& path);
  bool resolve(const i_dir::iterator* entry, std::string& path);

 private:
  friend struct dir_watch_access;

  template <typename Name>
  posix_file* open_named(const Name& name, int open_flags, bool no_lock);
  // Opens the file an entry describes; a regular file is opened only when
  // the name still leads to that very file (see posix_dir_ops.cpp).
  posix_file* open_entry(const i_dir::iterator* entry, int open_flags, bool no_lock);
  template <typename Name>
  posix_dir* open_subdir_named(const Name& name);
  i_dir::iterator* describe(const std::string& path);

  std::string path_;
  std::unique_ptr<unsigned short[]> utf16_path_;
  dir_watch_record* watch_record_ = nullptr;
};

// What the two entry classes share: the lstat64 data of one entry and its
// property getters. Each getter first refreshes the entry and answers its
// neutral value when the entry then holds an error.
class ORVIK_EXPORT posix_dir::stat_iterator : public i_dir::iterator {
 public:
  stat_iterator() = default;
  ~stat_iterator() override;

  // The entry's 8-bit name, or null.
  virtual const char* get_native_name() = 0;
  // Reloads the stat data of the entry.
  virtual void refresh() = 0;
  // Refreshes and copies the entry's lstat64 data; false when there is none.
  bool described_as(struct stat64& out);

  file_identifier* get_identifier() override;
  const unsigned short* get_name() override;
  uint64_t get_size() override;
  uint64_t get_allocated_size() override;
  uint32_t get_type() override;
  int64_t get_modification_time() override;
  int64_t get_change_time() override;
  int64_t get_access_time() override;
  uint32_t get_mode() override;
  bool is_hidden() override;
  uint32_t get_uid() override;
  uint32_t get_gid() override;
  uint32_t get_link_count() override;
  uint32_t get_device_major() override;
  uint32_t get_device_minor() override;
  uint64_t get_file_id() override;
  const unsigned short* get_link_target() override;

 protected:
  // lstat64 of `path` into the entry.
  void load(const std::string& path);
  // Forgets the caches of the previous entry.
  void reset();
  // Refreshes and tells whether the stat data can be used.
  bool usable();

  std::unique_ptr<unsigned short[]> name_cache_;
  std::unique_ptr<unsigned short[]> link_target_cache_;
  bool loaded_ = false;
  struct stat64 stat_ {};
  std::string link_path_;
  int link_state_ = 0;  // 0 not read, 1 read, -1 unreadable
};

// A listing of a directory (readdir64), skipping "." and "..".
class ORVIK_EXPORT posix_dir::iterator : public posix_dir::stat_iterator {
 public:
  // Takes over `stream`, already opened on `directory_path`.
  iterator(const std::string& directory_path, void* stream);
  ~iterator() override;

  void next() override;
  const char* get_native_name() override;
  void refresh() override;
  uint32_t get_type() override;

 private:
  std::string directory_path_;  // with a trailing '/'
  void* stream_ = nullptr;      // DIR*
  const void* current_ = nullptr;  // const struct dirent64*
};

// One named entry, loaded once at construction.
class ORVIK_EXPORT posix_dir::self_iterator : public posix_dir::stat_iterator {
 public:
  explicit self_iterator(const std::string& path);
  ~self_iterator() override;

  void next() override;
  const char* get_native_name() override;
  void refresh() override;

 private:
  std::string name_;
};

// The process-wide current-directory object, built on first use from the
// working directory of that moment ("/" when it cannot be read) and never
// refreshed. Callers do not destroy it. Its holder's end at exit stops the
// watch thread.
ORVIK_EXPORT i_dir* GetCurrentDirectoryObject();
