// The table of file-layer error codes and their catalogue texts.
#include "foundation/files/file_errors.h"

#include "foundation/common/catalogue.h"

namespace Common {

namespace {

// One row ties an error code to its text. A code without a row can still be raised, but its error
// then has a null message.
struct FileErrorText {
  unsigned code;
  unsigned message;  // catalogue index
};

constexpr FileErrorText kFileErrorTexts[] = {
    {kFileReadError, msg::kReadFileError},       {kFileEndOfFile, msg::kEndOfFile},
    {kFileWriteError, msg::kWriteFileError},     {kFileDiskFull, msg::kDiskFull},
    {kFileSeekError, msg::kSeekFileError},       {kFileNoMemory, msg::kNotEnoughMemory},
    {kFileOpenError, msg::kOpenFileError},       {kFileDeleteError, msg::kDeleteFileError},
    {kFileRenameError, msg::kRenameFileError},   {kFileCreateError, msg::kCreateFileError},
    {kFileNotReady, msg::kDriveNotReady},        {kFileReadOnly, msg::kFileReadOnly},
    {kFileCorrupted, msg::kFileCorrupted},       {kFileNotSupported, msg::kNotSupported},
    {kFileCanceled, msg::kCanceled},             {kFileNotFound, msg::kFileNotFound},
    {kFileExists, msg::kFileExists},             {kFileAccessDenied, msg::kAccessDenied},
};

}  // namespace

// Linear search in which the first matching row wins. A miss gives -1 and not 0, because 0 could
// be taken for a catalogue index.
int FileErrorMessageIndex(unsigned code) {
  for (const FileErrorText& entry : kFileErrorTexts) {
    if (entry.code == code) return static_cast<int>(entry.message);
  }
  return -1;
}

// The sign is tested before the cast, since -1 as unsigned would become a huge catalogue index. An
// unknown code gives null.
const unsigned short* FileErrorMessage(unsigned code) {
  int index = FileErrorMessageIndex(code);
  return index < 0 ? nullptr : CatalogueText(static_cast<unsigned>(index));
}

// The code is stored even when it has no text, so callers can still tell errors apart by number.
// file_object::set_file_error builds its errors here.
Error MakeFileError(unsigned site_low, unsigned site_high, unsigned code) {
  return Error(site_low, site_high, static_cast<int>(code), FileErrorMessage(code));
}

}  // namespace Common
