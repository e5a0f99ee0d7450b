// The POSIX file: a random-access read-write stream over an open descriptor.
// The declarations are exported: they live in <orvik/posix_file.h>.
#pragma once

#include <orvik/posix_file.h>
