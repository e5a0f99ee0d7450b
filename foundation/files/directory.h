// Directory interfaces of the file-object family: i_dir, o_dir, rio_dir and the watch callback.
// The declarations are exported: they live in <orvik/directory.h>.
#pragma once

#include <orvik/directory.h>
