// The exported file-object layer, used from a program linked only to liborvik.so: listing, backup and restore records.
//
// This program includes only <orvik/...> headers and links only the shared
// library, so every name it uses must be exported.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <orvik/backup_records.h>
#include <orvik/buf_ifile.h>
#include <orvik/control_records.h>
#include <orvik/directory.h>
#include <orvik/entry_info.h>
#include <orvik/file_errors.h>
#include <orvik/file_identifier.h>
#include <orvik/posix_dir.h>
#include <orvik/posix_restore.h>

namespace {

using U16 = std::basic_string<unsigned short>;

// Each char becomes one 16-bit unit with no decoding, so this suits plain ASCII names such as
// "copy" and "../escape".
U16 Wide(const std::string& text) { return U16(text.begin(), text.end()); }

// Keeps the low byte of each unit up to the terminating zero. A null pointer gives an empty
// string, so an entry without a name fails a comparison instead of crashing the test.
std::string Narrow(const unsigned short* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

// A file that cannot be opened gives an empty string, so a failed restore shows up as a text
// mismatch.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A scratch folder, removed with what it holds.
struct Scratch {
  Scratch() {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char name[] = "/tmp/orvik-exported-XXXXXX";
    // An empty path marks failure. Tests must check for it before building names, because
    // from.path + "/data" would otherwise point at the root directory.
    path = mkdtemp(name) != nullptr ? name : "";
  }
  ~Scratch() {
    // After a failed mkdtemp there is nothing to remove, so no command is run.
    if (!path.empty()) {
      const std::string command = "rm -rf '" + path + "'";
      // ADD_FAILURE records the problem without returning, which matters because gtest's fatal
      // assertions cannot be used in a destructor.
      if (system(command.c_str()) != 0) ADD_FAILURE() << command;
    }
  }
  std::string path;
};

// The host side of the records, as an application writes it.
struct Record {
  // Held at the width open_record receives. Source hands it back as a single byte, so a type above
  // 255 would not survive the round trip.
  uint32_t type;
  std::vector<unsigned char> bytes;
};

// A data_block that owns its memory: the inherited base and length describe storage_, so the bytes
// live exactly as long as the Block. Sink creates these in allocate and deletes them in release.
class Block : public data_block {
 public:
  // A request for 0 bytes still gets a one-byte buffer, while length stays 0.
  explicit Block(uint32_t size) : storage_(new unsigned char[size == 0 ? 1 : size]) {
    base = storage_.get();
    length = size;
  }

 private:
  std::unique_ptr<unsigned char[]> storage_;
};

// Collects a backup in memory. Each open_record call gives a Writer that gathers blocks into its
// own Record and adds it to records when the Writer is destroyed. The Sink is also the allocator
// for those blocks, so it must outlive every Writer and Block made from it.
class Sink : public record_sink, public block_allocator {
 public:
  class Writer : public record_writer {
   public:
    Writer(Sink& sink, uint32_t type) : sink_(sink) { record_.type = type; }
    // Destruction completes the record. A Writer that is never deleted leaves no trace in records,
    // and the order of records is the order in which Writers are destroyed.
    ~Writer() override { sink_.records.push_back(std::move(record_)); }
    block_allocator* allocator() override { return &sink_; }
    // Takes over the block: its bytes are copied first and the block is then released, so the
    // caller must not touch it afterwards. Several blocks appended to one Writer join into one
    // byte sequence.
    void append(data_block* block) override {
      record_.bytes.insert(record_.bytes.end(), block->bytes(), block->bytes() + block->length);
      sink_.release(block);
    }

   private:
    Sink& sink_;
    Record record_;
  };
  // The Writer is allocated here and belongs to the caller, whose delete is what stores the
  // record.
  record_writer* open_record(uint32_t type) override { return new Writer(*this, type); }
  data_block* allocate(uint32_t size) override { return new Block(size); }
  void release(data_block* block) override { delete block; }
  std::vector<Record> records;
};

// Replays collected records once, front to back. It refers to the vector without copying it, so
// the vector must outlive the Source and stay unchanged; each restore needs a new Source because
// next_ never goes back.
class Source : public record_source {
 public:
  explicit Source(const std::vector<Record>& records) : records_(records) {}
  i_file* next_record(unsigned char* type) override {
    // Null marks the end of the records, and type is left untouched in that case.
    if (next_ >= records_.size()) return nullptr;
    const Record& r = records_[next_++];
    *type = static_cast<unsigned char>(r.type);
    // The last argument, false, makes the file borrow the bytes, so it must not be used after the
    // records are gone.
    return new buf_ifile<unsigned char>(r.bytes.data(), static_cast<uint32_t>(r.bytes.size()), false);
  }

 private:
  const std::vector<Record>& records_;
  size_t next_ = 0;
};

TEST(ExportedFileObjects, ListBackUpAndRestoreThroughTheSharedLibrary) {
  Scratch from, to;
  ASSERT_FALSE(from.path.empty());
  ASSERT_FALSE(to.path.empty());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its mode and size are looked at.
  std::ofstream(from.path + "/data") << "seven bytes and more";
  // chmod sets the mode exactly, whereas the mode given at creation is cut by the umask. The check
  // for 0640 after the restore depends on it.
  ASSERT_EQ(chmod((from.path + "/data").c_str(), 0640), 0);
  ASSERT_EQ(mkdir((from.path + "/sub").c_str(), 0750), 0);

  // Listing.
  posix_dir source_dir(from.path);
  std::unique_ptr<i_dir::iterator> entries(source_dir.enumerate());
  ASSERT_NE(entries, nullptr);
  std::vector<std::string> names;
  std::unique_ptr<file_identifier> data_id;
  // enumerate() already stands on the first entry, so the body runs before next(); good() turning
  // false ends the listing.
  for (; entries->good(); entries->next()) {
    const std::string name = Narrow(entries->get_name());
    names.push_back(name);
    if (name == "data") {
      // "seven bytes and more" is 20 characters, and no newline is written.
      EXPECT_EQ(entries->get_size(), 20u);
      data_id.reset(entries->get_identifier());  // a new identifier, owned here
    }
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "data"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "sub"), names.end());
  // Fatal, because the backup request below needs a real identifier.
  ASSERT_NE(data_id, nullptr);

  // Backup of one entry through the "BKUP" control record.
  Sink sink;
  bkup_record backup;
  backup.request.sink = &sink;
  // The record holds plain pointers, so sink and data_id must stay alive until control returns.
  backup.entry = data_id.get();
  source_dir.control(&backup);
  // control gives no result of its own; success or failure is read from the directory's held
  // error.
  ASSERT_TRUE(source_dir.good());
  ASSERT_FALSE(sink.records.empty());

  // Restore under another name through "RSTR" and through RestoreHelpers.
  posix_dir target_dir(to.path);
  Source first(sink.records);
  // A named variable is needed because restore.name keeps a pointer into it; a temporary would be
  // gone before control runs.
  const U16 copy = Wide("copy");
  rstr_record restore;
  restore.request.source = &first;
  restore.name = copy.c_str();
  target_dir.control(&restore);
  ASSERT_TRUE(target_dir.good());
  EXPECT_EQ(ReadAll(to.path + "/copy"), "seven bytes and more");
  struct stat st;
  ASSERT_EQ(stat((to.path + "/copy").c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode, leaving permissions to compare.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  Source second(sink.records);
  restore_request request;
  request.source = &second;
  const U16 again = Wide("again");
  // The direct call returns its error by value, with code 0 for success, instead of leaving it on
  // the directory.
  EXPECT_EQ(RestoreHelpers::PosixRestoreEntry(&target_dir, again.c_str(), request).GetCode(), 0);
  EXPECT_EQ(ReadAll(to.path + "/again"), "seven bytes and more");

  // A restore name that leaves the directory is refused with the file-layer code.
  Source third(sink.records);
  const U16 outside = Wide("../escape");
  rstr_record refused;
  refused.request.source = &third;
  refused.name = outside.c_str();
  target_dir.control(&refused);
  EXPECT_EQ(target_dir.error().GetCode(), static_cast<int>(Common::kFileCorrupted));
  // The path resolves to a sibling of the scratch folder. access must fail there, which shows that
  // the refusal came before anything was created.
  EXPECT_NE(access((to.path + "/../escape").c_str(), F_OK), 0);

  EXPECT_NE(GetCurrentDirectoryObject(), nullptr);
  EXPECT_TRUE(RestoreHelpers::IsPlainEntryName("name"));
  EXPECT_FALSE(RestoreHelpers::IsPlainEntryName(".."));
}

}  // namespace
