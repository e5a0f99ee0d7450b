// Error record kinds (UTF-16 text, 8-bit text, no text, errno, two numbers, token, out of memory).
#include "foundation/common/error_record.h"
#include "foundation/common/catalogue.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>

namespace Common {

namespace {

// The catalogue's string pool, published once by the catalogue loader.
std::atomic<const unsigned char*> g_pool_begin{nullptr};
// One past the last byte of the pool. Both pointers null means that no pool is published, and
// IsCatalogueText then answers false for every address.
std::atomic<const unsigned char*> g_pool_end{nullptr};

// Fields of the kinds beyond the sized-text header.
struct TwoNumbersRecord {
  // The base must stay the first member: records travel as ErrorRecord pointers and are cast to
  // SizedTextRecord or to this type, so all three must start at the same address.
  SizedTextRecord base;
  uint64_t token1;
  uint64_t token2;
};

// Token kind: the token is a second TextReference, resolved against the same base.size as the
// text, so each of the two can be inline or in the catalogue independently of the other.
struct TokenRecord {
  SizedTextRecord base;
  TextReference token;
};

// This kind has no size field, so CloneSizedRecord would read error_number as a size; CloneErrno
// copies the fixed struct size instead.
struct ErrnoRecord {
  ErrorRecord header;
  int32_t error_number;
};

// Set while this thread allocates a record block.
thread_local bool t_allocating_block = false;

// Allocates a record block; null when no memory is left. An allocation-failure
// handler that raises an error of its own (as the engine's does) would build a
// record inside this allocation and so recurse without end: such a nested
// allocation fails at once, and the handler's error becomes the out-of-memory
// record. Nothing thrown by a handler leaves this function.
unsigned char* AllocateBlock(size_t size) noexcept {
  // Returns without touching the flag, because the outer allocation on this thread still owns it
  // and clears it itself.
  if (t_allocating_block) return nullptr;
  t_allocating_block = true;
  unsigned char* block = nullptr;
  try {
    // Even the nothrow form runs the installed new-handler, which is why the flag and the catch
    // surround it.
    block = new (std::nothrow) unsigned char[size];
  } catch (...) {
    block = nullptr;
  }
  // Reached after success, failure and a caught exception alike; a flag left set would make every
  // later record allocation on this thread fail.
  t_allocating_block = false;
  return block;
}

const SizedTextRecord* AsSizedText(const ErrorRecord* record) {
  return reinterpret_cast<const SizedTextRecord*>(record);
}

// ---- operations shared by several kinds ----

void DestroyBlock(ErrorRecord* record) { FreeRecordBlock(record); }

void NoText(const ErrorRecord*, Utf16String& out) { out.clear(); }

// 0 stands for "no such number", so a caller cannot tell it from a stored 0 without looking at the
// attribute names.
uint64_t NoNumber(const ErrorRecord*, const char*) { return 0; }

const char* NoAnsiString(const ErrorRecord*, const char*) { return nullptr; }

const unsigned short* NoWideString(const ErrorRecord*, const char*) { return nullptr; }

// An empty list rather than null, as the named-values kind also gives when it has no usable list.
const char* NoNames(const ErrorRecord*) { return ""; }

void WidenBytes(const char* text, Utf16String& out) {
  out.clear();
  if (text == nullptr) return;
  // Reading through unsigned char keeps high bytes from being sign-extended: byte 0xE9 becomes
  // unit 0x00E9, not 0xFFE9. Bytes are widened one by one, with no decoding of multi-byte
  // sequences.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    out.push_back(*p);
  }
}

// ---- UTF-16 text kind (also the text of the two-numbers and token kinds) ----

void GetWideText(const ErrorRecord* record, Utf16String& out) {
  // The stored reference means nothing by itself; ResolveText turns it into an address using the
  // record's size. A record without text clears `out`, so nothing from an earlier call stays in
  // it.
  const SizedTextRecord* sized = AsSizedText(record);
  const auto* text = static_cast<const unsigned short*>(ResolveText(sized, sized->text));
  if (text == nullptr) {
    out.clear();
  } else {
    out.assign(text, WideLength(text));
  }
}

// Entries follow the member order of ErrorOperations. The closing true promises that the record
// begins with SizedTextRecord, so it must agree with the struct the builder allocates.
const ErrorOperations kWideTextOperations = {
    DestroyBlock, CloneSizedRecord, GetWideText, NoNumber, NoAnsiString, NoWideString, NoNames, true,
};

// ---- 8-bit text kind ----

void GetAnsiText(const ErrorRecord* record, Utf16String& out) {
  const SizedTextRecord* sized = AsSizedText(record);
  WidenBytes(static_cast<const char*>(ResolveText(sized, sized->text)), out);
}

const ErrorOperations kAnsiTextOperations = {
    DestroyBlock, CloneSizedRecord, GetAnsiText, NoNumber, NoAnsiString, NoWideString, NoNames, true,
};

// ---- no-text kind ----

const ErrorOperations kNoTextOperations = {
    DestroyBlock, CloneSizedRecord, NoText, NoNumber, NoAnsiString, NoWideString, NoNames, false,
};

// ---- errno kind ----

int ErrnoOf(const ErrorRecord* record) {
  return reinterpret_cast<const ErrnoRecord*>(record)->error_number;
}

// The byte copy also brings the source's count and link along. The count is reset for the new
// owner, and the link is cleared because the copy holds no reference on the inner record; keeping
// it would make ReleaseChain drop a reference never taken.
ErrorRecord* CloneErrno(const ErrorRecord* record) {
  unsigned char* copy = AllocateBlock(sizeof(ErrnoRecord));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, record, sizeof(ErrnoRecord));
  auto* clone = reinterpret_cast<ErrorRecord*>(copy);
  clone->references = 1;
  clone->next = nullptr;
  return clone;
}

