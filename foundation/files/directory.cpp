// Default bodies of the directory interfaces' optional operations.
#include "foundation/files/directory.h"

#include "foundation/files/entry_info.h"
#include "foundation/files/file_errors.h"
#include "foundation/files/file_identifier.h"

namespace {

// Throw-site ids of this file.
constexpr unsigned kSiteFile = 0x11300001;
// These low ids are paired with kSiteFile in each error, so a value used twice here would make two
// throw sites indistinguishable. The three open_known_folder bodies therefore have ids of their
// own: 1, 7 and 8.
constexpr unsigned kSiteKnownFolder = 1;
constexpr unsigned kSiteFsInfo = 2;
constexpr unsigned kSiteText = 3;
constexpr unsigned kSiteControl = 4;
constexpr unsigned kSiteWatch = 5;
constexpr unsigned kSiteLocationMemory = 6;
constexpr unsigned kSiteSiKnownFolder = 7;
constexpr unsigned kSiteRiKnownFolder = 8;
constexpr unsigned kSiteHardLink = 9;
constexpr unsigned kSiteSymlink = 10;
constexpr unsigned kSiteAttributes = 11;
constexpr unsigned kSiteExtra = 12;
constexpr unsigned kSiteMode = 13;
constexpr unsigned kSiteOwner = 14;
constexpr unsigned kSiteNode = 15;
constexpr unsigned kSiteOControl = 16;

// UTF-16 "." with its terminator, passed to open_subdir to get a second object for the directory
// itself.
constexpr unsigned short kDot[] = {'.', 0};

}  // namespace

// ---- i_dir ---------------------------------------------------------------

i_dir::~i_dir() = default;

// Null comes back without an error being set, so the caller must test the pointer and not the
// error state. rio_dir overrides this with a real reopen.
i_dir* i_dir::reopen() { return nullptr; }

// Goes through set_file_error, which replaces an error already held; set_error_once would have
// kept the earlier one.
i_dir* i_dir::open_known_folder(uint32_t) {
  set_file_error(kSiteKnownFolder, kSiteFile, Common::kFileNotSupported);
  return nullptr;
}

const unsigned short* i_dir::get_path() { return nullptr; }

uint32_t i_dir::get_traits() { return 137; }

// Each out pointer may be null. Those given are zeroed before the error is set, so a caller that
// ignores the error still reads defined values.
void i_dir::get_fs_info(uint64_t* total, uint64_t* free, uint64_t* available) {
  if (total) *total = 0;
  if (free) *free = 0;
  if (available) *available = 0;
  set_file_error(kSiteFsInfo, kSiteFile, Common::kFileNotSupported);
}

// Leaves an empty terminated string when there is room for one unit; with capacity 0 the buffer is
// not touched.
void i_dir::get_text(unsigned short* buffer, uint32_t capacity) {
  if (buffer && capacity > 0) buffer[0] = 0;
  set_file_error(kSiteText, kSiteFile, Common::kFileNotSupported);
}

bool i_dir::is_separator(unsigned short c) { return c == '/' || c == '\\'; }

unsigned short i_dir::get_separator() { return '\\'; }

bool i_dir::get_flag() { return false; }

void i_dir::control(void*) { set_file_error(kSiteControl, kSiteFile, Common::kFileNotSupported); }

void i_dir::watch(dir_watch_callback*) { set_file_error(kSiteWatch, kSiteFile, Common::kFileNotSupported); }

// Does nothing and sets no error, unlike watch.
void i_dir::queue_watch() {}

// Pairs a newly opened directory object with a cloned identifier. The location's pointers are raw,
// and on success both objects pass to the caller.
file_location i_dir::make_location(const file_identifier* id) {
  file_location location;
  location.directory = open_subdir(kDot);
  // A null id is not a failure: the location then carries the directory alone. When opening set an
  // error, that error stays in place and no clone is attempted.
  if (!good() || id == nullptr) return location;
  location.identifier = id->Clone();
  // Clone gives null when memory runs out. The directory is deleted and its pointer cleared, so
  // the caller gets neither half of the pair and no dangling pointer, only the out-of-memory
  // error.
  if (location.identifier == nullptr) {
    delete location.directory;
    location.directory = nullptr;
    set_file_error(kSiteLocationMemory, kSiteFile, Common::kFileNoMemory);
  }
  return location;
}

uint32_t i_dir::query(uint32_t, bool) { return 0; }

file_location i_dir::empty_location() { return file_location(); }

uint32_t i_dir::get_reserved() { return 0; }

si_dir::~si_dir() = default;

i_dir* si_dir::open_known_folder(uint32_t) {
  set_file_error(kSiteSiKnownFolder, kSiteFile, Common::kFileNotSupported);
  return nullptr;
}

ri_dir::~ri_dir() = default;

i_dir* ri_dir::open_known_folder(uint32_t) {
  set_file_error(kSiteRiKnownFolder, kSiteFile, Common::kFileNotSupported);
  return nullptr;
}

// ---- o_dir ---------------------------------------------------------------

o_dir::~o_dir() = default;

void o_dir::create_hard_link(const unsigned short*, const unsigned short*) {
  set_file_error(kSiteHardLink, kSiteFile, Common::kFileNotSupported);
}

void o_dir::create_symlink(const unsigned short*, const unsigned short*) {
  set_file_error(kSiteSymlink, kSiteFile, Common::kFileNotSupported);
}

void o_dir::set_attributes(const unsigned short*, const attribute_record*) {
  set_file_error(kSiteAttributes, kSiteFile, Common::kFileNotSupported);
}

void o_dir::set_extra(const unsigned short*, uint32_t) {
  set_file_error(kSiteExtra, kSiteFile, Common::kFileNotSupported);
}

void o_dir::set_mode(const unsigned short*, uint32_t) {
  set_file_error(kSiteMode, kSiteFile, Common::kFileNotSupported);
}

void o_dir::set_owner(const unsigned short*, uint32_t, uint32_t) {
  set_file_error(kSiteOwner, kSiteFile, Common::kFileNotSupported);
}

void o_dir::create_node(const unsigned short*, uint32_t, uint32_t, uint32_t, uint32_t) {
  set_file_error(kSiteNode, kSiteFile, Common::kFileNotSupported);
}

void o_dir::control(void*) { set_file_error(kSiteOControl, kSiteFile, Common::kFileNotSupported); }

ro_dir::~ro_dir() = default;

// ---- rio_dir -------------------------------------------------------------

rio_dir::~rio_dir() = default;

// Opens "." relative to this directory, so the result and any error are those of open_subdir.
i_dir* rio_dir::reopen() { return open_subdir(kDot); }

// The qualified call runs the i_dir body without virtual dispatch, so the error carries
// kSiteControl (4) and not kSiteOControl (16).
void rio_dir::control(void* record) { i_dir::control(record); }
