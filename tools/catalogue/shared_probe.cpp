// Test program linked to liborvik.so: reads a catalogue text through an error value.
//
//   catalogue_shared_probe N
//
// Builds an error value from the catalogue's own text of entry N and another
// from a copy of it, and prints three lines: the first error's text (read back
// from the error, non-ASCII units as "?"); "catalogue" or "copied" for where the
// first error's text lies; the same for the second.
#include <orvik/error.h>
#include <orvik/messages.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Narrow(const Common::Utf16String& text) {
  std::string out;
  for (unsigned short unit : text) out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  return out;
}

const char* Where(const Common::Error& error, const unsigned short* catalogue_text) {
  return error.TextAddress() == catalogue_text ? "catalogue" : "copied";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  unsigned index = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  const unsigned short* text = orvik::GetMessageText(index);
  if (text == nullptr) return 3;
  const Common::Utf16String copy(text);
  Common::Error from_catalogue(1, 0x103000FE, 0x40011, text);
  Common::Error from_copy(2, 0x103000FE, 0x40011, copy.c_str());
  Common::Utf16String read_back;
  from_catalogue.GetText(read_back);
  std::printf("%s\n%s\n%s\n", Narrow(read_back).c_str(), Where(from_catalogue, text), Where(from_copy, text));
  return 0;
}
