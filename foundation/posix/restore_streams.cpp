// Restore streams: bounded copies, sparse copies, exact writes and the Win32 backup-stream layout.
#include "foundation/posix/restore_entry.h"

#include "foundation/files/file_errors.h"
#include "foundation/files/read_exact.h"

#include <cstring>
#include <limits>
#include <vector>

namespace RestoreHelpers {

namespace {

// Throw-site ids of this file.
constexpr unsigned kSiteFile = 0x1130000B;
constexpr unsigned kSiteCanceled = 1;
constexpr unsigned kSiteDiskFull = 2;
constexpr unsigned kSiteShortHeader = 3;
constexpr unsigned kSiteSparseSize = 4;
constexpr unsigned kSiteBlockOrder = 5;

// Pieces of data are moved in blocks of this size.
constexpr uint32_t kPieceSize = 16384;
// A restored file leaves blocks of zeros of this size as holes.
constexpr uint32_t kHoleBlock = 4096;
// The largest offset that a signed seek can express; RestoreWin32Stream keeps its offsets and ends
// within it.
constexpr uint64_t kNoLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Win32 backup-stream sections.
constexpr uint32_t kWin32HeaderSize = 20;
constexpr uint32_t kWin32Data = 1;
constexpr uint32_t kWin32SparseBlock = 9;

// A null callback means that nobody can cancel, so callers need no check of their own.
bool Cancelled(transfer_callback* callback) { return callback != nullptr && callback->cancelled(); }

Common::Error Canceled() { return Common::MakeFileError(kSiteCanceled, kSiteFile, Common::kFileCanceled); }

void Progress(transfer_callback* callback, uint64_t bytes) {
  if (callback != nullptr) callback->progress(bytes);
}

bool AllZero(const unsigned char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace

// Collects short reads until length is reached. It stops at the end of input or on an error, and
// the caller tells them apart by input.good().
uint32_t ReadFully(i_file& input, void* buffer, uint32_t length) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  uint32_t total = 0;
  while (total < length) {
    uint32_t done = 0;
    input.read(bytes + total, length - total, &done);
    if (!input.good() || done == 0) break;
    total += done;
  }
  return total;
}

// Turns a short count on a good() stream into an error. posix_file::write signals a full disk in
// just that way, so a write without this check could lose data unnoticed.
void WriteExact(o_file& output, const void* bytes, uint32_t length) {
  uint32_t done = 0;
  output.write(bytes, length, &done);
  if (output.good() && done < length) {
    output.set_error(Common::MakeFileError(kSiteDiskFull, kSiteFile, Common::kFileDiskFull));
  }
}

// Copies up to limit bytes. An input that ends sooner is still a success, so callers that need the
// exact length compare it afterwards, as RestoreXAttr does with written().
Common::Error CopyStream(i_file& input, o_file& output, uint64_t limit, transfer_callback* callback) {
  std::vector<unsigned char> piece(kPieceSize);
  uint64_t copied = 0;
  while (copied < limit) {
    if (Cancelled(callback)) return Canceled();
    // With a limit of 20000 the first request is for 16384 bytes and the second for 3616, so bytes
    // after the limit stay in the input.
    uint64_t want = limit - copied < kPieceSize ? limit - copied : kPieceSize;
    uint32_t count = 0;
    input.read(piece.data(), static_cast<uint32_t>(want), &count);
    if (!input.good()) return input.take_error();
    if (count == 0) break;
    // Checked again because the read may have taken long; a cancel during it stops the copy before
    // this piece is written.
    if (Cancelled(callback)) return Canceled();
    WriteExact(output, piece.data(), count);
    if (!output.good()) return output.take_error();
    copied += count;
    Progress(callback, count);
  }
  return Common::Error();
}

// Copies until the input ends and seeks over zero blocks where it could write them. This needs an
// output without old data, as skipped ranges keep what they held; RestoreTarget::CreateFile
// provides a new file.
Common::Error CopySparseStream(i_file& input, ro_file& output, transfer_callback* callback) {
  std::vector<unsigned char> piece(kPieceSize);
  uint64_t hole = 0;  // zeros read but not yet written
  for (;;) {
    if (Cancelled(callback)) return Canceled();
    uint32_t count = 0;
    input.read(piece.data(), kPieceSize, &count);
    if (!input.good()) return input.take_error();
    if (count == 0) break;
    if (Cancelled(callback)) return Canceled();
    for (uint32_t at = 0; at < count; at += kHoleBlock) {
      uint32_t length = count - at < kHoleBlock ? count - at : kHoleBlock;
      // Just whole blocks can become holes. A read of 10000 bytes is split into 4096, 4096 and
      // 1808, and the last part is written even if it is all zeros.
      if (length == kHoleBlock && AllZero(piece.data() + at, length)) {
        hole += length;
        continue;
      }
      // Adjacent zero blocks, even from different reads, are gathered and crossed with one seek
      // before the next data.
      if (hole != 0) {
        output.seek_cur(static_cast<int64_t>(hole));
        if (!output.good()) return output.take_error();
        hole = 0;
      }
      WriteExact(output, piece.data() + at, length);
      if (!output.good()) return output.take_error();
    }
    Progress(callback, count);
  }
  // Seeking past the end does not lengthen a file. With 4096 bytes written and 8192 zeros pending,
  // the seek returns 12288 and set_size makes that the length.
  if (hole != 0) {
    uint64_t end = output.seek_cur(static_cast<int64_t>(hole));
    if (!output.good()) return output.take_error();
    output.set_size(end);
    if (!output.good()) return output.take_error();
  }
  return Common::Error();
}

// Rebuilds a file from sections with a 20-byte header: the id at offset 0, the size at 8 and the
// name size at 16. Plain data starts at offset 0, while a sparse block states its own offset.
Common::Error RestoreWin32Stream(i_file& record, ro_file& file, transfer_callback* callback) {
  std::vector<unsigned char> piece(kPieceSize);
  // position is where the output stands, and end is where the latest block stops. They differ
  // after an empty block, which moves end alone.
  uint64_t position = 0;
  uint64_t end = 0;
  for (;;) {
    unsigned char header[kWin32HeaderSize];
    uint32_t count = 0;
    record.read(header, kWin32HeaderSize, &count);
    if (!record.good()) return record.take_error();
    if (count == 0) {
      // An empty block at the end marks the file's length. With position 4096 and end 10000 the
      // seek is 5903 bytes, and the single zero written at offset 9999 makes the file 10000 bytes
      // long.
      if (position < end) {
        file.seek_cur(static_cast<int64_t>(end - position - 1));
        static const unsigned char kZero = 0;
        if (file.good()) WriteExact(file, &kZero, 1);
      }
      return file.take_error();
    }
    if (count < kWin32HeaderSize) return Common::MakeFileError(kSiteShortHeader, kSiteFile, Common::kFileEndOfFile);

    uint32_t stream_id = GetLe32(header);
    uint64_t size = GetLe64(header + 8);
    uint32_t name_size = GetLe32(header + 16);
    uint64_t offset = 0;
    uint64_t length = 0;
    if (stream_id == kWin32Data && name_size == 0) {
      offset = 0;
      length = size;
    } else if (stream_id == kWin32SparseBlock && name_size == 0) {
      // The size of a sparse block includes its 8-byte offset: a size of 4104 carries 4096 bytes
      // of data. Without this check the subtraction below would wrap around.
      if (size < 8) return Common::MakeFileError(kSiteSparseSize, kSiteFile, Common::kFileCorrupted);
      unsigned char word[8];
      Common::ReadExact(record, word, sizeof word);
      if (!record.good()) return record.take_error();
      offset = GetLe64(word);
      length = size - 8;
    } else {
      // Any other section is skipped.
      uint64_t skip = static_cast<uint64_t>(name_size) + size;
      while (skip > 0) {
        if (Cancelled(callback)) return Canceled();
        uint32_t want = skip < kPieceSize ? static_cast<uint32_t>(skip) : kPieceSize;
        // The unwanted bytes are read into piece and dropped, because i_file is used here for
        // reading forward.
        Common::ReadExact(record, piece.data(), want);
        if (!record.good()) return record.take_error();
        skip -= want;
      }
      continue;
    }
    // Blocks come in ascending order and end inside the signed 64-bit range.
    if (offset < end || offset > kNoLimit || length > kNoLimit - offset) {
      return Common::MakeFileError(kSiteBlockOrder, kSiteFile, Common::kFileCorrupted);
    }
    end = offset + length;
    if (length == 0) continue;
    // Seeks over the gap before this block instead of writing zeros, which leaves a hole in a new
    // file.
    if (position < offset) {
      file.seek_cur(static_cast<int64_t>(offset - position));
      if (!file.good()) return file.take_error();
    }
    position = end;
    uint64_t left = length;
    while (left > 0) {
      uint32_t want = left < kPieceSize ? static_cast<uint32_t>(left) : kPieceSize;
      if (Cancelled(callback)) return Canceled();
      // A block cut short by the end of the record is an error here, unlike in CopyStream, because
      // its length was promised by the header.
      Common::ReadExact(record, piece.data(), want);
      if (!record.good()) return record.take_error();
      if (Cancelled(callback)) return Canceled();
      WriteExact(file, piece.data(), want);
      if (!file.good()) return file.take_error();
      Progress(callback, want);
      left -= want;
    }
  }
}

}  // namespace RestoreHelpers
