// Backup records of one file-system entry and the host objects they travel through.
// The declarations are exported: they live in <orvik/backup_records.h>.
#pragma once

#include <orvik/backup_records.h>