void GetErrnoText(const ErrorRecord* record, Utf16String& out) {
  char buffer[256];
  // The GNU form: returns either the buffer or a static text.
  const char* text = strerror_r(ErrnoOf(record), buffer, sizeof(buffer));
  // Uses the returned pointer, not `buffer`, since the GNU form may leave the buffer unwritten.
  // The text is widened before `buffer` goes out of scope.
  WidenBytes(text, out);
}

uint64_t GetErrnoNumber(const ErrorRecord* record, const char* name) {
  if (!NameIs(name, "code")) return 0;
  // Widened through int64_t so that the sign survives: -1 becomes 0xFFFFFFFFFFFFFFFF, and a caller
  // casting back to a signed type gets -1 again.
  return static_cast<uint64_t>(static_cast<int64_t>(ErrnoOf(record)));
}

const char* ErrnoNames(const ErrorRecord*) { return "code"; }

const ErrorOperations kErrnoOperations = {
    DestroyBlock, CloneErrno, GetErrnoText, GetErrnoNumber, NoAnsiString, NoWideString, ErrnoNames, false,
};

// ---- two-numbers kind ----

const TwoNumbersRecord* AsTwoNumbers(const ErrorRecord* record) {
  return reinterpret_cast<const TwoNumbersRecord*>(record);
}

uint64_t GetTwoNumbersNumber(const ErrorRecord* record, const char* name) {
  if (NameIs(name, "token1")) return AsTwoNumbers(record)->token1;
  if (NameIs(name, "token2")) return AsTwoNumbers(record)->token2;
  return 0;
}

// Must list exactly the names GetTwoNumbersNumber accepts, separated by commas without spaces.
const char* TwoNumbersNames(const ErrorRecord*) { return "token1,token2"; }

const ErrorOperations kTwoNumbersOperations = {
    DestroyBlock, CloneSizedRecord, GetWideText, GetTwoNumbersNumber, NoAnsiString, NoWideString,
    TwoNumbersNames, true,
};

// ---- token kind ----

const unsigned short* GetTokenString(const ErrorRecord* record, const char* name) {
  if (!NameIs(name, "token")) return nullptr;
  const auto* token = reinterpret_cast<const TokenRecord*>(record);
  return static_cast<const unsigned short*>(ResolveText(&token->base, token->token));
}

const char* TokenNames(const ErrorRecord*) { return "token"; }

const ErrorOperations kTokenOperations = {
    DestroyBlock, CloneSizedRecord, GetWideText, NoNumber, NoAnsiString, GetTokenString, TokenNames, true,
};

// ---- out of memory ----

void KeepStatic(ErrorRecord*) {}

