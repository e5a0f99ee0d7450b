// Restore of one directory entry from its backup records, through the abstract directory interfaces.
// The declarations are exported: they live in <orvik/restore_entry.h>.
#pragma once

#include <orvik/restore_entry.h>
