// The POSIX restore and backup of one entry with its extended attributes (record type 7).
// The declarations are exported: they live in <orvik/posix_restore.h>.
#pragma once

#include <orvik/posix_restore.h>
