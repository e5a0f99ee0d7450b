// Shared helpers of the network-disk trackers: numbers, path checks, disk names and small file reads.
#include "netdisk/common/device_numbers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <orvik/maps.h>

namespace Netdisk {

unsigned LeadingNumber(const char* text) {
  uint64_t n = 0;
  for (const char* p = FieldText(text); *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + static_cast<unsigned>(*p - '0');
    if (n > UINT_MAX) return UINT_MAX;
  }
  return static_cast<unsigned>(n);
}

bool IsCleanDevicePath(const std::string& path) {
  if (path.size() < 2 || path.size() > 4000 || path[0] != '/') return false;
  if (path.find('\0') != std::string::npos) return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string FindDiskName(unsigned major, unsigned minor) {
  for (const auto& entry : orvik::getDisks()) {
    if (entry.second.major == major && entry.second.minor == minor) return entry.second.human_name;
  }
  return "";
}

std::string TrimBlanks(const std::string& text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  size_t begin = 0, end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool IsDecimal(const std::string& text) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string ReadFirstLine(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "";
  std::string text;
  char buffer[512];
  while (text.size() < 4096) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.find('\n') != std::string::npos) break;
  }
  close(fd);
  const size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

}  // namespace Netdisk
