// Entry information: i_dir::iterator (a listing or one described entry) and BackupFileInfo.
// The declarations are exported: they live in <orvik/entry_info.h>.
#pragma once

#include <orvik/entry_info.h>
