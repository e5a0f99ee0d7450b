// The file layer's error codes and the catalogue text that goes with each.
// The declarations are exported: they live in <orvik/file_errors.h>.
#pragma once

#include <orvik/file_errors.h>