// A clone of the static record is an ordinary no-text record of the same code.
ErrorRecord* CloneOutOfMemory(const ErrorRecord* record) {
  // A byte copy would carry the static record's table along, whose destroy does nothing, and the
  // heap block would never be freed. Building with the no-text table gives the clone a destroy
  // that frees it.
  ErrorRecord* clone = AllocateRecord(sizeof(SizedRecord), &kNoTextOperations, record->site_low,
                                      record->site_high, record->code);
  if (clone == nullptr) return nullptr;
  reinterpret_cast<SizedRecord*>(clone)->size = sizeof(SizedRecord);
  // AllocateRecord leaves the count at 0 for Error::Assign, but a clone is handed over with one
  // reference already held.
  clone->references = 1;
  return clone;
}

const ErrorOperations kOutOfMemoryOperations = {
    KeepStatic, CloneOutOfMemory, NoText, NoNumber, NoAnsiString, NoWideString, NoNames, false,
};

// Lives in static storage so that it can be returned when the heap has nothing left. All failing
// callers share it, so its site id stays 0 and builders must not write their own fields into it.
SizedRecord g_out_of_memory = {
    {1, Error::kOutOfMemoryCode, nullptr, &kOutOfMemoryOperations, 0, 0},
    sizeof(SizedRecord),
};

// Where a text goes in a record being built: by address from the catalogue,
// else copied behind the fields.
struct TextPlacement {
  // Null means the record has no such text; StoreText then gives reference 0 and no bytes are
  // reserved.
  const void* text = nullptr;
  size_t bytes = 0;  // bytes to copy inline, terminator included; 0 when by address
  bool by_address = false;
};

TextPlacement PlaceWide(const unsigned short* text) {
  TextPlacement placement;
  placement.text = text;
  if (text == nullptr) return placement;
  // A catalogue text is not copied, so the record depends on the pool staying in place for as long
  // as the record is used.
  if (IsCatalogueText(text)) {
    placement.by_address = true;
  } else {
    // Counts the terminator: "ab" has 2 units and takes (2 + 1) * 2 = 6 bytes.
    placement.bytes = (WideLength(text) + 1) * sizeof(unsigned short);
  }
  return placement;
}

TextPlacement PlaceAnsi(const char* text) {
  TextPlacement placement;
  placement.text = text;
  if (text == nullptr) return placement;
  if (IsCatalogueText(text)) {
    placement.by_address = true;
  } else {
    placement.bytes = std::strlen(text) + 1;
  }
  return placement;
}

// Copies an inline text at `position` or stores its address; gives the reference.
TextReference StoreText(ErrorRecord* record, size_t position, const TextPlacement& placement) {
  if (placement.text == nullptr) return 0;
  if (placement.by_address) return reinterpret_cast<TextReference>(placement.text);
  std::memcpy(reinterpret_cast<unsigned char*>(record) + position, placement.text,
              placement.bytes);
  // The position is relative to the start of the block, so it stays valid in a byte-for-byte clone
  // at another address.
  return position;
}

// Builds a sized-text record of `fields` bytes of fixed fields followed by
// the text and, for the token kind, the token.
ErrorRecord* BuildSizedText(size_t fields, const ErrorOperations* operations, unsigned site_low,
                            unsigned site_high, int code, const TextPlacement& text,
                            const TextPlacement& token, TextReference* token_reference) {
  // Code 0 is no error, so nothing is allocated; callers must expect null here as well as the
  // out-of-memory record.
  if (code == 0) return nullptr;
  // UTF-16 inline texts stay 2-aligned: every fixed part is a multiple of 8.
  size_t size = fields + text.bytes + token.bytes;
  // The size field is 32 bits wide; a larger block could not record its own length, which cloning
  // and ResolveText rely on.
  if (size > UINT32_MAX) return OutOfMemoryRecord();
  ErrorRecord* record = AllocateRecord(size, operations, site_low, site_high, code);
  if (record == nullptr) return OutOfMemoryRecord();
  auto* sized = reinterpret_cast<SizedTextRecord*>(record);
  sized->size = static_cast<uint32_t>(size);
  sized->text = StoreText(record, fields, text);
  // The token goes right behind the inline text. With 56 bytes of fields, text "ab" (6 bytes) and
  // token "x" (4 bytes), the text is at 56, the token at 62 and the size is 66. A text kept by
  // address takes 0 bytes, so the token then starts at 56.
  if (token_reference != nullptr) *token_reference = StoreText(record, fields + text.bytes, token);
  return record;
}

}  // namespace

