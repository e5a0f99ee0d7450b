// Restore of one entry from its records: the target's creation rule and the common record steps.
#include "foundation/posix/restore_entry.h"

#include "foundation/files/entry_info.h"
#include "foundation/files/file_errors.h"
#include "foundation/files/read_exact.h"

#include <cstring>
#include <vector>

namespace RestoreHelpers {

namespace {

// Throw-site ids of this file.
constexpr unsigned kSiteFile = 0x1130000A;
constexpr unsigned kSiteConflict = 1;
constexpr unsigned kSiteCanceled = 2;
constexpr unsigned kSiteUnsupportedRecord = 3;
constexpr unsigned kSiteDeviceTail = 4;
constexpr unsigned kSiteLinkTail = 5;
constexpr unsigned kSitePosixSize = 6;
constexpr unsigned kSiteName = 7;
constexpr unsigned kSiteLinkText = 8;
constexpr unsigned kSiteNoFile = 9;

// Marks a mode or attributes field as absent; such a value is not applied to the entry.
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// Nodes whose record has no mode (all ones) are made for their owner only.
constexpr uint32_t kNodeModeUnknown = 0600;

uint32_t NodeMode(uint32_t mode) { return mode == kAllOnes ? kNodeModeUnknown : mode; }

}  // namespace

// ---- the target ----------------------------------------------------------

RestoreTarget::~RestoreTarget() {
  // The file is closed before the name is removed, so nothing here still has the entry open.
  file_.reset();
  // Removes an entry this target made if the restore ended in error. kNothing means there is
  // nothing of its own to remove, and a directory stays because CreateDirectory also accepts one
  // that was there before.
  if (state_ != kNothing && state_ != kEntryDirectory && !good()) {
    directory_->remove_file(name_);
    // Best effort on the way out: a failed removal has nobody to report to.
    (void)directory_->take_error();
  }
}

// Decides whether a Create method has work to do. Asking again for the kind already made returns
// false without an error, so an attributes record and an entry record may both announce a
// directory. Asking for another kind is a conflict in the backup data.
bool RestoreTarget::MayCreate(int state) {
  if (state_ == state) return false;
  if (state_ != kNothing) {
    error_ = Common::MakeFileError(kSiteConflict, kSiteFile, Common::kFileCorrupted);
    return false;
  }
  return true;
}

// Moves the directory's pending error into this target, except for the codes the caller accepts.
// Taking it also keeps a dropped error from being blamed on the next directory call.
void RestoreTarget::TakeDirectoryError(bool unsupported_ok, bool exists_ok) {
  Common::Error error = directory_->take_error();
  int code = error.GetCode();
  if ((unsupported_ok && code == static_cast<int>(Common::kFileNotSupported)) ||
      (exists_ok && code == static_cast<int>(Common::kFileExists))) {
    return;
  }
  // Assigned just for a real error, so a successful call does not wipe out an earlier one.
  if (code != 0) error_ = error;
}

void RestoreTarget::CreateFile() {
  if (!MayCreate(kEntryRegular)) return;
  // NOTE: whatever holds the name is unlinked first, so that the new file
  // never writes through a hard link or a symbolic link planted there; the
  // directory opens it without following links.
  directory_->remove_file(name_);
  // Usually there is nothing to remove; the creation below reports what matters.
  (void)directory_->take_error();
  ro_file* file = directory_->create_file(name_, false, nullptr);
  TakeDirectoryError(false);
  if (file == nullptr) {
    // Covers a null file that came without an error from the directory, which would otherwise look
    // like success.
    if (good()) error_ = Common::MakeFileError(kSiteNoFile, kSiteFile, Common::kFileCreateError);
    return;
  }
  if (!good()) {
    delete file;
    return;
  }
  // The target now owns the file. file_ and state_ are set together, so RestoreData can take a
  // null file() to mean that there is nowhere to put data.
  file_.reset(file);
  state_ = kEntryRegular;
}

void RestoreTarget::CreateDirectory() {
  if (!MayCreate(kEntryDirectory)) return;
  directory_->create_dir(name_, nullptr);
  // A directory that already exists is accepted, and its contents are merged with what is
  // restored.
  TakeDirectoryError(false, true);
  if (good()) state_ = kEntryDirectory;
}

void RestoreTarget::CreateNode(uint32_t kind, uint32_t mode, uint32_t major, uint32_t minor) {
  if (!MayCreate(static_cast<int>(kind))) return;
  directory_->create_node(name_, kind, mode, major, minor);
  TakeDirectoryError(false);
  // The state changes after success alone; otherwise the destructor would remove a name this
  // target did not create.
  if (good()) state_ = static_cast<int>(kind);
}

void RestoreTarget::CreateSymlink(const unsigned short* target) {
  if (!MayCreate(kEntrySymlink)) return;
  directory_->create_symlink(name_, target);
  TakeDirectoryError(false);
  if (good()) state_ = kEntrySymlink;
}

// The fallback for entries whose records do not give a kind: they become regular files.
void RestoreTarget::EnsureExists() {
  if (state_ == kNothing) CreateFile();
}

// Takes modification, creation and access time, where 0 means unknown. The modification time falls
// back to creation, and access falls back to modification: (0, 5000, 0) becomes 5000 for all
// three, and (9000, 5000, 0) gives an access time of 9000.
void RestoreTarget::SetTimes(int64_t time1, int64_t time2, int64_t time3) {
  if (!good()) return;
  if (time1 == 0) time1 = time2;
  if (time3 == 0) time3 = time1;
  // An open file gets the times through its own descriptor. Entries without one, such as
  // directories, nodes and links, are addressed by name through the directory.
  if (file_) {
    unsigned char record[kSftmSize];
    EncodeSftm(record, time1, time2, time3);
    file_->control(record);
    Common::Error error = file_->take_error();
    if (error.GetCode() != 0) error_ = error;
    return;
  }
  stme_record record;
  record.name = name_;
  record.modification = time1;
  record.creation = time2;
  record.access = time3;
  directory_->control(&record);
  // Here a directory that does not support setting times is no failure, while an error from the
  // open file above is kept.
  TakeDirectoryError(true);
}

// ---- the common processor -----------------------------------------------

CommonRestoreChunkProcessor::CommonRestoreChunkProcessor(o_dir* directory, const unsigned short* name)
    : target_(new RestoreTarget(directory, name)) {}

CommonRestoreChunkProcessor::~CommonRestoreChunkProcessor() = default;

// Stores the error in the target as well as returning it: the stored copy stops the record loop
// and makes the destructor clean up.
Common::Error CommonRestoreChunkProcessor::Fail(unsigned site, unsigned code) {
  target_->set_error(Common::MakeFileError(site, kSiteFile, code));
  return target_->error();
}

// Called when record is no longer good(); its error is moved to the target, with the same effect
// as in Fail.
Common::Error CommonRestoreChunkProcessor::FromStream(i_file& record) {
  target_->set_error(record.take_error());
  return target_->error();
}

// Runs in two phases. The records are read first and create the entry and its data, while
// attributes, times, owner and mode are just remembered. Those are applied at the end, because
// writing data would change the modification time again.
Common::Error CommonRestoreChunkProcessor::ProcessChunk(const restore_request& context) {
  RestoreTarget& target = *target_;
  // Names come from backup data: one that leaves the directory is refused
  // before anything is created.
  if (!IsPlainEntryName(target.name())) return Fail(kSiteName, Common::kFileCorrupted);

  while (target.good()) {
    if (context.callback != nullptr && context.callback->cancelled()) {
      return Fail(kSiteCanceled, Common::kFileCanceled);
    }
    unsigned char type = 0;
    // Without a source there are no records, and the entry ends up as an empty regular file.
    std::unique_ptr<i_file> record(context.source != nullptr ? context.source->next_record(&type) : nullptr);
    if (!record) break;
    // A virtual call, so a derived class sees the record first; this is where
    // PosixRestoreChunkProcessor adds record 7.
    Common::Error error = ProcessRecord(type, *record, context);
    if (error.GetCode() != 0) {
      target.set_error(error);
      return error;
    }
  }
  // Needed besides the check in the loop, since RestoreData leaves its error in the target and
  // returns none.
  if (!target.good()) return target.error();

  target.EnsureExists();
  if (!target.good()) return target.error();

  if (attributes_ != kAllOnes) {
    target.directory()->set_extra(target.name(), attributes_);
    target.TakeDirectoryError(true);
  }
  // Both are 0 when no times record was used. The access time is passed as 0, so SetTimes derives
  // it.
  if (target.good() && (modification_time_ != 0 || creation_time_ != 0)) {
    target.SetTimes(static_cast<int64_t>(modification_time_), static_cast<int64_t>(creation_time_), 0);
  }
  // The five 32-bit fields up to the mode take 20 bytes, so a declared size of 20 or more covers
  // the owner and the mode.
  if (target.good() && posix_size_ > 19) {
    // Owner before mode: a change of owner can clear the set-user-ID and set-group-ID bits, which
    // the mode then puts back.
    target.directory()->set_owner(target.name(), uid_, gid_);
    target.TakeDirectoryError(true);
    // A mode of all ones means the entry had none: it is not applied as
    // every permission bit.
    if (target.good() && mode_ != kAllOnes) {
      target.directory()->set_mode(target.name(), mode_);
      target.TakeDirectoryError(true);
    }
    if (!target.good()) {
      if (AskAfterError(context) == kAnswerSkip) {
        // The caller chose to keep the entry without its owner or mode.
        target.clear_error();
        return Common::Error();
      }
      return target.error();
    }
  }
  return target.error();
}

Common::Error CommonRestoreChunkProcessor::ProcessRecord(uint8_t type, i_file& record,
                                                         const restore_request& context) {
  RestoreTarget& target = *target_;
  switch (type) {
    case kRecordAttributes: {
      unsigned char word[4];
      // The four bytes are needed in full; a shorter record leaves the stream in error, which
      // FromStream passes on.
      Common::ReadExact(record, word, sizeof word);
      if (!record.good()) return FromStream(record);
      attributes_ = GetLe32(word);
      // The directory is made right away, so that later records find the kind settled.
      if ((attributes_ & kAttributeDirectory) != 0) target.CreateDirectory();
      return Common::Error();
    }
    case kRecordWin32Stream:
    case kRecordData:
      return RestoreData(type, record, context);
    case kRecordUnsupported:
      // Such a record is an error if nothing has been created by then; after an entry exists it is
      // passed over.
      if (target.state() == RestoreTarget::kNothing) return Fail(kSiteUnsupportedRecord, Common::kFileNotSupported);
      return Common::Error();
    case kRecordTimes: {
      // Leaves both times at their earlier values, so skipping this record is enough to skip
      // SetTimes at the end.
      if ((context.flags & kTransferNoTimes) != 0) return Common::Error();
      unsigned char times[16];
      Common::ReadExact(record, times, sizeof times);
      if (!record.good()) return FromStream(record);
      modification_time_ = GetLe64(times);
      creation_time_ = GetLe64(times + 8);
      return Common::Error();
    }
    case kRecordPosixEntry:
      return RestorePosixEntry(record);
    default:
      return Common::Error();
  }
}

Common::Error CommonRestoreChunkProcessor::RestoreData(uint8_t type, i_file& record, const restore_request& context) {
  RestoreTarget& target = *target_;
  target.EnsureExists();
  ro_file* file = target.file();
  // Directories, nodes and links have no open file, so their data is dropped without an error. A
  // failed creation also lands here, with its error already in the target.
  if (file == nullptr) return Common::Error();
  Common::Error error = type == kRecordData ? CopySparseStream(record, *file, context.callback)
                                            : RestoreWin32Stream(record, *file, context.callback);
  if (error.GetCode() != 0) {
    file->flush();
    target.set_error(error);
  }
  // The error is in the target, where ProcessChunk looks for it after this record.
  return Common::Error();
}

// Reads the fixed header and then the tail, whose meaning depends on the kind: device numbers, a
// link text or nothing. The header fields are kept as members for the final steps in ProcessChunk.
Common::Error CommonRestoreChunkProcessor::RestorePosixEntry(i_file& record) {
  RestoreTarget& target = *target_;
  unsigned char header[kPosixEntryHeaderSize];
  Common::ReadExact(record, header, sizeof header);
  if (!record.good()) return FromStream(record);
  posix_size_ = GetLe32(header);
  kind_ = GetLe32(header + 4);
  uid_ = GetLe32(header + 8);
  gid_ = GetLe32(header + 12);
  mode_ = GetLe32(header + 16);

  // The size field comes from backup data: no kind has a record larger
  // than a link target of 65535 units.
  if (posix_size_ > kPosixEntryMaxSize) return Fail(kSitePosixSize, Common::kFileCorrupted);
  std::vector<unsigned char> tail;
  // A declared size no larger than the header leaves the tail empty; the kinds that need one check
  // for that themselves.
  if (posix_size_ > kPosixEntryHeaderSize) {
    tail.resize(posix_size_ - kPosixEntryHeaderSize);
    Common::ReadExact(record, tail.data(), static_cast<uint32_t>(tail.size()));
    if (!record.good()) return FromStream(record);
  }

  switch (kind_) {
    case kEntryRegular:
    case 6:
      target.CreateFile();
      break;
    case kEntryCharDevice:
    case kEntryBlockDevice:
      // Two 32-bit numbers, major and then minor, are read below.
      if (tail.size() < 8) return Fail(kSiteDeviceTail, Common::kFileCorrupted);
      target.CreateNode(kind_, NodeMode(mode_), GetLe32(tail.data()), GetLe32(tail.data() + 4));
      break;
    case kEntryFifo:
    case kEntrySocket:
      target.CreateNode(kind_, NodeMode(mode_), 0, 0);
      break;
    case kEntrySymlink: {
      // The tail holds the length n and n + 1 units ending in 0; the text
      // must fit the record and hold no 0 before its end.
      if (tail.size() < 4) return Fail(kSiteLinkTail, Common::kFileCorrupted);
      uint32_t length = GetLe16(tail.data());
      // A text of 3 units needs 2 + 2 * 4 = 10 bytes: the length, the units and the final 0. The
      // sum is done in size_t, and the smallest valid tail, for an empty text, is the 4 bytes
      // checked above.
      if (2 + 2 * (static_cast<size_t>(length) + 1) > tail.size()) return Fail(kSiteLinkTail, Common::kFileCorrupted);
      std::vector<unsigned short> text(length + 1);
      for (uint32_t i = 0; i <= length; ++i) text[i] = GetLe16(tail.data() + 2 + 2 * i);
      for (uint32_t i = 0; i < length; ++i) {
        if (text[i] == 0) return Fail(kSiteLinkText, Common::kFileCorrupted);
      }
      if (text[length] != 0) return Fail(kSiteLinkText, Common::kFileCorrupted);
      target.CreateSymlink(text.data());
      break;
    }
    case kEntryDirectory:
      target.CreateDirectory();
      break;
    default:
      // An unknown kind is not refused: it becomes a regular file unless an earlier record has
      // created something.
      target.EnsureExists();
      break;
  }
  return Common::Error();
}

// With no callback the answer is 0, and ProcessChunk compares the result with kAnswerSkip.
uint32_t AskAfterError(const restore_request& context) {
  if (context.callback == nullptr) return 0;
  static const unsigned short kEmpty[] = {0};
  return context.callback->ask_after_error(0, kEmpty);
}

}  // namespace RestoreHelpers
