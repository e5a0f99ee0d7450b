// The POSIX directory object: name resolution, subdirectories, known folders, listings and descriptions.
#include "foundation/posix/posix_dir.h"

#include "foundation/files/file_errors.h"
#include "foundation/files/file_identifier.h"
#include "foundation/posix/file_name_converter.h"

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Throw-site ids of this file.
constexpr unsigned kSiteFile = 0x11300003;
constexpr unsigned kSiteNameMemory = 1;
constexpr unsigned kSiteIdentifier = 2;
constexpr unsigned kSiteEntry = 3;
constexpr unsigned kSiteSubdirMemory = 4;
constexpr unsigned kSiteHome = 5;
constexpr unsigned kSiteKnownUnsupported = 6;
constexpr unsigned kSiteKnownMemory = 7;
constexpr unsigned kSiteOpendir = 8;
constexpr unsigned kSiteIteratorMemory = 9;
constexpr unsigned kSiteStatIdentifier = 10;
constexpr unsigned kSiteStatEmpty = 11;
constexpr unsigned kSiteStatMemory = 12;

constexpr unsigned short kDot[] = {'.', 0};


}  // namespace

posix_dir::posix_dir(const std::string& path) : path_(path) {}

const char* posix_dir::identifier_name(const file_identifier* id) {
  auto* identifier = dynamic_cast<const the_identifier*>(id);
  if (identifier == nullptr || identifier->bytes() == nullptr || identifier->byte_count() == 0) return nullptr;
  // The bytes are a C string only when they end with their terminating 0:
  // bytes from elsewhere (a stored record, another directory kind) may not.
  const char* name = static_cast<const char*>(identifier->bytes());
  if (name[identifier->byte_count() - 1] != 0) return nullptr;
  return name;
}

posix_dir::~posix_dir() {
  if (watch_record_ != nullptr) watch(nullptr);
}

// ---- name resolution -----------------------------------------------------

std::string posix_dir::ResolvePath(const std::string& base, const char* name) {
  std::string path = base;
  const char* p = name;
  if (*p == '/') path = "/";
  while (*p != 0) {
    while (*p == '/') ++p;
    const char* start = p;
    while (*p != 0 && *p != '/') ++p;
    size_t length = static_cast<size_t>(p - start);
    if (length == 0 || (length == 1 && start[0] == '.')) continue;
    if (length == 2 && start[0] == '.' && start[1] == '.') {
      size_t slash = path.rfind('/');
      if (slash == std::string::npos) {
        path = path.substr(0, 1);
      } else if (slash == 0) {
        path = "/";
      } else {
        path.erase(slash);
      }
      continue;
    }
    if (path.empty() || path.back() != '/') path += '/';
    path.append(start, length);
  }
  return path;
}

bool posix_dir::resolve(const unsigned short* name, std::string& path) {
  std::unique_ptr<char[]> bytes(name != nullptr ? Common::FileNameFromUnicode(name) : nullptr);
  if (!bytes) {
    set_file_error(kSiteNameMemory, kSiteFile, Common::kFileNoMemory);
    return false;
  }
  path = ResolvePath(path_, bytes.get());
  clear_error();
  return true;
}

bool posix_dir::resolve(const file_identifier* id, std::string& path) {
  const char* name = identifier_name(id);
  if (name == nullptr) {
    set_file_error(kSiteIdentifier, kSiteFile, Common::kFileOpenError);
    return false;
  }
  path = ResolvePath(path_, name);
  clear_error();
  return true;
}

bool posix_dir::resolve(const i_dir::iterator* entry, std::string& path) {
  auto* stat_entry = dynamic_cast<const stat_iterator*>(entry);
  const char* name = nullptr;
  if (stat_entry != nullptr && stat_entry->good()) {
    name = const_cast<stat_iterator*>(stat_entry)->get_native_name();
  }
  if (name == nullptr) {
    set_file_error(kSiteEntry, kSiteFile, Common::kFileOpenError);
    return false;
  }
  path = ResolvePath(path_, name);
  clear_error();
  return true;
}

// ---- subdirectories and known folders -----------------------------------

template <typename Name>
posix_dir* posix_dir::open_subdir_named(const Name& name) {
  std::string path;
  if (!resolve(name, path)) return nullptr;
  posix_dir* dir = new (std::nothrow) posix_dir(path);
  if (dir == nullptr) set_file_error(kSiteSubdirMemory, kSiteFile, Common::kFileNoMemory);
  return dir;
}

posix_dir* posix_dir::open_subdir(const unsigned short* name) { return open_subdir_named(name); }
posix_dir* posix_dir::open_subdir(const i_dir::iterator* entry) { return open_subdir_named(entry); }
posix_dir* posix_dir::open_subdir(const file_identifier* id) { return open_subdir_named(id); }

