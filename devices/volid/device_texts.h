// Catalogue entries of the device layer's error texts.
#pragma once

namespace orvik {
namespace device_text {

constexpr unsigned kAlignedRWFailed = 193;       // "Aligned R/W operation has failed."
constexpr unsigned kNoAlignedBuffer = 194;       // "Failed to obtain an aligned buffer for R/W operations."
constexpr unsigned kDirectRWFailed = 196;        // "Direct R/W operation has failed."
constexpr unsigned kCommonIoError = 197;         // "Common I/O error."
constexpr unsigned kRereadFailed = 198;          // "Failed to reread the partition table. ..."
constexpr unsigned kMdRWFailed = 199;            // "R/W operation on MD device has failed."
constexpr unsigned kLayoutParseFailed = 203;     // "Failed to parse configuration sector of mapped disks layout."
constexpr unsigned kLayoutReadFailed = 204;      // "Failed to read configuration sector of mapped disks layout."
constexpr unsigned kOpenByNumbersFailed = 235;   // "Failed to open a volume with the given major and minor numbers."

}  // namespace device_text
}  // namespace orvik
