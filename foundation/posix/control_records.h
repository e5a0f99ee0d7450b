// Control records of POSIX directories and files, and the time split they share.
// The declarations are exported: they live in <orvik/control_records.h>.
#pragma once

#include <orvik/control_records.h>
