// The POSIX restore and backup of one entry: the common records plus the extended attributes of record 7.
#include "foundation/posix/posix_restore.h"

#include "foundation/files/file_errors.h"
#include "foundation/files/file_identifier.h"
#include "foundation/files/read_exact.h"
#include "foundation/posix/backup_entry.h"
#include "foundation/posix/file_name_converter.h"
#include "foundation/posix/posix_dir.h"
#include "foundation/posix/restore_entry.h"
#include "foundation/posix/xattr_stream.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace RestoreHelpers {

namespace {

// Throw-site ids of this file.
constexpr unsigned kSiteFile = 0x1130000D;
constexpr unsigned kSiteList = 1;
constexpr unsigned kSiteItemHeader = 2;
constexpr unsigned kSiteNameLength = 3;
constexpr unsigned kSiteValueLength = 4;
constexpr unsigned kSiteName = 5;
constexpr unsigned kSiteNoPath = 6;
constexpr unsigned kSitePath = 7;
constexpr unsigned kSiteShortValue = 8;
constexpr unsigned kSiteNoBlock = 9;
constexpr unsigned kSiteNoSink = 10;

// Bounds the retries in ListXAttrNames, so a list that keeps growing cannot hold up a backup for
// ever.
constexpr int kListAttempts = 8;

// The attribute that a change of owner removes.
constexpr char kCapabilityName[] = "security.capability";

// The common restore plus record 7. The directory's path comes from a
// "GSYP" request, so the attributes land on the entry the common steps made.
class PosixRestoreChunkProcessor : public CommonRestoreChunkProcessor {
 public:
  PosixRestoreChunkProcessor(o_dir* directory, const unsigned short* name)
      : CommonRestoreChunkProcessor(directory, name) {
    // Both strings are copied unit by unit up to the 0, so they do not depend on the caller's
    // buffers later on. A null name gives an empty entry_name_.
    for (const unsigned short* p = name; p != nullptr && *p != 0; ++p) entry_name_.push_back(*p);
    gsyp_record request;
    directory->control(&request);
    if (directory->good() && request.path != nullptr) {
      for (const unsigned short* p = request.path; *p != 0; ++p) directory_path_.push_back(*p);
    }
    // A directory that cannot name its path leaves the path empty; its error
    // is cleared and dropped, the restore goes on.
    (void)directory->take_error();
  }

  // The base class handles the record first; for record 7 this method then reads items until the
  // record ends. One item is a 2-byte name length, an 8-byte value length, the name with its 0
  // byte, and the value. Whatever handles a value must consume exactly value_length bytes, or the
  // next header would be read from the wrong place.
  Common::Error ProcessRecord(uint8_t type, i_file& record, const restore_request& context) override {
    Common::Error error = CommonRestoreChunkProcessor::ProcessRecord(type, record, context);
    if (error.GetCode() != 0 || type != kRecordXAttrs) return error;
    for (;;) {
      // One byte longer than the header, so the first name byte arrives with it. For "user.a" the
      // name length is 7: 'u' comes in here and the other 6 bytes, with the final 0, through
      // ReadExact.
      unsigned char header[kXAttrHeaderSize + 1];
      uint32_t count = ReadFully(record, header, sizeof header);
      if (!record.good()) return record.take_error();
      // Ending exactly between two items is the normal end, and covers a record with no items. A
      // partly filled header is corruption.
      if (count == 0) return Common::Error();
      if (count < sizeof header) return Corrupted(kSiteItemHeader);
      uint32_t name_length = GetLe16(header);
      uint64_t value_length = GetLe64(header + 2);
      // Both lengths come from backup data, so they are checked before the string is allocated and
      // before name[0] and name[1] are addressed.
      if (name_length < kXAttrMinNameLength || name_length > kXAttrMaxNameLength) return Corrupted(kSiteNameLength);
      if (value_length > kXAttrMaxValueLength) return Corrupted(kSiteValueLength);
      std::string name(name_length, '\0');
      name[0] = static_cast<char>(header[kXAttrHeaderSize]);
      Common::ReadExact(record, &name[1], name_length - 1);
      if (!record.good()) return record.take_error();
      // The name ends with its only 0 byte.
      if (name[name_length - 1] != 0 || std::strlen(name.c_str()) != name_length - 1) return Corrupted(kSiteName);
      // Drops the 0 byte so that the comparison with kCapabilityName and the attribute calls see
      // the bare name.
      name.resize(name_length - 1);

      // The constructor tolerates a missing path; it becomes an error here, once an attribute
      // really needs it.
      if (directory_path_.empty()) return Common::MakeFileError(kSiteNoPath, kSiteFile, Common::kFileReadError);
      // With no earlier record to define the entry, this makes a regular file. Record 7 therefore
      // has to follow the record that gives the kind: a symbolic link announced later would fail
      // in MayCreate as a conflict.
      target().EnsureExists();
      if (!target().good()) return target().error();
      // Joined without a separator, so the directory's path has to end with one.
      std::basic_string<unsigned short> full = directory_path_ + entry_name_;
      std::unique_ptr<char[]> path(Common::FileNameFromUnicode(full.c_str()));
      if (!path) return Common::MakeFileError(kSitePath, kSiteFile, Common::kFileNoMemory);
      if (name == kCapabilityName) {
        // Setting the owner at the end drops file capabilities: keep the
        // value and set it once owner and mode are in place.
        capability_.reset(new XAttrStream(path.get(), name));
        error = CopyStream(record, *capability_, value_length, context.callback);
        if (error.GetCode() != 0) return error;
        // CopyStream reports success when its input ends early, so the length is compared here.
        if (capability_->written() != value_length) {
          return Common::MakeFileError(kSiteShortValue, kSiteFile, Common::kFileEndOfFile);
        }
        continue;
      }
      error = RestoreXAttr(path.get(), name, value_length, record, context.callback);
      if (error.GetCode() != 0) return error;
    }
  }

