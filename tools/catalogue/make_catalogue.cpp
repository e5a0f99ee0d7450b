// Build tool: writes the message catalogue orvik.msg from its text source and packs it in a zip.
//
//   make_catalogue [--count N] MESSAGES.txt OUT.msg OUT.zip
//
// --count N writes only the first N entries (with count N): the tests use it
// for a catalogue the library must refuse.
//
// The catalogue: a 32-bit count, a 32-bit pool size, count 32-bit offsets
// into the pool (the first is 0), then the pool of texts, all little-endian.
// UTF-16LE texts end with a 0 unit and start at even offsets; 8-bit texts end
// with a 0 byte. The zip holds the one member "orvik.msg", deflated, with a
// fixed time stamp so that the build is reproducible.
#include "foundation/common/catalogue.h"
#include "foundation/common/byte_order.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "make_catalogue: %s\n", why.c_str());
  std::exit(1);
}

void PutLe16(Bytes& out, uint32_t v) {
  out.resize(out.size() + 2);
  Common::PutLe16(out.data() + out.size() - 2, static_cast<uint16_t>(v));
}

void PutLe32(Bytes& out, uint32_t v) {
  out.resize(out.size() + 4);
  Common::PutLe32(out.data() + out.size() - 4, v);
}

// UTF-8 to UTF-16 units, with surrogate pairs above U+FFFF; invalid input stops the build.
std::vector<uint16_t> DecodeUtf8(const std::string& text, unsigned line) {
  std::vector<uint16_t> units;
  size_t i = 0;
  auto cont = [&](size_t at) {
    if (at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      Fail("line " + std::to_string(line) + ": invalid UTF-8");
    }
    return static_cast<uint32_t>(static_cast<unsigned char>(text[at]) & 0x3F);
  };
  while (i < text.size()) {
    uint32_t lead = static_cast<unsigned char>(text[i]);
    uint32_t c = 0;
    if (lead < 0x80) {
      c = lead;
      i += 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      c = (lead & 0x1F) << 6 | cont(i + 1);
      i += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      c = (lead & 0x0F) << 12 | cont(i + 1) << 6 | cont(i + 2);
      if (c < 0x800) Fail("line " + std::to_string(line) + ": overlong UTF-8");
      i += 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      c = (lead & 0x07) << 18 | cont(i + 1) << 12 | cont(i + 2) << 6 | cont(i + 3);
      if (c < 0x10000 || c > 0x10FFFF) Fail("line " + std::to_string(line) + ": bad UTF-8");
      i += 4;
    } else {
      Fail("line " + std::to_string(line) + ": invalid UTF-8");
    }
    if (c >= 0x10000) {
      units.push_back(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(c));
    }
  }
  return units;
}

Bytes BuildCatalogue(const std::string& source_path, size_t keep) {
  std::ifstream source(source_path);
  if (!source) Fail("cannot read " + source_path);
  Bytes pool;
  std::vector<uint32_t> offsets;
  std::string text_line;
  unsigned line = 0;
  while (std::getline(source, text_line)) {
    ++line;
    if (text_line.empty() || text_line[0] == '#') continue;
    std::istringstream fields(text_line);
    unsigned index = 0;
    std::string kind;
    if (!(fields >> index >> kind) || (kind != "u" && kind != "a")) {
      Fail("line " + std::to_string(line) + ": expected INDEX KIND TEXT");
    }
    if (index != offsets.size()) Fail("line " + std::to_string(line) + ": entries out of order");
    const bool ansi = kind == "a";
    if (ansi != Common::IsCatalogueAnsiEntry(index)) {
      Fail("line " + std::to_string(line) + ": entry " + std::to_string(index) + " has the wrong kind");
    }
    std::string text;
    std::getline(fields, text);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    if (text.find('\0') != std::string::npos) Fail("line " + std::to_string(line) + ": 0 byte in text");
    if (ansi) {
      offsets.push_back(static_cast<uint32_t>(pool.size()));
      pool.insert(pool.end(), text.begin(), text.end());
      pool.push_back(0);
    } else {
      if (pool.size() % 2 != 0) pool.push_back(0);
      offsets.push_back(static_cast<uint32_t>(pool.size()));
      for (uint16_t unit : DecodeUtf8(text, line)) PutLe16(pool, unit);
      PutLe16(pool, 0);
    }
  }
  if (offsets.size() != Common::kCatalogueEntryCount) {
    Fail("the source holds " + std::to_string(offsets.size()) + " entries, not " +
         std::to_string(Common::kCatalogueEntryCount));
  }
  if (keep < offsets.size()) {
    pool.resize(offsets[keep]);
    offsets.resize(keep);
  }
  Bytes catalogue;
  PutLe32(catalogue, static_cast<uint32_t>(offsets.size()));
  PutLe32(catalogue, static_cast<uint32_t>(pool.size()));
  for (uint32_t offset : offsets) PutLe32(catalogue, offset);
  catalogue.insert(catalogue.end(), pool.begin(), pool.end());
  return catalogue;
}