void PublishCataloguePool(const void* begin, const void* end) noexcept {
  // A missing bound or a reversed range publishes "no pool", after which builders copy every text
  // inline.
  if (begin == nullptr || end == nullptr || end < begin) begin = end = nullptr;
  // During the first publication a reader may see the new begin with a null end; no address lies
  // below that end, so the text is simply copied inline.
  g_pool_begin.store(static_cast<const unsigned char*>(begin), std::memory_order_release);
  g_pool_end.store(static_cast<const unsigned char*>(end), std::memory_order_release);
}

void GetCataloguePool(const void** begin, const void** end) noexcept {
  // The pool of a process that has asked for no text yet is the one it would get.
  EnsureCatalogueLoaded();
  *begin = g_pool_begin.load(std::memory_order_acquire);
  *end = g_pool_end.load(std::memory_order_acquire);
}

bool IsCatalogueText(const void* text) noexcept {
  const unsigned char* begin = g_pool_begin.load(std::memory_order_acquire);
  const unsigned char* end = g_pool_end.load(std::memory_order_acquire);
  const auto* p = static_cast<const unsigned char*>(text);
  // The range is half-open: a text at `begin` belongs to the pool, one at `end` does not.
  // std::less and std::less_equal are used because the built-in operators give no guaranteed order
  // for pointers into unrelated objects.
  return begin != nullptr && p != nullptr && std::less_equal<const unsigned char*>()(begin, p) &&
         std::less<const unsigned char*>()(p, end);
}

void AddReference(ErrorRecord* record) noexcept {
  // Relaxed order is enough for an increment: the caller must already have valid access to the
  // record, and nothing is published through the count.
  if (record != nullptr) __atomic_add_fetch(&record->references, 1, __ATOMIC_RELAXED);
}

void ReleaseChain(ErrorRecord* record) noexcept {
  while (record != nullptr) {
    // A record that is still held keeps its own reference on the next one, so the walk must stop
    // there. With counts A 1, B 2, C 1, releasing A frees A, lowers B to 1 and leaves C alone.
    // Acquire-release order makes other threads' earlier uses visible before the record is
    // destroyed.
    if (__atomic_sub_fetch(&record->references, 1, __ATOMIC_ACQ_REL) != 0) return;
    // Read before destroy, which frees the block holding the link. The loop also keeps a long
    // chain from using stack for each record.
    ErrorRecord* next = record->next;
    record->operations->destroy(record);
    record = next;
  }
}

uint32_t ReferenceCount(const ErrorRecord* record) noexcept {
  // `record` must not be null here, unlike in AddReference and ReleaseChain.
  return __atomic_load_n(&record->references, __ATOMIC_ACQUIRE);
}

ErrorRecord* OutOfMemoryRecord() noexcept { return &g_out_of_memory.header; }

ErrorRecord* AllocateRecord(size_t size, const ErrorOperations* operations, unsigned site_low,
                            unsigned site_high, int code) noexcept {
  unsigned char* block = AllocateBlock(size);
  if (block == nullptr) return nullptr;
  // Zeroing lets builders skip fields: a text or token reference that was never set reads as 0,
  // which means none.
  std::memset(block, 0, size);
  auto* record = reinterpret_cast<ErrorRecord*>(block);
  record->references = 0;
  record->code = code;
  record->next = nullptr;
  record->operations = operations;
  record->site_low = site_low;
  record->site_high = site_high;
  return record;
}

void FreeRecordBlock(ErrorRecord* record) noexcept {
  // The block was allocated as an unsigned char array, so it must be deleted as one; no destructor
  // runs for the record's fields.
  delete[] reinterpret_cast<unsigned char*>(record);
}

ErrorRecord* CloneSizedRecord(const ErrorRecord* record) noexcept {
  // Valid only for kinds whose size field directly follows the header, as in SizedRecord and
  // SizedTextRecord. The copy takes inline texts along, while catalogue texts remain shared by
  // address.
  uint32_t size = reinterpret_cast<const SizedRecord*>(record)->size;
  unsigned char* copy = AllocateBlock(size);
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, record, size);
  auto* clone = reinterpret_cast<ErrorRecord*>(copy);
  clone->references = 1;
  clone->next = nullptr;
  return clone;
}

