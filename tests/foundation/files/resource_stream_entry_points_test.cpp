// The resource stream over scripted entry points: failures, missing entry points, error details.
#include "foundation/common/catalogue.h"
#include "foundation/common/resource_api.h"
#include "foundation/files/file_errors.h"
#include "foundation/files/resource_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// What the scripted resource library answers.
struct Script {
  // False makes both open functions hand back a null handle.
  bool open_ok = true;
  bool read_ok = true;
  // Reported as it stands, whatever length was asked for, so a test can make the library claim
  // more than the buffer holds.
  uint32_t read_count = 3;  // bytes each read reports
  bool size_ok = true;
  bool rewind_ok = true;
  // While false, the error entry point says that it has no details.
  bool error_answers = false;
  Bytes chain;  // serialized error chain the error entry point writes
  // Counts close calls, so tests can see a missing close as well as a second one.
  int closed = 0;
  std::string opened_name;
  bool opened_by_path = false;
};
// Global because the entry points are plain functions without an object of their own. It has to be
// reset before each scenario.
Script g_script;
// Lends its address as a non-null handle; the value itself is never read.
int g_handle_storage;

// The open functions return nothing, so a null handle is the sign of failure. The name and the
// route are recorded even then.
void OpenByPath(void** handle, const unsigned short*, const char* name, void*) {
  g_script.opened_name = name;
  g_script.opened_by_path = true;
  *handle = g_script.open_ok ? &g_handle_storage : nullptr;
}
void OpenInZip(void** handle, const unsigned short*, const char* name, void*) {
  g_script.opened_name = name;
  g_script.opened_by_path = false;
  *handle = g_script.open_ok ? &g_handle_storage : nullptr;
}
void Close(void*) { ++g_script.closed; }
bool Rewind(void*) { return g_script.rewind_ok; }
// 42 is stored even when failure is reported, so the result and not the stored number tells
// whether the call worked.
bool Size(void*, uint64_t* size) {
  *size = 42;
  return g_script.size_ok;
}
bool Read(void*, void* buffer, uint32_t length, uint32_t* done) {
  // The fill is limited to the request even if read_count is larger, so the script can overstate
  // the count without writing past the buffer.
  std::memset(buffer, 'r', std::min(length, g_script.read_count));
  *done = g_script.read_count;
  return g_script.read_ok;
}
bool GetError(void*, unsigned char* buffer, uint32_t) {
  if (!g_script.error_answers) return false;
  std::memcpy(buffer, g_script.chain.data(), g_script.chain.size());
  return true;
}

// Stands in for a loaded library by answering symbol lookups from a map. The stream finds its
// functions by name, and leaving a name out imitates a library that does not export it.
class ScriptedLibrary : public Common::SharedLibrary {
 public:
  explicit ScriptedLibrary(std::vector<std::string> missing = {}) {
    symbols_ = {
        {ResourceApi::kOpenByPath, reinterpret_cast<void*>(&OpenByPath)},
        {ResourceApi::kOpenInZip, reinterpret_cast<void*>(&OpenInZip)},
        {ResourceApi::kCloseResource, reinterpret_cast<void*>(&Close)},
        {ResourceApi::kRewindResource, reinterpret_cast<void*>(&Rewind)},
        {ResourceApi::kSizeResource, reinterpret_cast<void*>(&Size)},
        {ResourceApi::kReadResource, reinterpret_cast<void*>(&Read)},
        {ResourceApi::kGetResourceError, reinterpret_cast<void*>(&GetError)},
    };
    // Erasing a name that is not in the map does nothing, so a mistyped name would leave the full
    // set in place.
    for (const std::string& name : missing) symbols_.erase(name);
  }
  void* GetSymbol(const char* name) override {
    // find is used because operator[] would insert an entry for an unknown name.
    auto it = symbols_.find(name);
    return it == symbols_.end() ? nullptr : it->second;
  }
  Common::Utf16String GetPath() const override { return Common::Utf16String(); }

 private:
  std::map<std::string, void*> symbols_;
};