posix_dir* posix_dir::open_parent_of(const unsigned short** path) {
  const unsigned short* text = *path;
  const unsigned short* last = nullptr;
  for (size_t length = 0; text[length] != 0; ++length) {
    if (text[length] == '/') last = text + length;
  }
  if (last == nullptr) return open_subdir(kDot);
  // The part before the last '/'; a path whose only '/' leads it lies in the root.
  std::vector<unsigned short> parent(text, last);
  if (parent.empty()) parent.push_back('/');
  parent.push_back(0);
  posix_dir* dir = open_subdir(parent.data());
  if (dir != nullptr) *path = last + 1;
  return dir;
}

i_dir* posix_dir::open_known_folder(uint32_t id) {
  std::string path;
  switch (id) {
    case 143:
      path = "/var/lib";
      break;
    case 144:
    case 145: {
      const char* home = std::getenv("HOME");
      if (home == nullptr || home[0] != '/') {
        set_file_error(kSiteHome, kSiteFile, Common::kFileOpenError);
        return nullptr;
      }
      path = home;
      break;
    }
    case 149:
      path = "/tmp";
      break;
    default:
      set_file_error(kSiteKnownUnsupported, kSiteFile, Common::kFileNotSupported);
      return nullptr;
  }
  posix_dir* dir = new (std::nothrow) posix_dir(path);
  if (dir == nullptr) set_file_error(kSiteKnownMemory, kSiteFile, Common::kFileNoMemory);
  return dir;
}

// ---- path, comparison ----------------------------------------------------

const unsigned short* posix_dir::get_path() {
  if (!utf16_path_) {
    std::string with_separator = path_;
    if (path_.size() > 1) with_separator += '/';
    utf16_path_.reset(Common::FileNameToUnicodeBuffer(with_separator.c_str()));
  }
  return utf16_path_.get();
}

uint32_t posix_dir::same_dir(const i_dir* other) {
  if (other == nullptr) return 2;
  if (other == this) return 0;
  auto* dir = dynamic_cast<const posix_dir*>(other);
  if (dir == nullptr) return 2;
  const std::string& mine = path_;
  const std::string& theirs = dir->path_;
  if (mine.size() > theirs.size()) return 2;
  if (theirs.compare(0, mine.size(), mine) != 0) return 2;
  if (mine.size() == theirs.size()) return 0;
  if (mine.back() != '/' && theirs[mine.size()] != '/') return 2;
  return 1;
}

int posix_dir::compare_names(const file_identifier* a, const file_identifier* b) {
  const char* left = identifier_name(a);
  const char* right = identifier_name(b);
  if (left == nullptr || right == nullptr) return (left != nullptr) - (right != nullptr);
  return std::strcmp(left, right);
}

// ---- listing and describing ---------------------------------------------

i_dir::iterator* posix_dir::enumerate() {
  DIR* stream = opendir(path_.c_str());
  if (stream == nullptr) {
    set_error(error_from_errno(kSiteOpendir, kSiteFile, Common::kFileOpenError));
    return nullptr;
  }
  std::string directory = path_;
  if (directory != "/") directory += '/';
  auto* listing = new (std::nothrow) posix_dir::iterator(directory, stream);
  if (listing == nullptr) {
    closedir(stream);
    set_file_error(kSiteIteratorMemory, kSiteFile, Common::kFileNoMemory);
    return nullptr;
  }
  clear_error();
  return listing;
}

i_dir::iterator* posix_dir::describe(const std::string& path) {
  auto* entry = new (std::nothrow) self_iterator(path);
  if (entry == nullptr) {
    set_file_error(kSiteStatMemory, kSiteFile, Common::kFileNoMemory);
    return nullptr;
  }
  set_error(entry->take_error());
  if (!good()) {
    delete entry;
    return nullptr;
  }
  return entry;
}

i_dir::iterator* posix_dir::stat_entry(const unsigned short* name) {
  std::string path;
  if (!resolve(name, path)) return nullptr;
  if (path.empty()) {
    set_file_error(kSiteStatEmpty, kSiteFile, Common::kFileOpenError);
    return nullptr;
  }
  return describe(path);
}

i_dir::iterator* posix_dir::stat_entry(const file_identifier* id) {
  const char* name = identifier_name(id);
  if (name == nullptr) {
    set_file_error(kSiteStatIdentifier, kSiteFile, Common::kFileOpenError);
    return nullptr;
  }
  std::string path = path_;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return describe(path);
}

i_dir::iterator* posix_dir::stat_self() { return describe(path_); }
