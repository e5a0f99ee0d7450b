// Test program linked to liborvik.so: reads a catalogue text through an error value.
//
//   catalogue_shared_probe N
//
// Prints three lines: the UTF-8 text of entry N; "catalogue" or "copied" for
// an error built from the catalogue's own text; the same for an error built
// from a copy of it.
#include <orvik/error.h>
#include <orvik/messages.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char* Where(const Common::Error& error, const unsigned short* catalogue_text) {
  return error.TextAddress() == catalogue_text ? "catalogue" : "copied";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  unsigned index = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  const unsigned short* text = orvik::GetMessageText(index);
  std::string utf8;
  if (text == nullptr || !orvik::GetMessageUtf8(index, utf8)) return 3;
  std::basic_string<unsigned short> copy(text);
  Common::Error from_catalogue(1, 0x103000FE, 0x40011, text);
  Common::Error from_copy(2, 0x103000FE, 0x40011, copy.c_str());
  std::printf("%s\n%s\n%s\n", utf8.c_str(), Where(from_catalogue, text), Where(from_copy, text));
  return 0;
}
