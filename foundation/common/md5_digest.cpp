// MD5 digests through libcrypto's EVP interface, with the library loaded on first use.
#include "foundation/common/md5_digest.h"

#include "foundation/common/shared_library.h"

#include <orvik/error.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace Common {

namespace {

// The EVP functions a digest needs, looked up once, and the MD5
// implementation itself: fetched once per process where libcrypto can fetch
// (3.0 and later; EVP_md5's object made every Start fetch it again, a search
// of the provider tables per digest), else EVP_md5's.
struct CryptoFunctions {
  decltype(&EVP_MD_CTX_new) context_new = nullptr;
  decltype(&EVP_MD_CTX_free) context_free = nullptr;
  decltype(&EVP_md5) md5 = nullptr;
  decltype(&EVP_DigestInit_ex) init = nullptr;
  decltype(&EVP_DigestUpdate) update = nullptr;
  decltype(&EVP_DigestFinal_ex) final = nullptr;
  const EVP_MD* algorithm = nullptr;
  const SharedLibrary* library = nullptr;  // the library they live in; never unloaded
};
using FetchFunction = EVP_MD* (*)(OSSL_LIB_CTX*, const char*, const char*);

// The functions of the libcrypto named by its soname, loaded on the first
// call; when that library cannot be loaded, or lacks a function or MD5, every
// call throws the same error (code 1 with the soname as its token). The
// library is never unloaded (as a dependency named at link time is not), so a
// digest still alive while the process exits keeps valid functions.
const CryptoFunctions& Crypto() {
  struct Outcome {
    CryptoFunctions functions;
    Error error;
  };
  static const Outcome outcome = [] {
    Outcome o;
    SharedLibrary* library = nullptr;
    try {
      library = LoadLibraryBySoname(ORVIK_LIBCRYPTO_SONAME).release();
      CryptoFunctions& found = o.functions;
      found.library = library;
      RequireFunction(*library, "EVP_MD_CTX_new", found.context_new);
      RequireFunction(*library, "EVP_MD_CTX_free", found.context_free);
      RequireFunction(*library, "EVP_md5", found.md5);
      RequireFunction(*library, "EVP_DigestInit_ex", found.init);
      RequireFunction(*library, "EVP_DigestUpdate", found.update);
      RequireFunction(*library, "EVP_DigestFinal_ex", found.final);
      // Kept until the process ends, as the library is.
      FetchFunction fetch = nullptr;
      if (FindFunction(*library, "EVP_MD_fetch", fetch)) found.algorithm = fetch(nullptr, "MD5", nullptr);
      if (found.algorithm == nullptr) found.algorithm = found.md5();
      if (found.algorithm == nullptr) throw MissingFunctionError(*library, "EVP_md5");
    } catch (const Error& e) {
      o.error = e;
      delete library;
    }
    return o;
  }();
  if (outcome.error.GetCode() != 0) throw outcome.error;
  return outcome.functions;
}

EVP_MD_CTX* Context(void* context) { return static_cast<EVP_MD_CTX*>(context); }

}  // namespace

Md5Digest::Md5Digest() {
  context_ = Crypto().context_new();
}

Md5Digest::~Md5Digest() {
  if (context_ != nullptr) Crypto().context_free(Context(context_));
}

bool Md5Digest::Start() {
  if (context_ == nullptr) return false;
  const CryptoFunctions& c = Crypto();
  return c.init(Context(context_), c.algorithm, nullptr) == 1;
}

void Md5Digest::Update(const void* data, size_t size) {
  if (context_ != nullptr) Crypto().update(Context(context_), data, size);
}

bool Md5Digest::Finish(uint8_t* digest) {
  if (context_ == nullptr) return false;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (Crypto().final(Context(context_), out, &length) != 1 || length != kBytes) return false;
  std::memcpy(digest, out, kBytes);
  return true;
}

}  // namespace Common
