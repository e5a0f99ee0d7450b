// The file-system guess the device code asks for, through a hook that the engine fills while the library loads.
#pragma once

namespace orvik {

// Names the file system on a device or image path ("ext4", "vfat" ...) as a
// pointer to a static string, or gives null; never throws, safe from several
// threads at once.
using FileSystemGuesser = const char* (*)(const char* path);

// Installs the guesser. The engine installs its detection during static
// initialisation, before any caller can ask; tests may put their own in.
void SetFileSystemGuesser(FileSystemGuesser guesser);

// The installed guesser's answer for `path`; null when none is installed.
// The device layer sits below the engine, so it asks through here instead of
// calling the engine.
const char* GuessFileSystemName(const char* path);

}  // namespace orvik