Bytes Deflate(const Bytes& data) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) Fail("deflate");
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<unsigned char*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) Fail("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes BuildZip(const std::string& member, const Bytes& data) {
  const Bytes packed = Deflate(data);
  const uint32_t crc = static_cast<uint32_t>(crc32(0L, data.data(), static_cast<uInt>(data.size())));
  const uint32_t dos_time = 0;
  const uint32_t dos_date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
  Bytes zip;
  // The fields the local header and the central directory record share, from
  // "version needed" to the extra-field length.
  auto put_member_fields = [&] {
    PutLe16(zip, 20);  // version needed: deflate
    PutLe16(zip, 0);   // flags
    PutLe16(zip, 8);   // method: deflate
    PutLe16(zip, dos_time);
    PutLe16(zip, dos_date);
    PutLe32(zip, crc);
    PutLe32(zip, static_cast<uint32_t>(packed.size()));
    PutLe32(zip, static_cast<uint32_t>(data.size()));
    PutLe16(zip, static_cast<uint32_t>(member.size()));
    PutLe16(zip, 0);  // extra
  };
  // Local header and data.
  PutLe32(zip, 0x04034b50);
  put_member_fields();
  zip.insert(zip.end(), member.begin(), member.end());
  zip.insert(zip.end(), packed.begin(), packed.end());
  // Central directory.
  const uint32_t directory_offset = static_cast<uint32_t>(zip.size());
  PutLe32(zip, 0x02014b50);
  PutLe16(zip, 0x031E);  // made by: Unix, 3.0
  put_member_fields();
  PutLe16(zip, 0);           // comment
  PutLe16(zip, 0);           // disk
  PutLe16(zip, 0);           // internal attributes
  PutLe32(zip, 0644u << 16);  // external attributes: a regular file, rw-r--r--
  PutLe32(zip, 0);           // local header offset
  zip.insert(zip.end(), member.begin(), member.end());
  const uint32_t directory_size = static_cast<uint32_t>(zip.size()) - directory_offset;
  // End record.
  PutLe32(zip, 0x06054b50);
  PutLe16(zip, 0);
  PutLe16(zip, 0);
  PutLe16(zip, 1);
  PutLe16(zip, 1);
  PutLe32(zip, directory_size);
  PutLe32(zip, directory_offset);
  PutLe16(zip, 0);
  return zip;
}

void Write(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) Fail("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t keep = Common::kCatalogueEntryCount;
  if (args.size() == 5 && args[0] == "--count") {
    keep = std::stoul(args[1]);
    if (keep == 0 || keep > Common::kCatalogueEntryCount) Fail("--count must be 1 to 345");
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 3) Fail("usage: make_catalogue [--count N] MESSAGES.txt OUT.msg OUT.zip");
  const Bytes catalogue = BuildCatalogue(args[0], keep);
  Write(args[1], catalogue);
  Write(args[2], BuildZip("orvik.msg", catalogue));
  return 0;
}
