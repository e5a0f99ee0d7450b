// The library's recursive mutex and scoped guard (declared in the public header).
#pragma once

#include <orvik/mutex.h>
