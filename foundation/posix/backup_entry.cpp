// Backup of one entry into records 1, 4, 5 and 6 through the abstract directory interfaces.
#include "foundation/posix/backup_entry.h"

#include "foundation/files/entry_info.h"
#include "foundation/files/file_errors.h"

#include <cstring>
#include <memory>

namespace RestoreHelpers {

namespace {

// Throw-site ids of this file.
constexpr unsigned kSiteFile = 0x1130000C;
constexpr unsigned kSiteNoInfo = 1;
constexpr unsigned kSiteNoSink = 2;
constexpr unsigned kSiteCanceled = 3;
constexpr unsigned kSiteNoBlock = 4;
constexpr unsigned kSiteRecordMemory = 5;

constexpr uint32_t kPieceSize = 16384;
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

bool Cancelled(transfer_callback* callback) { return callback != nullptr && callback->cancelled(); }

// Appends one block holding `bytes` to the writer and gives the writer's
// error (taken).
Common::Error AppendBytes(record_writer& writer, const void* bytes, uint32_t length) {
  data_block* block = MakeDataBlock(writer.allocator(), bytes, length);
  if (block == nullptr) return Common::MakeFileError(kSiteNoBlock, kSiteFile, Common::kFileNoMemory);
  writer.append(block);
  return writer.take_error();
}

// Opens a record of the given type, or gives the sink's error (taken).
std::unique_ptr<record_writer> OpenRecord(record_sink& sink, uint32_t type, Common::Error& error) {
  std::unique_ptr<record_writer> writer(sink.open_record(type));
  if (!writer) {
    error = sink.take_error();
    if (error.GetCode() == 0) error = Common::MakeFileError(kSiteNoSink, kSiteFile, Common::kFileWriteError);
  }
  return writer;
}

}  // namespace

Common::Error BackupCopyStream(i_file& input, record_writer& writer, const backup_request& context) {
  uint64_t total = 0;
  for (;;) {
    if (Cancelled(context.callback)) return Common::MakeFileError(kSiteCanceled, kSiteFile, Common::kFileCanceled);
    block_allocator* allocator = writer.allocator();
    data_block* block = allocator != nullptr ? allocator->allocate(kPieceSize) : nullptr;
    if (block == nullptr) return Common::MakeFileError(kSiteNoBlock, kSiteFile, Common::kFileNoMemory);
    uint32_t count = 0;
    input.read(block->bytes(), block->length < kPieceSize ? block->length : kPieceSize, &count);
    if (!input.good()) {
      allocator->release(block);
      return input.take_error();
    }
    if (count == 0) {
      allocator->release(block);
      return Common::Error();
    }
    block->length = count;
    if (Cancelled(context.callback)) {
      allocator->release(block);
      return Common::MakeFileError(kSiteCanceled, kSiteFile, Common::kFileCanceled);
    }
    writer.append(block);
    if (!writer.good()) return writer.take_error();
    total += count;
    if (context.callback != nullptr) context.callback->progress(total);
  }
}

Common::Error WriteEntryRecords(i_file* data, i_dir::iterator* info, const backup_request& context) {
  if (info == nullptr) return Common::MakeFileError(kSiteNoInfo, kSiteFile, Common::kFileOpenError);
  if (context.sink == nullptr) return Common::MakeFileError(kSiteNoSink, kSiteFile, Common::kFileWriteError);
  record_sink& sink = *context.sink;
  Common::Error error;

  uint32_t kind = info->get_type();
  bool data_only = (context.flags & kTransferDataOnly) != 0;
  uint32_t attributes = info->get_attributes();
  if (attributes == kAllOnes) attributes = kind >= kEntryDirectory ? kAttributeDirectory : 0;

  if (!data_only) {
    std::unique_ptr<record_writer> writer = OpenRecord(sink, kRecordAttributes, error);
    if (!writer) return error;
    unsigned char word[4];
    PutLe32(word, attributes);
    error = AppendBytes(*writer, word, sizeof word);
    if (error.GetCode() != 0) return error;
  }

  if (data != nullptr) {
    std::unique_ptr<record_writer> writer = OpenRecord(sink, kRecordData, error);
    if (!writer) return error;
    error = BackupCopyStream(*data, *writer, context);
    if (error.GetCode() != 0) return error;
  }

  if (!data_only && (attributes & kAttributeDirectory) == 0) {
    int64_t modification = info->get_modification_time();
    int64_t creation = info->get_creation_time();
    if (modification != 0 || creation != 0) {
      std::unique_ptr<record_writer> writer = OpenRecord(sink, kRecordTimes, error);
      if (!writer) return error;
      unsigned char times[16];
      PutLe64(times, static_cast<uint64_t>(modification));
      PutLe64(times + 8, static_cast<uint64_t>(creation));
      error = AppendBytes(*writer, times, sizeof times);
      if (error.GetCode() != 0) return error;
    }
  }

  if (!data_only) {
    bool special = kind >= kEntryCharDevice && kind <= kEntrySymlink;
    uint32_t mode = info->get_mode();
    if (!special && mode == kAllOnes) return Common::Error();
    const unsigned short* target = nullptr;
    uint32_t length = 0;
    if (kind == kEntrySymlink) {
      target = info->get_link_target();
      if (target != nullptr) {
        while (target[length] != 0) ++length;
      }
    }
    std::unique_ptr<unsigned char[]> record = AllocatePosixEntryRecord(kind, length);
    if (!record) return Common::MakeFileError(kSiteRecordMemory, kSiteFile, Common::kFileNoMemory);
    uint32_t size = GetLe32(record.get());
    std::unique_ptr<record_writer> writer = OpenRecord(sink, kRecordPosixEntry, error);
    if (!writer) return error;
    PutLe32(record.get() + 8, info->get_uid());
    PutLe32(record.get() + 12, info->get_gid());
    PutLe32(record.get() + 16, mode);
    if (kind == kEntryCharDevice || kind == kEntryBlockDevice) {
      PutLe32(record.get() + 20, info->get_device_major());
      PutLe32(record.get() + 24, info->get_device_minor());
    } else if (kind == kEntrySymlink) {
      PutLe16(record.get() + 20, static_cast<uint16_t>(length));
      for (uint32_t i = 0; i < length; ++i) PutLe16(record.get() + 22 + 2 * i, target[i]);
      PutLe16(record.get() + 22 + 2 * length, 0);
    }
    error = AppendBytes(*writer, record.get(), size);
    if (error.GetCode() != 0) return error;
  }
  return Common::Error();
}

Common::Error BackupEntry(i_dir* directory, const file_identifier* id, const backup_request& context) {
  std::unique_ptr<i_dir::iterator> info(id != nullptr ? directory->stat_entry(id) : directory->stat_self());
  if (!info) return directory->take_error();
  uint32_t kind = info->get_type();
  if (id == nullptr && kind < kEntryDirectory) kind = kEntryDirectory;
  std::unique_ptr<ri_file> data;
  if ((kind == kEntryRegular || kind == 6) && (context.flags & kTransferNoData) == 0) {
    data.reset(directory->open_file_read(info.get(), true));
    if (!data) return directory->take_error();
  }
  return WriteEntryRecords(data.get(), info.get(), context);
}

}  // namespace RestoreHelpers
