// Binding of raw character devices to block devices, for kernels before the 2.6 series.
#pragma once

#include <string>

namespace orvik {

// Binds a free raw node ("/dev/raw/rawN") to the block device at path,
// starting the search at first (or the next number after the last binding
// when first is -1). On success path becomes the raw node's path and N is
// returned; -1 on failure.
int BindRawDevice(std::string& path, int first);

// Releases a binding made by BindRawDevice; nothing for -1.
void UnbindRawDevice(int number);

}  // namespace orvik
