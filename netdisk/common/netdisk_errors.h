// Error values of the network disks: catalogue texts and tool output as texts.
#pragma once

#include <string>

#include <orvik/error.h>

namespace Netdisk {

// Catalogue entries of the network-disk errors.
namespace msg {
constexpr unsigned kCannotLoadIscsiDriver = 214;
constexpr unsigned kCannotStartIscsiService = 215;
constexpr unsigned kCannotSyncIscsiAuth = 216;
constexpr unsigned kIscsiHostConnected = 217;
constexpr unsigned kIscsiNotStarted = 218;
constexpr unsigned kIscsiTargetConnected = 219;
constexpr unsigned kUnknownIscsiHost = 220;
constexpr unsigned kUnknownIscsiTarget = 221;
constexpr unsigned kNdasDeviceConnected = 223;
constexpr unsigned kCannotLoadNdasDriver = 224;
constexpr unsigned kNdasReadOnlyAccess = 225;
constexpr unsigned kNdasReadWriteAccess = 226;
constexpr unsigned kNdasNotStarted = 227;
constexpr unsigned kUnknownNdasDevice = 228;
}  // namespace msg

// An error with a catalogue text.
Common::Error CatalogueError(unsigned site, unsigned site_file, int code, unsigned message);
// An error whose text is UTF-8 `text` (tool output) in UTF-16; invalid bytes become "?".
Common::Error TextError(unsigned site, unsigned site_file, int code, const std::string& text);
// The error's outermost text as UTF-8.
std::string ErrorTextUtf8(const Common::Error& error);

}  // namespace Netdisk
