// File identifiers: a directory entry's display name and the raw bytes that find it again.
// The declarations are exported: they live in <orvik/file_identifier.h>.
#pragma once

#include <orvik/file_identifier.h>
