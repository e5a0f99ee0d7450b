// Fuzz target: Common::ParseErrorChain over arbitrary bytes, then every query on the result.
#include <orvik/error.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Common::Error error = Common::ParseErrorChain(data, static_cast<unsigned>(size));
  Common::Utf16String text;
  for (Common::Error e = error; !e.IsEmpty(); e = e.Inner()) {
    e.GetText(text);
    std::string names = e.GetAttributeNames();
    size_t start = 0;
    for (;;) {
      size_t comma = names.find(',', start);
      std::string name = names.substr(start, comma == std::string::npos ? comma : comma - start);
      (void)e.GetNumber(name.c_str());
      if (const char* a = e.GetAnsiString(name.c_str())) (void)std::string(a);
      if (const unsigned short* w = e.GetWideString(name.c_str())) (void)Common::Utf16String(w);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    Common::Error copy = e;
    copy.SetInner(Common::Error());
  }
  return 0;
}
