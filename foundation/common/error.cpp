// Common::Error: construction, sharing, inner causes and the queries on the first record.
#include <orvik/error.h>

#include "foundation/common/error_record.h"

namespace Common {

namespace {

// Throw-site ids of this file.
constexpr unsigned kSiteFile = 0x10100001;
constexpr unsigned kSiteErrnoCause = 1;

}  // namespace

Error::Error(unsigned site_low, unsigned site_high, int code, const unsigned short* text) noexcept
    : record_(nullptr) {
  // Assign releases whatever record_ held, so the initialiser must set it to null first.
  Assign(BuildWideTextRecord(site_low, site_high, code, text));
}

Error::Error(unsigned site_low, unsigned site_high, int code, const char* text) noexcept
    : record_(nullptr) {
  Assign(BuildAnsiTextRecord(site_low, site_high, code, text));
}

Error::Error(unsigned site_low, unsigned site_high, int code) noexcept : record_(nullptr) {
  Assign(BuildNoTextRecord(site_low, site_high, code));
}

Error::Error(const Error& other) noexcept : record_(other.record_) { AddReference(record_); }

// The new record gains its reference before the old chain is released. In self-assignment, or when
// `other` holds a record further down this chain, releasing first could free the record about to
// be stored.
Error& Error::operator=(const Error& other) noexcept {
  ErrorRecord* old = record_;
  AddReference(other.record_);
  record_ = other.record_;
  ReleaseChain(old);
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  // Without this test a self-move would null the record and then release it, losing the error.
  if (this != &other) {
    ErrorRecord* old = record_;
    record_ = other.record_;
    other.record_ = nullptr;
    ReleaseChain(old);
  }
  return *this;
}

Error::~Error() { ReleaseChain(record_); }

int Error::GetCode() const noexcept { return record_ == nullptr ? 0 : record_->code; }

unsigned Error::SiteLow() const noexcept { return record_ == nullptr ? 0 : record_->site_low; }

unsigned Error::SiteHigh() const noexcept { return record_ == nullptr ? 0 : record_->site_high; }

void Error::GetText(Utf16String& out) const {
  if (record_ == nullptr) {
    out.clear();
  } else {
    record_->operations->get_text(record_, out);
  }
}

const void* Error::TextAddress() const noexcept {
  if (record_ == nullptr) return nullptr;
  // Only the kinds with a text reference keep their text in memory; the
  // errno record's text comes from the system at each query.
  if (!record_->operations->has_text_reference) return nullptr;
  const auto* sized = reinterpret_cast<const SizedTextRecord*>(record_);
  return ResolveText(sized, sized->text);
}

uint64_t Error::GetNumber(const char* name) const noexcept {
  return record_ == nullptr ? 0 : record_->operations->get_number(record_, name);
}

const char* Error::GetAnsiString(const char* name) const noexcept {
  return record_ == nullptr ? nullptr : record_->operations->get_ansi_string(record_, name);
}

const unsigned short* Error::GetWideString(const char* name) const noexcept {
  return record_ == nullptr ? nullptr : record_->operations->get_wide_string(record_, name);
}

const char* Error::GetAttributeNames() const noexcept {
  // An error without a record gives an empty list here, not null as the two string queries above
  // do.
  return record_ == nullptr ? "" : record_->operations->get_attribute_names(record_);
}

Error Error::Inner() const noexcept {
  Error inner;
  if (record_ != nullptr) {
    // The returned error holds its own reference to the rest of the chain, so it stays usable
    // after this one is gone. At the last record `next` is null and the result is an empty error.
    AddReference(record_->next);
    inner.record_ = record_->next;
  }
  return inner;
}

// Changes the cause for this value only. If A and B share record R, A.SetInner(C) gives A a clone
// of R whose next is C, while B still sees R with its old cause.
void Error::SetInner(const Error& cause) noexcept {
  ErrorRecord* inner = cause.record_;
  // This reference passes to whichever record ends up pointing at `inner`; the one path that
  // stores it nowhere, a failed clone, must release it.
  AddReference(inner);
  // An empty error has no record to hang a cause on, so it becomes the cause itself.
  if (record_ == nullptr) {
    record_ = inner;
    return;
  }
  if (ReferenceCount(record_) == 1) {
    // Held by this value alone: relink in place.
    ErrorRecord* old_next = record_->next;
    record_->next = inner;
    ReleaseChain(old_next);
    return;
  }
  ErrorRecord* clone = record_->operations->clone(record_);
  // Without a clone the shared record must not be touched, so this error keeps its former cause
  // and the new one is dropped.
  if (clone == nullptr) {
    ReleaseChain(inner);
    return;
  }
  clone->next = inner;
  ErrorRecord* old = record_;
  record_ = clone;
  ReleaseChain(old);
}

void Error::SetErrnoCause(int error_number) noexcept {
  Error cause;
  cause.Assign(BuildErrnoRecord(kSiteErrnoCause, kSiteFile, error_number));
  // SetInner takes a reference of its own, so the record outlives the local `cause`. On an empty
  // error the errno record becomes the error itself.
  SetInner(cause);
}

void Error::Assign(ErrorRecord* record) noexcept {
  ErrorRecord* old = record_;
  // Referencing before releasing keeps `record` alive even if it is already part of the old chain.
  AddReference(record);
  record_ = record;
  ReleaseChain(old);
}

Error MakeTwoNumbersError(unsigned site_low, unsigned site_high, int code,
                          const unsigned short* text, uint64_t token1, uint64_t token2) noexcept {
  Error error;
  error.Assign(BuildTwoNumbersRecord(site_low, site_high, code, text, token1, token2));
  return error;
}

Error MakeTokenError(unsigned site_low, unsigned site_high, int code, const unsigned short* text,
                     const unsigned short* token) noexcept {
  Error error;
  error.Assign(BuildTokenRecord(site_low, site_high, code, text, token));
  return error;
}

}  // namespace Common
