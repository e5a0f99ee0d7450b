// Section lookup in an ELF file through its section headers.
#include "standins/resource/elf_section.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace resource_standin {

namespace {

constexpr uint32_t kShtNobits = 8;
constexpr uint64_t kShfAlloc = 0x2;
constexpr uint16_t kShnXindex = 0xFFFF;
constexpr uint64_t kMaxNameTable = 16u << 20;

uint64_t Le(const unsigned char* p, unsigned bytes) {
  uint64_t v = 0;
  for (unsigned i = bytes; i-- > 0;) v = v << 8 | p[i];
  return v;
}

// An open file, closed on every way out.
class File {
 public:
  explicit File(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

  // Reads exactly `length` bytes at `offset`; the caller has bounded both by
  // the file's size.
  bool ReadAt(uint64_t offset, void* buffer, size_t length) const {
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    while (length != 0) {
      ssize_t n = pread(fd_, bytes, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

// True when [offset, offset + length) lies inside a file of `size` bytes.
bool Inside(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

// The fields of one section header, from either class.
struct Section {
  uint32_t name = 0;
  uint32_t type = 0;
  uint64_t flags = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t link = 0;
};

Section DecodeSection(const unsigned char* h, bool is64) {
  Section s;
  s.name = static_cast<uint32_t>(Le(h, 4));
  s.type = static_cast<uint32_t>(Le(h + 4, 4));
  if (is64) {
    s.flags = Le(h + 8, 8);
    s.offset = Le(h + 0x18, 8);
    s.size = Le(h + 0x20, 8);
    s.link = static_cast<uint32_t>(Le(h + 0x28, 4));
  } else {
    s.flags = Le(h + 8, 4);
    s.offset = Le(h + 0x10, 4);
    s.size = Le(h + 0x14, 4);
    s.link = static_cast<uint32_t>(Le(h + 0x18, 4));
  }
  return s;
}

bool FileSize(const File& file, uint64_t& size, std::string& why) {
  struct stat st {};
  if (fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return false;
  }
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& out, std::string& why) {
  File file(path);
  if (file.fd() < 0) {
    why = std::string("cannot open ") + path + ": " + std::strerror(errno);
    return false;
  }
  uint64_t size = 0;
  if (!FileSize(file, size, why)) return false;
  if (size > kMaxSectionSize) {
    why = "file too large";
    return false;
  }
  out.assign(static_cast<size_t>(size), 0);
  if (!file.ReadAt(0, out.data(), out.size())) {
    why = "short read";
    return false;
  }
  return true;
}

bool ReadElfSection(const std::string& path, const char* name, std::vector<unsigned char>& out,
                    std::string& why) {
  File file(path);
  if (file.fd() < 0) {
    why = std::string("cannot open ") + path + ": " + std::strerror(errno);
    return false;
  }
  uint64_t file_size = 0;
  if (!FileSize(file, file_size, why)) return false;

  unsigned char ident[64] = {};
  if (file_size < 52 || !file.ReadAt(0, ident, file_size < 64 ? 52 : 64)) {
    why = "not an ELF file";
    return false;
  }
  if (std::memcmp(ident, "\x7f" "ELF", 4) != 0 || (ident[4] != 1 && ident[4] != 2) || ident[5] != 1) {
    why = "not a little-endian ELF file";
    return false;
  }
  const bool is64 = ident[4] == 2;
  if (is64 && file_size < 64) {
    why = "truncated ELF header";
    return false;
  }
  const uint64_t shoff = is64 ? Le(ident + 0x28, 8) : Le(ident + 0x20, 4);
  const uint64_t shentsize = Le(ident + (is64 ? 0x3A : 0x2E), 2);
  uint64_t shnum = Le(ident + (is64 ? 0x3C : 0x30), 2);
  uint64_t shstrndx = Le(ident + (is64 ? 0x3E : 0x32), 2);
  const uint64_t min_entry = is64 ? 64 : 40;
  if (shoff == 0 || shentsize < min_entry || !Inside(shoff, shentsize, file_size)) {
    why = "no usable section header table";
    return false;
  }

  std::vector<unsigned char> entry(static_cast<size_t>(shentsize));
  auto read_section = [&](uint64_t index, Section& s) {
    if (!file.ReadAt(shoff + index * shentsize, entry.data(), entry.size())) return false;
    s = DecodeSection(entry.data(), is64);
    return true;
  };

  // Large tables keep their true count and name-table index in section 0.
  Section first;
  if (!read_section(0, first)) {
    why = "unreadable section header";
    return false;
  }
  if (shnum == 0) shnum = first.size;
  if (shstrndx == kShnXindex) shstrndx = first.link;
  if (shnum == 0 || shnum > (file_size - shoff) / shentsize || shstrndx >= shnum) {
    why = "section header table outside the file";
    return false;
  }

  Section names;
  if (!read_section(shstrndx, names) || names.type == kShtNobits || names.size > kMaxNameTable ||
      !Inside(names.offset, names.size, file_size)) {
    why = "unusable section name table";
    return false;
  }
  std::vector<char> name_table(static_cast<size_t>(names.size));
  if (!file.ReadAt(names.offset, name_table.data(), name_table.size())) {
    why = "unreadable section name table";
    return false;
  }

  const size_t wanted = std::strlen(name);
  for (uint64_t i = 1; i < shnum; ++i) {
    Section s;
    if (!read_section(i, s)) {
      why = "unreadable section header";
      return false;
    }
    // The name must fit, terminator included, inside the name table.
    if (s.name >= name_table.size() || name_table.size() - s.name < wanted + 1) continue;
    if (std::memcmp(&name_table[s.name], name, wanted + 1) != 0) continue;
    if (s.type == kShtNobits || (s.flags & kShfAlloc) != 0) {
      why = "the resource section is not a file-only section";
      return false;
    }
    if (s.size > kMaxSectionSize || !Inside(s.offset, s.size, file_size)) {
      why = "the resource section lies outside the file";
      return false;
    }
    out.assign(static_cast<size_t>(s.size), 0);
    if (!file.ReadAt(s.offset, out.data(), out.size())) {
      why = "short read of the resource section";
      return false;
    }
    return true;
  }
  why = std::string("no section ") + name;
  return false;
}

}  // namespace resource_standin