  // Commits the held capability after the common steps have set owner and mode. A failure is also
  // stored in the target, whose destructor then removes the new entry unless it is a directory.
  Common::Error ProcessChunk(const restore_request& context) override {
    Common::Error error = CommonRestoreChunkProcessor::ProcessChunk(context);
    if (error.GetCode() != 0 || !capability_) return error;
    capability_->Commit();
    error = capability_->take_error();
    if (error.GetCode() != 0) target().set_error(error);
    return error;
  }

 private:
  Common::Error Corrupted(unsigned site) { return Common::MakeFileError(site, kSiteFile, Common::kFileCorrupted); }

  std::basic_string<unsigned short> directory_path_;
  std::basic_string<unsigned short> entry_name_;
  // Null until a record brings that attribute, which is how ProcessChunk knows whether there is
  // anything to commit.
  std::unique_ptr<XAttrStream> capability_;  // set after owner and mode
};

// errno is passed by value, so the caller's reading is taken before building the error can disturb
// it.
Common::Error ErrnoError(unsigned site, unsigned code, int error_number) {
  Common::Error error = Common::MakeFileError(site, kSiteFile, code);
  error.SetErrnoCause(error_number);
  return error;
}

}  // namespace

Common::Error PosixRestoreEntry(o_dir* directory, const unsigned short* name, const restore_request& context) {
  // The processor lives just for this call; an entry left in error is removed when it is
  // destroyed, after the result has been formed.
  PosixRestoreChunkProcessor processor(directory, name);
  return processor.ProcessChunk(context);
}

// Writes the common records first and record 7 last, the order the restore relies on. A null id
// stands for the directory itself, whose path is then used as it is.
Common::Error PosixBackupEntry(posix_dir* directory, const file_identifier* id, const backup_request& context) {
  Common::Error error = BackupEntry(directory, id, context);
  if (error.GetCode() != 0) return error;

  std::string path = directory->native_path();
  if (id != nullptr) {
    // Avoids a doubled slash: "/" gives "/a", while "/data" gives "/data/a".
    if (path.empty() || path.back() != '/') path += '/';
    const char* name = posix_dir::identifier_name(id);
    if (name != nullptr) path += name;
  }

  // The record is opened before the names are known, so an entry without attributes still gets an
  // empty record 7, which the restore accepts.
  std::unique_ptr<record_writer> writer(context.sink->open_record(kRecordXAttrs));
  if (!writer) {
    error = context.sink->take_error();
    // Makes sure a missing writer is reported even if the sink holds no error of its own.
    if (error.GetCode() == 0) error = Common::MakeFileError(kSiteNoSink, kSiteFile, Common::kFileWriteError);
    return error;
  }
  std::vector<std::string> names;
  // A failed listing does not fail the backup: the entry is kept without its attributes.
  if (ListXAttrNames(path, names).GetCode() != 0) return Common::Error();
  for (const std::string& name : names) {
    error = BackupXAttr(path, name, *writer, context);
    if (error.GetCode() != 0) return error;
  }
  return Common::Error();
}

