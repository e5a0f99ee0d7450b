// Bounded parser of the kernel's uevent datagrams.
#include "standins/kelbrin/uevent_parser.h"

#include <cstring>

namespace kelbrin {

namespace {

// The next null-terminated piece of [at, end): its length, or npos when the
// data ends without a terminator.
size_t PieceLength(const char* at, const char* end) {
  const void* nul = memchr(at, 0, static_cast<size_t>(end - at));
  if (nul == nullptr) return std::string::npos;
  return static_cast<size_t>(static_cast<const char*>(nul) - at);
}

bool Assign(std::string& field, bool* present, const char* value, size_t length) {
  if (length > kMaxFieldBytes) return false;
  field.assign(value, length);
  if (present != nullptr) *present = true;
  return true;
}

}  // namespace

bool ParseUevent(const char* data, size_t length, Uevent& out) {
  out = Uevent();
  if (data == nullptr || length == 0 || length > kMaxDatagramBytes) return false;
  const char* at = data;
  const char* end = data + length;
  const size_t header = PieceLength(at, end);
  if (header == std::string::npos || header > kMaxFieldBytes) return false;
  const char* sep = static_cast<const char*>(memchr(at, '@', header));
  if (sep == nullptr || sep == at) return false;
  const std::string header_action(at, static_cast<size_t>(sep - at));
  const std::string header_path(sep + 1, static_cast<size_t>(at + header - sep - 1));
  at += header + 1;

  bool has_action = false, has_devpath = false;
  while (at < end) {
    const size_t n = PieceLength(at, end);
    if (n == std::string::npos) return false;
    const char* eq = static_cast<const char*>(memchr(at, '=', n));
    if (eq != nullptr) {
      const size_t key = static_cast<size_t>(eq - at);
      const char* value = eq + 1;
      const size_t vlen = n - key - 1;
      bool ok = true;
      if (key == 6 && memcmp(at, "ACTION", 6) == 0) ok = Assign(out.action, &has_action, value, vlen);
      else if (key == 7 && memcmp(at, "DEVPATH", 7) == 0) ok = Assign(out.devpath, &has_devpath, value, vlen);
      else if (key == 7 && memcmp(at, "DEVTYPE", 7) == 0) ok = Assign(out.devtype, &out.has_devtype, value, vlen);
      else if (key == 5 && memcmp(at, "MAJOR", 5) == 0) ok = Assign(out.major, &out.has_major, value, vlen);
      else if (key == 5 && memcmp(at, "MINOR", 5) == 0) ok = Assign(out.minor, &out.has_minor, value, vlen);
      else if (key == 9 && memcmp(at, "SUBSYSTEM", 9) == 0)
        ok = Assign(out.subsystem, &out.has_subsystem, value, vlen);
      if (!ok) return false;
    }
    at += n + 1;
  }
  if (!has_action) out.action = header_action;
  if (!has_devpath) out.devpath = header_path;
  return out.action == header_action && out.devpath == header_path;
}

}  // namespace kelbrin