const unsigned short kContainer[] = {'/', 'x', 0};

// The library is handed over to the stream. by_path selects which of the two open functions is
// used, and missing lists the entry points to leave out.
std::unique_ptr<si_file> Open(std::vector<std::string> missing = {}, bool by_path = true) {
  return Common::MakeResourceStream(std::make_unique<ScriptedLibrary>(std::move(missing)), kContainer,
                                    "orvik.msg", by_path, nullptr);
}

Common::Utf16String Text(const Common::Error& error) {
  Common::Utf16String text;
  error.GetText(text);
  return text;
}

Common::Utf16String Catalogue(unsigned index) { return Common::CatalogueText(index); }

class ResourceEntryPoints : public ::testing::Test {
 protected:
  // Clears what the previous test arranged. Tests that loop over cases repeat this themselves,
  // since SetUp runs once per test.
  void SetUp() override { g_script = Script(); }
};

TEST_F(ResourceEntryPoints, OpenChoosesTheEntryPointAndCloseRunsOnce) {
  for (bool by_path : {true, false}) {
    g_script = Script();
    {
      // Lives in an inner block so that its destructor, which closes the resource, has run before
      // the count is checked.
      std::unique_ptr<si_file> stream = Open({}, by_path);
      EXPECT_TRUE(stream->good());
      EXPECT_EQ(g_script.opened_name, "orvik.msg");
      // Tells the two open functions apart, as they otherwise behave alike.
      EXPECT_EQ(g_script.opened_by_path, by_path);
    }
    EXPECT_EQ(g_script.closed, 1);
  }
}

TEST_F(ResourceEntryPoints, FailedOrImpossibleOpenLeavesAnUnusableStream) {
  struct Case {
    const char* what;
    bool open_ok;
    std::vector<std::string> missing;
  };
  // The second case has a library willing to open, but the function needed for by_path is absent.
  // The other open function is still present and must not be used in its place.
  const std::vector<Case> cases = {
      {"open fails", false, {}},
      {"no open entry point", true, {ResourceApi::kOpenByPath}},
  };
  for (const Case& c : cases) {
    g_script = Script();
    g_script.open_ok = c.open_ok;
    // A stream object is returned even when opening fails, with the reason held as its error.
    // Callers have to check the error and not the pointer.
    std::unique_ptr<si_file> stream = Open(c.missing);
    EXPECT_EQ(stream->error().GetCode(), Common::kFileNotFound) << c.what;
    EXPECT_EQ(Text(stream->error()), Catalogue(135)) << c.what;
    unsigned char buffer[8];
    uint32_t done = 99;
    stream->read(buffer, sizeof buffer, &done);
    // The count goes from 99 to 0, so read must set it even when there is no resource.
    EXPECT_EQ(done, 0u) << c.what;
    EXPECT_EQ(stream->get_size(), 0u) << c.what;
    stream->rewind();
    // Later calls on the unusable stream must not cover up the original cause, here "not found".
    EXPECT_EQ(stream->error().GetCode(), Common::kFileNotFound) << c.what;
    stream.reset();
    EXPECT_EQ(g_script.closed, 0) << c.what;  // nothing was opened, nothing is closed
  }
}

TEST_F(ResourceEntryPoints, FailuresWithoutDetailsGiveThePlainCode) {
  struct Case {
    const char* what;
    std::function<void(si_file&)> call;
    // Switches one answer of the script to failure. It must run after the reset in the loop and
    // before the call under test.
    std::function<void()> arrange;
    int code;
    unsigned text;
  };
  // Declared before the table because the read case refers to both variables.
  unsigned char buffer[8];
  uint32_t done = 0;
  const std::vector<Case> cases = {
      {"read", [&](si_file& s) { s.read(buffer, 8, &done); }, [] { g_script.read_ok = false; }, Common::kFileReadError, 143},
      {"size", [](si_file& s) { s.get_size(); }, [] { g_script.size_ok = false; }, Common::kFileReadError, 143},
      {"rewind", [](si_file& s) { s.rewind(); }, [] { g_script.rewind_ok = false; }, Common::kFileSeekError, 151},
  };
  for (const Case& c : cases) {
    g_script = Script();
    c.arrange();
    std::unique_ptr<si_file> stream = Open();
    // Opening succeeds in every case, so the error seen afterwards comes from this one operation.
    // Read and size share the read code, while rewind has the seek code.
    c.call(*stream);
    EXPECT_EQ(stream->error().GetCode(), c.code) << c.what;
    EXPECT_EQ(Text(stream->error()), Catalogue(c.text)) << c.what;
  }
}

