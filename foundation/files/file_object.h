// The file-object family: stream capability classes sharing one sticky error.
// The declarations are exported: they live in <orvik/file_object.h>.
#pragma once

#include <orvik/file_object.h>
