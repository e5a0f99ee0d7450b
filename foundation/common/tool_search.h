// Finding system tools in trusted directories, and the kernel-series test.
#pragma once

#include <string>

namespace Common {

// The full path of the tool `name`, or an empty string when no search
// directory holds an executable regular file of that name. The directories are
// "/sbin/", "/usr/sbin/", "/usr/local/sbin/", "/bin/", "/usr/bin/",
// "/usr/local/bin/", then each absolute element of PATH in order (an empty
// element ends the scan; duplicates and relative elements are skipped). Only
// trusted directories are searched (IsTrustedDirectory). A name that is empty,
// "." or "..", or holds a "/", is never found. Found paths are remembered per
// name and checked again (still executable, still trusted) before reuse.
// Safe for concurrent use.
std::string FindInPath(const std::string& name);

// True for a directory that only root can change: it and every directory above
// it (after resolving symbolic links) are owned by root, and none is writable
// by others unless it has the sticky bit (as /tmp has), the directory itself
// never being writable by others at all.
bool IsTrustedDirectory(const std::string& path);

// True when the running kernel is release 2.6 or any later one (3.x ... 7.x);
// false for 2.4 and older. Asked once per process.
bool IsKernel26();

// The same test on a release text such as "2.6.32-5-686" or "6.1.0-17-amd64".
bool IsKernelRelease26OrLater(const char* release);

}  // namespace Common
