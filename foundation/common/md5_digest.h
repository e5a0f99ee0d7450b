// MD5 digests by the system's libcrypto, loaded the first time a digest is made.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Common {

// One MD5 digest at a time: Start, any number of Update, Finish, and again.
// libcrypto is loaded on the first construction in the process (dlopen by its
// soname, the search a link-time dependency would make) and stays loaded:
// most runs of the library never hash, and linking it would cost every
// process its symbol bindings at start. Not safe for concurrent use; separate
// objects may be used from separate threads.
class Md5Digest {
 public:
  static constexpr size_t kBytes = 16;

  // Throws Common::Error code 1 naming libcrypto by its soname (the token)
  // when that library cannot be loaded or lacks a function it needs; ok() is
  // false when it has no room for a digest.
  Md5Digest();
  ~Md5Digest();
  Md5Digest(const Md5Digest&) = delete;
  Md5Digest& operator=(const Md5Digest&) = delete;

  bool ok() const { return context_ != nullptr; }
  // Begins a new digest; false when it cannot.
  bool Start();
  void Update(const void* data, size_t size);
  // The digest of what Update was given since Start; false when it failed.
  bool Finish(uint8_t* digest);

 private:
  void* context_ = nullptr;
};

}  // namespace Common