TEST_F(ResourceEntryPoints, FailureDetailsFromTheLibraryBecomeTheError) {
  // Version 1; one record: code 0x123, site 7/9, text "bad zip", no values; end.
  g_script.chain = {1, 0x23, 0x01, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 'b', 'a', 'd', ' ', 'z', 'i', 'p', 0, 0, 0, 0, 0, 0};
  // Both settings are needed: the read has to fail, and the error entry point has to answer with
  // the chain.
  g_script.error_answers = true;
  g_script.read_ok = false;
  std::unique_ptr<si_file> stream = Open();
  unsigned char buffer[8];
  uint32_t done = 0;
  stream->read(buffer, sizeof buffer, &done);
  // The library's own code replaces the plain read error; likewise the text below comes from the
  // record and not from the catalogue.
  EXPECT_EQ(stream->error().GetCode(), 0x123);
  EXPECT_EQ(Text(stream->error()), Common::Utf16String({'b', 'a', 'd', ' ', 'z', 'i', 'p'}));

  // An answer that holds no error record falls back to the plain code.
  g_script.chain = {1, 0, 0, 0, 0};
  // A new stream, because the first one still holds the error from the library.
  std::unique_ptr<si_file> other = Open();
  other->read(buffer, sizeof buffer, &done);
  // The error entry point still answers, but without a record there is nothing to use, so the
  // result matches a failure without details.
  EXPECT_EQ(other->error().GetCode(), Common::kFileReadError);
}

TEST_F(ResourceEntryPoints, CountsAreNeverBelievedBeyondTheRequest) {
  // More than the 8 bytes requested below. The stream must cut the count to 8, or a caller looping
  // up to it would run past its buffer.
  g_script.read_count = 1000;
  std::unique_ptr<si_file> stream = Open();
  unsigned char buffer[8];
  uint32_t done = 0;
  stream->read(buffer, sizeof buffer, &done);
  EXPECT_EQ(done, 8u);
  // An excessive count is corrected quietly and is not treated as a failure.
  EXPECT_TRUE(stream->good());
}

TEST_F(ResourceEntryPoints, MissingEntryPointsMakeTheirOperationsDoNothing) {
  // Everything except the open functions is left out. Opening is the one step the stream cannot do
  // without; the rest turn into calls that do nothing.
  std::unique_ptr<si_file> stream = Open({ResourceApi::kReadResource, ResourceApi::kSizeResource,
                                          ResourceApi::kRewindResource, ResourceApi::kCloseResource});
  ASSERT_TRUE(stream->good());
  unsigned char buffer[8];
  uint32_t done = 99;
  stream->read(buffer, sizeof buffer, &done);
  // The count is still set, so a caller sees an empty read and not a stale number.
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(stream->get_size(), 0u);
  stream->rewind();
  // A missing operation is not an error, in contrast to an entry point that is present and reports
  // failure.
  EXPECT_TRUE(stream->good());
  stream.reset();
  // The handle was opened, but with no close function to call the destructor must skip that step.
  EXPECT_EQ(g_script.closed, 0);
}

TEST_F(ResourceEntryPoints, NoLibraryAtAll) {
  // A null library gives the same outcome as a failed open: a stream that exists and holds "not
  // found".
  std::unique_ptr<si_file> stream = Common::MakeResourceStream(nullptr, kContainer, "orvik.msg", true, nullptr);
  EXPECT_EQ(stream->error().GetCode(), Common::kFileNotFound);
}

}  // namespace
