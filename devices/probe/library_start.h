// Starting the library on behalf of an exported entry that needs the maps.
#pragma once

namespace orvik {

// True when the library is initialised, starting it first when it is not.
bool EnsureLibraryStarted();

}  // namespace orvik
