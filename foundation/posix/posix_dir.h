// The POSIX directory object, its three entry classes and its file-system operations.
// The declarations are exported: they live in <orvik/posix_dir.h>.
#pragma once

#include <orvik/posix_dir.h>