// Asks for the size, then for the list, and repeats if the list no longer fits. llistxattr looks
// at a symbolic link itself and not at what it points to. Names are appended, so the caller passes
// an empty vector if it wants just this entry's.
Common::Error ListXAttrNames(const std::string& path, std::vector<std::string>& names) {
  std::vector<char> buffer;
  for (int attempt = 0; attempt < kListAttempts; ++attempt) {
    ssize_t size = llistxattr(path.c_str(), nullptr, 0);
    if (size < 0) return ErrnoError(kSiteList, Common::kFileNotSupported, errno);
    if (size == 0) return Common::Error();
    buffer.assign(static_cast<size_t>(size), 0);
    ssize_t got = llistxattr(path.c_str(), buffer.data(), buffer.size());
    if (got >= 0) {
      size_t at = 0;
      size_t end = static_cast<size_t>(got);
      while (at < end) {
        // The list is a run of names with a 0 after each. "user.a" and "user.b" take 14 bytes: at
        // goes 0, 7, 14. strnlen keeps the scan inside the bytes received.
        size_t length = strnlen(buffer.data() + at, end - at);
        if (length > 0) names.emplace_back(buffer.data() + at, length);
        at += length + 1;
      }
      return Common::Error();
    }
    // The list grew between the two calls: size it again.
    if (errno != ERANGE) break;
  }
  // Reached with the errno of the second llistxattr call: ERANGE once the attempts are used up, or
  // the error that broke the loop.
  return ErrnoError(kSiteList, Common::kFileNotSupported, errno);
}

// Writes one item in the layout ProcessRecord reads. The value is loaded before the header is
// built, because the header states its size.
Common::Error BackupXAttr(const std::string& path, const std::string& name, record_writer& writer,
                          const backup_request& context) {
  XAttrStream stream(path, name);
  if (!stream.Load()) {
    Common::Error error = stream.take_error();
    // An attribute removed since it was listed is simply not there any more.
    if (stream.load_errno() == ENODATA) return Common::Error();
    return error;
  }
  // Counts the final 0, so "user.a" is stored with length 7. Linux limits names to 255 bytes,
  // which fits the 16-bit field.
  uint32_t name_length = static_cast<uint32_t>(name.size() + 1);
  std::vector<unsigned char> header(kXAttrHeaderSize + name_length);
  PutLe16(header.data(), static_cast<uint16_t>(name_length));
  PutLe64(header.data() + 2, stream.get_size());
  std::memcpy(header.data() + kXAttrHeaderSize, name.c_str(), name_length);
  data_block* block = MakeDataBlock(writer.allocator(), header.data(), static_cast<uint32_t>(header.size()));
  if (block == nullptr) return Common::MakeFileError(kSiteNoBlock, kSiteFile, Common::kFileNoMemory);
  writer.append(block);
  if (!writer.good()) return writer.take_error();
  return BackupCopyStream(stream, writer, context);
}

Common::Error RestoreXAttr(const std::string& path, const std::string& name, uint64_t value_length,
                           i_file& record, transfer_callback* callback) {
  // Checked here as well, since this function can be called without passing through ProcessRecord.
  if (value_length > kXAttrMaxValueLength) return Common::MakeFileError(kSiteValueLength, kSiteFile, Common::kFileCorrupted);
  XAttrStream stream(path, name);
  Common::Error error = CopyStream(record, stream, value_length, callback);
  if (error.GetCode() != 0) return error;
  // Comparing before Commit means a value cut short by the end of the record is not set on the
  // entry.
  if (stream.written() != value_length) {
    return Common::MakeFileError(kSiteShortValue, kSiteFile, Common::kFileEndOfFile);
  }
  stream.Commit();
  return stream.take_error();
}

}  // namespace RestoreHelpers