const void* ResolveText(const SizedTextRecord* record, TextReference reference) noexcept {
  if (reference == 0) return nullptr;
  // The size decides between position and address. In a 54-byte record whose header takes 48
  // bytes, reference 48 is the inline text, 20 would point into the header and gives null, and
  // anything from 54 up is taken as an address.
  if (reference < record->size) {
    if (reference < sizeof(SizedTextRecord)) return nullptr;
    return reinterpret_cast<const unsigned char*>(record) + reference;
  }
  return reinterpret_cast<const void*>(reference);
}

ErrorRecord* BuildWideTextRecord(unsigned site_low, unsigned site_high, int code,
                                 const unsigned short* text) noexcept {
  return BuildSizedText(sizeof(SizedTextRecord), &kWideTextOperations, site_low, site_high, code,
                        PlaceWide(text), TextPlacement(), nullptr);
}

ErrorRecord* BuildAnsiTextRecord(unsigned site_low, unsigned site_high, int code,
                                 const char* text) noexcept {
  return BuildSizedText(sizeof(SizedTextRecord), &kAnsiTextOperations, site_low, site_high, code,
                        PlaceAnsi(text), TextPlacement(), nullptr);
}

ErrorRecord* BuildNoTextRecord(unsigned site_low, unsigned site_high, int code) noexcept {
  if (code == 0) return nullptr;
  ErrorRecord* record =
      AllocateRecord(sizeof(SizedRecord), &kNoTextOperations, site_low, site_high, code);
  if (record == nullptr) return OutOfMemoryRecord();
  // AllocateRecord fills only the header; without this the size would stay 0 and CloneSizedRecord
  // would copy nothing.
  reinterpret_cast<SizedRecord*>(record)->size = sizeof(SizedRecord);
  return record;
}

ErrorRecord* BuildErrnoRecord(unsigned site_low, unsigned site_high, int error_number) noexcept {
  // The record's code is always kErrnoCode, and the errno value goes in its own field, so an
  // error_number of 0 still yields a record rather than null.
  ErrorRecord* record = AllocateRecord(sizeof(ErrnoRecord), &kErrnoOperations, site_low,
                                       site_high, Error::kErrnoCode);
  if (record == nullptr) return OutOfMemoryRecord();
  reinterpret_cast<ErrnoRecord*>(record)->error_number = error_number;
  return record;
}

ErrorRecord* BuildTwoNumbersRecord(unsigned site_low, unsigned site_high, int code,
                                   const unsigned short* text, uint64_t token1,
                                   uint64_t token2) noexcept {
  ErrorRecord* record =
      BuildSizedText(sizeof(TwoNumbersRecord), &kTwoNumbersOperations, site_low, site_high, code,
                     PlaceWide(text), TextPlacement(), nullptr);
  // The shared static record is smaller than TwoNumbersRecord, so storing the numbers in it would
  // write past its end.
  if (record == nullptr || record == OutOfMemoryRecord()) return record;
  auto* numbers = reinterpret_cast<TwoNumbersRecord*>(record);
  numbers->token1 = token1;
  numbers->token2 = token2;
  return record;
}

ErrorRecord* BuildTokenRecord(unsigned site_low, unsigned site_high, int code,
                              const unsigned short* text, const unsigned short* token) noexcept {
  // Collected in a local because the record, and so its token field, does not exist until
  // BuildSizedText has allocated it.
  TextReference token_reference = 0;
  ErrorRecord* record = BuildSizedText(sizeof(TokenRecord), &kTokenOperations, site_low, site_high,
                                       code, PlaceWide(text), PlaceWide(token), &token_reference);
  if (record == nullptr || record == OutOfMemoryRecord()) return record;
  reinterpret_cast<TokenRecord*>(record)->token = token_reference;
  return record;
}

size_t WideLength(const unsigned short* text) noexcept {
  // `text` must be non-null and terminated; the Place functions and text getters test for null
  // before calling.
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

bool NameIs(const char* name, const char* expected) noexcept {
  // The whole name must match, including case: "token" does not match "token1". A null name
  // matches nothing.
  return name != nullptr && std::strcmp(name, expected) == 0;
}

}  // namespace Common
