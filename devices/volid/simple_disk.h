// The sector-device interface, for code inside the library (the declarations are public).
#pragma once

#include <orvik/simple_disk.h>
