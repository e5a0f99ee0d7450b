// Restore of one directory entry from its backup records, through the abstract directory interfaces.
#pragma once

#include <orvik/export.h>

#include <orvik/directory.h>
#include <orvik/backup_records.h>
#include <orvik/control_records.h>

#include <orvik/error.h>

#include <cstdint>
#include <memory>

namespace RestoreHelpers {

// Rebuilds one entry from the records of one restore request.
class ORVIK_EXPORT RestoreChunkProcessor {
 public:
  virtual ~RestoreChunkProcessor() = default;
  // Handles one record; errors that concern the entry stay in the target and
  // surface at the next step of ProcessChunk.
  virtual Common::Error ProcessRecord(uint8_t type, i_file& record, const restore_request& context) = 0;
  // Reads every record of the request and finishes the entry.
  virtual Common::Error ProcessChunk(const restore_request& context) = 0;
};

// The entry being built: its state, where it lives and its sticky error.
// Destroying a target closes its file and removes a file, node or link that
// ended with an error; directories always stay.
class ORVIK_EXPORT RestoreTarget {
 public:
  // -1 nothing created; 0 regular file; 1 to 5 the node kinds; 128 directory.
  static constexpr int kNothing = -1;

  RestoreTarget(o_dir* directory, const unsigned short* name) : directory_(directory), name_(name) {}
  ~RestoreTarget();
  RestoreTarget(const RestoreTarget&) = delete;
  RestoreTarget& operator=(const RestoreTarget&) = delete;

  int state() const { return state_; }
  o_dir* directory() const { return directory_; }
  const unsigned short* name() const { return name_; }
  ro_file* file() const { return file_.get(); }

  const Common::Error& error() const { return error_; }
  bool good() const { return error_.GetCode() == 0; }
  void set_error(const Common::Error& error) { error_ = error; }
  void clear_error() { error_ = Common::Error(); }

  // Creation requests (one rule for all kinds): refused with 0x4000d when
  // another kind was created already; nothing to do when this kind was.
  void CreateFile();
  void CreateDirectory();
  void CreateNode(uint32_t kind, uint32_t mode, uint32_t major, uint32_t minor);
  void CreateSymlink(const unsigned short* target);
  // An entry still at state -1 becomes an empty regular file.
  void EnsureExists();

  // Sets the times: time 1 the modification time, time 3 the access time
  // (a zero time 1 takes time 2, a zero time 3 takes time 1). On the open
  // file through "SFTM", else on the directory through "STME".
  void SetTimes(int64_t time1, int64_t time2, int64_t time3);

  // Takes the directory's error into the target; 0x4000e (and, when
  // `exists_ok`, 0x40013) count as success.
  void TakeDirectoryError(bool unsupported_ok, bool exists_ok = false);

 private:
  bool MayCreate(int state);

  int state_ = kNothing;
  o_dir* directory_;
  const unsigned short* name_;
  std::unique_ptr<ro_file> file_;
  Common::Error error_;
};

// The restore of the common records 1 to 6 into any o_dir.
class ORVIK_EXPORT CommonRestoreChunkProcessor : public RestoreChunkProcessor {
 public:
  // The caller keeps `directory` and `name` alive while the processor lives.
  CommonRestoreChunkProcessor(o_dir* directory, const unsigned short* name);
  ~CommonRestoreChunkProcessor() override;

  Common::Error ProcessRecord(uint8_t type, i_file& record, const restore_request& context) override;
  Common::Error ProcessChunk(const restore_request& context) override;

  RestoreTarget& target() { return *target_; }

 private:
  Common::Error RestoreData(uint8_t type, i_file& record, const restore_request& context);
  Common::Error RestorePosixEntry(i_file& record);
  Common::Error Fail(unsigned site, unsigned code);
  Common::Error FromStream(i_file& record);

  uint64_t modification_time_ = 0;
  uint64_t creation_time_ = 0;
  uint32_t attributes_ = 0xFFFFFFFFu;
  uint32_t posix_size_ = 0;  // above 19: owner and mode below are valid
  uint32_t kind_ = 0;
  uint32_t uid_ = 0;
  uint32_t gid_ = 0;
  uint32_t mode_ = 0;
  std::unique_ptr<RestoreTarget> target_;
};

// Copies up to `limit` bytes from `input` to `output` in pieces of at most
// 16384 bytes, asking the cancel question before and after each read and
// reporting each piece's size as progress.
ORVIK_EXPORT Common::Error CopyStream(i_file& input, o_file& output, uint64_t limit, transfer_callback* callback);

// Copies a whole stream into a new file, leaving every 4 KiB block of zeros
// as a hole (the file ends with the stream's length). Progress and cancel
// as in CopyStream.
ORVIK_EXPORT Common::Error CopySparseStream(i_file& input, ro_file& output, transfer_callback* callback);

// Writes all of `bytes`; a short write without an error gives the output
// 0x40004 "The disk is full.". The result stays in the output's error.
ORVIK_EXPORT void WriteExact(o_file& output, const void* bytes, uint32_t length);

// Reads the Win32 backup-stream layout (data and sparse-block sections) into
// `file`, creating holes by seeking.
ORVIK_EXPORT Common::Error RestoreWin32Stream(i_file& record, ro_file& file, transfer_callback* callback);

// The callback's answer after an error (0 without a callback).
ORVIK_EXPORT uint32_t AskAfterError(const restore_request& context);

// Reads until `length` bytes arrived or the stream ends; the count read.
ORVIK_EXPORT uint32_t ReadFully(i_file& input, void* buffer, uint32_t length);

}  // namespace RestoreHelpers
