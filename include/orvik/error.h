// Common::Error, the library's one error value: a handle to a chain of error records.
#pragma once

#include <orvik/export.h>

#include <cstdint>
#include <string>

namespace Common {

// A UTF-16 string as the library's interfaces carry it.
using Utf16String = std::basic_string<unsigned short>;

// One record of an error chain. Its layout and its kinds are private to the
// library; callers reach a record only through Error.
struct ErrorRecord;

// The error value thrown by the engine, kept as a sticky state by file
// objects and returned by the device code.
//
// An Error is one pointer to the first record of a chain: the first record
// says what went wrong (code, throw-site id, optional text), the records behind
// it are its inner causes. The empty error (no record) means "no error" and
// has code 0. Copying shares the chain (one atomic increment); records are
// immutable once built, so copies of one chain may live in different threads.
// A single Error object is not to be used by two threads at once.
//
// Building an error never throws: when no memory is left for a record the
// value holds the static out-of-memory record (code kOutOfMemoryCode).
//
// A text that lies inside the loaded message catalogue's string pool is kept
// by address; any other text is copied into the record.
//
// Every function that returns an Error by value is [[nodiscard]] through the
// class: a caller that means to drop a result says so with a (void) cast.
// (The class is exported like ORVIK_EXPORT does, spelled as a standard
// attribute so that it can stand beside [[nodiscard]].)
class [[nodiscard, gnu::visibility("default")]] Error {
 public:
  // Code of the record that carries an errno value as an inner cause.
  static constexpr int kErrnoCode = 0xFFF1;
  // Code of the static record that stands in when no memory is left.
  static constexpr int kOutOfMemoryCode = 0xFFF2;

  // The empty error.
  Error() noexcept : record_(nullptr) {}
  // Throw-site id (low half: the site within its file; high half: the file),
  // code and UTF-16 text (may be null). A code of 0 gives the empty error.
  Error(unsigned site_low, unsigned site_high, int code, const unsigned short* text) noexcept;
  // The same with an 8-bit text: the form of internal errors (code 0x70001,
  // a text that begins "Internal error: ").
  Error(unsigned site_low, unsigned site_high, int code, const char* text) noexcept;
  // Site id and code only, no text.
  Error(unsigned site_low, unsigned site_high, int code) noexcept;

  Error(const Error& other) noexcept;
  Error(Error&& other) noexcept : record_(other.record_) { other.record_ = nullptr; }
  // Adds a reference to the new chain before releasing the old one, so
  // self-assignment is harmless.
  Error& operator=(const Error& other) noexcept;
  Error& operator=(Error&& other) noexcept;
  ~Error();

  // Code of the first record; 0 for the empty error.
  int GetCode() const noexcept;
  bool IsEmpty() const noexcept { return record_ == nullptr; }

  // Throw-site id of the first record (0 for the empty error).
  unsigned SiteLow() const noexcept;
  unsigned SiteHigh() const noexcept;
  uint64_t SiteId() const noexcept { return (uint64_t(SiteHigh()) << 32) | SiteLow(); }

  // Replaces `out` with the first record's text: UTF-16 texts as stored,
  // 8-bit texts and the errno record's system text with each byte widened to
  // one unit (no decoding). Empty for the empty error and text-less records.
  void GetText(Utf16String& out) const;
  // Where the first record's text lies (inside the record or in the
  // catalogue), null when it has none.
  const void* TextAddress() const noexcept;

  // Named values of the first record. GetNumber gives 0, the string forms
  // null, when there is no value of that name and type. Names compare exactly.
  uint64_t GetNumber(const char* name) const noexcept;
  const char* GetAnsiString(const char* name) const noexcept;
  const unsigned short* GetWideString(const char* name) const noexcept;
  // The comma-separated names of the first record's values; "" when none.
  const char* GetAttributeNames() const noexcept;

  // The inner cause: the chain behind the first record (empty when none).
  Error Inner() const noexcept;

  // Makes `cause` the inner cause of this error, replacing any earlier inner
  // cause. This error keeps its code, site and text; when its first record is
  // shared with other values it is copied first, so those keep their chain
  // (if the copy cannot be made, this error stays as it was). An empty error
  // becomes `cause`.
  void SetInner(const Error& cause) noexcept;
  // Attaches an errno record (code kErrnoCode, the value as number "code",
  // the system's text for it) as the inner cause.
  void SetErrnoCause(int error_number) noexcept;

  // Stores a freshly built record (reference count 0) in this value, adding
  // one reference and releasing what was held. Null gives the empty error.
  void Assign(ErrorRecord* record) noexcept;

  // The first record, for the library's own record code.
  const ErrorRecord* Record() const noexcept { return record_; }

 private:
  ErrorRecord* record_;
};

// An error whose record carries two numbers, named "token1" and "token2",
// beside its UTF-16 text (the device code uses it for major and minor).
ORVIK_EXPORT Error MakeTwoNumbersError(unsigned site_low, unsigned site_high, int code,
                                       const unsigned short* text, uint64_t token1,
                                       uint64_t token2) noexcept;

// An error whose record carries one UTF-16 string named "token" beside its
// UTF-16 text (the shared-library loader uses it for the library's path).
ORVIK_EXPORT Error MakeTokenError(unsigned site_low, unsigned site_high, int code,
                                  const unsigned short* text,
                                  const unsigned short* token) noexcept;

// The error described by a serialized error chain (version byte 1, then
// records of code, site id, UTF-8 text and named values; little-endian).
// A malformed or truncated chain gives the records parsed before the fault,
// possibly the empty error; it never reads outside [buffer, buffer + length).
ORVIK_EXPORT Error ParseErrorChain(const unsigned char* buffer, unsigned length) noexcept;

// Library-internal: the catalogue loader publishes its string pool here once,
// when the first catalogue text is asked for and before any text of it is
// handed out (and clears it with two nulls when it frees the pool). Texts
// inside [begin, end) are referenced in place by the error records from then on.
void PublishCataloguePool(const void* begin, const void* end) noexcept;

}  // namespace Common
