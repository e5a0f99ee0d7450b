// Backup of one entry into its records through the abstract directory interfaces.
#pragma once

#include "foundation/files/entry_info.h"
#include "foundation/posix/backup_records.h"
#include "foundation/posix/control_records.h"

#include <orvik/error.h>

namespace RestoreHelpers {

// Backs up the entry `id` of `directory` (the directory itself for a null
// id): records 1, 4, 5 and 6, each at most once and in that order. The first
// error ends the backup; records already written stay with the sink.
Common::Error BackupEntry(i_dir* directory, const file_identifier* id, const backup_request& context);

// Writes the records of one entry from its information and, when the entry
// has data to back up, its data stream.
Common::Error WriteEntryRecords(i_file* data, i_dir::iterator* info, const backup_request& context);

// Copies a stream into a record in blocks of 16384 bytes from the writer's
// allocator, reporting the running total as progress.
Common::Error BackupCopyStream(i_file& input, record_writer& writer, const backup_request& context);

}  // namespace RestoreHelpers
