// An input stream over a block of memory: buf_ifile<unsigned char>.
// The declarations are exported: they live in <orvik/buf_ifile.h>.
#pragma once

#include <orvik/buf_ifile.h>
