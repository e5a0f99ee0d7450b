// Directory interfaces: the defaults of i_dir, o_dir and i_dir::iterator, make_location and BackupFileInfo.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/files/directory.h"
#include "foundation/files/entry_info.h"
#include "foundation/files/file_errors.h"
#include "foundation/files/file_identifier.h"

namespace {

// Zero-terminated name for calls where a name is required but its content does not matter.
const unsigned short kName[] = {'n', 0};

// A directory that implements only what is pure, so the defaults show.
class BareDir : public rio_dir {
 public:
  ri_file* open_file_read(const unsigned short*, bool) override { return nullptr; }
  ri_file* open_file_read(const i_dir::iterator*, bool) override { return nullptr; }
  ri_file* open_file_read(const file_identifier*, bool) override { return nullptr; }
  // The default reopen() and make_location() are observed through this override. The count rises
  // before the failure check, so failed attempts count too; on success the caller owns the new
  // directory.
  rio_dir* open_subdir(const unsigned short*) override {
    ++subdirs_opened;
    if (fail_subdir) {
      // Failure follows the convention of the layer: a null result together with an error held on
      // the directory.
      set_file_error(1, 0xEEEE0001, Common::kFileOpenError);
      return nullptr;
    }
    return new BareDir;
  }
  i_dir* open_subdir(const i_dir::iterator*) override { return nullptr; }
  i_dir* open_subdir(const file_identifier*) override { return nullptr; }
  rio_dir* open_parent_of(const unsigned short**) override { return nullptr; }
  iterator* enumerate() override { return nullptr; }
  iterator* stat_entry(const unsigned short*) override { return nullptr; }
  iterator* stat_entry(const file_identifier*) override { return nullptr; }
  iterator* stat_self() override { return nullptr; }
  uint32_t same_dir(const i_dir*) override { return 2; }
  int compare_names(const file_identifier*, const file_identifier*) override { return 0; }
  ro_file* open_file_write(const unsigned short*, bool) override { return nullptr; }
  ro_file* open_file_write(const i_dir::iterator*, bool) override { return nullptr; }
  ro_file* open_file_write(const file_identifier*, bool) override { return nullptr; }
  rio_file* open_file_rw(const unsigned short*, bool) override { return nullptr; }
  rio_file* open_file_rw(const i_dir::iterator*, bool) override { return nullptr; }
  rio_file* open_file_rw(const file_identifier*, bool) override { return nullptr; }
  rio_file* create_file(const unsigned short*, bool, const attribute_record*) override { return nullptr; }
  void remove_file(const unsigned short*) override {}
  void rename(const unsigned short*, const unsigned short*) override {}
  void create_dir(const unsigned short*, const attribute_record*) override {}
  void remove_dir(const unsigned short*) override {}

  int subdirs_opened = 0;
  // Set to make every later open_subdir by name fail on this object.
  bool fail_subdir = false;
};

// A listing record as a file-system processor would make one.
class ListedEntry : public BackupFileInfo {
 public:
  explicit ListedEntry(std::u16string path) : path_(std::move(path)) {}
  // file_object cannot be copied: a listing's copy builds its virtual base
  // afresh and BackupFileInfo's copy carries the error over.
  ListedEntry(const ListedEntry& other) : file_object(), BackupFileInfo(other), path_(other.path_) {}
  // One listing record stands for one entry, so there is nothing to advance to; the call leaves a
  // not-supported error.
  void next() override { unsupported(); }
  file_identifier* get_identifier() override { return nullptr; }
  // Points into path_, so the name is valid as long as the entry is.
  const unsigned short* get_name() override { return last_component(get_path()); }
  // Records the not-supported error and passes on the value unsupported() yields, which reaches
  // the allocated size as 0.
  uint64_t get_size() override { return unsupported(); }
  uint32_t get_type() override { return kEntryRegular; }
  // A recognisable value, so the test can tell that the override was reached.
  uint32_t get_traversal_context() override { return 7; }
  const unsigned short* get_path() override { return reinterpret_cast<const unsigned short*>(path_.c_str()); }

 private:
  std::u16string path_;
};

// Null becomes a visible text, so a missing string fails the comparison with a readable message
// instead of being dereferenced.
std::u16string Text(const unsigned short* text) {
  return text == nullptr ? u"(null)" : std::u16string(reinterpret_cast<const char16_t*>(text));
}

// Directory defaults overwrite an error that is already held. The defaults of plain files and of
// listing entries do the opposite and keep the first error, so the two behaviours must not be
// merged.
TEST(DirectoryDefaults, NotSupportedReplacesAHeldError) {
  BareDir dir;
  struct Case {
    const char* what;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*call)(BareDir&);
  };
  const Case cases[] = {
      {"open_known_folder", [](BareDir& d) { EXPECT_EQ(d.open_known_folder(144), nullptr); }},
      {"control", [](BareDir& d) { uint32_t tag = 0x58585858; d.control(&tag); }},
      {"o_dir control", [](BareDir& d) { uint32_t tag = 0; static_cast<o_dir&>(d).control(&tag); }},
      {"watch", [](BareDir& d) { d.watch(nullptr); }},
      {"get_fs_info", [](BareDir& d) {
         // Starting at 1 proves that the default writes zeros; values left untouched would add up
         // to 3.
         uint64_t total = 1, free = 1, available = 1;
         d.get_fs_info(&total, &free, &available);
         EXPECT_EQ(total + free + available, 0u);
       }},
      {"get_text", [](BareDir& d) {
         // The buffer starts with text in it, so a zero in the first unit shows that the default
         // stores an empty string.
         unsigned short text[4] = {'x', 'x', 0, 0};
         d.get_text(text, 4);
         EXPECT_EQ(text[0], 0);
       }},
      {"create_hard_link", [](BareDir& d) { d.create_hard_link(kName, kName); }},
      {"create_symlink", [](BareDir& d) { d.create_symlink(kName, kName); }},
      {"set_attributes", [](BareDir& d) { d.set_attributes(kName, nullptr); }},
      {"set_extra", [](BareDir& d) { d.set_extra(kName, 0x10); }},
      {"set_mode", [](BareDir& d) { d.set_mode(kName, 0644); }},
      {"set_owner", [](BareDir& d) { d.set_owner(kName, 1, 1); }},
      {"create_node", [](BareDir& d) { d.create_node(kName, 3, 0644, 0, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every round starts from a fresh read error. The directory is shared by all cases, so without
    // this a call that records nothing would pass on the error left by the case before it.
    dir.set_file_error(9, 0xEEEE0002, Common::kFileReadError);
    c.call(dir);
    EXPECT_EQ(dir.error().GetCode(), static_cast<int>(Common::kFileNotSupported));
  }
}

TEST(DirectoryDefaults, PlainValues) {
  BareDir dir;
  EXPECT_EQ(dir.get_traits(), 137u);
  // Both slashes are accepted when a path is split, although get_separator() names the backslash
  // as the one to write.
  EXPECT_TRUE(dir.is_separator('/'));
  EXPECT_TRUE(dir.is_separator('\\'));
  EXPECT_FALSE(dir.is_separator(':'));
  EXPECT_EQ(dir.get_separator(), '\\');
  EXPECT_FALSE(dir.get_flag());
  EXPECT_EQ(dir.get_path(), nullptr);
  EXPECT_EQ(dir.query(1, true), 0u);
  EXPECT_EQ(dir.get_reserved(), 0u);
  // An empty location has neither a directory nor an identifier, so there is nothing to delete.
  file_location empty = dir.empty_location();
  EXPECT_EQ(empty.directory, nullptr);
  EXPECT_EQ(empty.identifier, nullptr);
  // Unlike watch(), which records not supported, queue_watch() is silent by default.
  dir.queue_watch();
  // Covers all the calls above: a default that merely returns a plain value must leave no error
  // behind.
  EXPECT_TRUE(dir.good());
}

// BareDir has no reopen() of its own, so the count of 1 shows that the default goes through
// open_subdir by name, and does so once.
TEST(DirectoryDefaults, ReopenOpensDot) {
  BareDir dir;
  std::unique_ptr<i_dir> again(dir.reopen());
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(dir.subdirs_opened, 1);
}

TEST(DirectoryDefaults, MakeLocation) {
  BareDir dir;
  // No identifier: a directory and a null identifier, no error.
  file_location location = dir.make_location(nullptr);
  // Asking for a location without an identifier still reopens the directory; the result belongs to
  // the caller.
  EXPECT_NE(location.directory, nullptr);
  EXPECT_EQ(location.identifier, nullptr);
  EXPECT_TRUE(dir.good());
  // The location holds plain pointers and is overwritten below, so the directory has to be deleted
  // first.
  delete location.directory;

  // An identifier: a clone of it beside the directory.
  const char bytes[] = "entry";
  // sizeof counts the terminating zero, 6 bytes for "entry", which is what lets the clone's bytes
  // be compared as a C string below.
  the_identifier id(kName, bytes, sizeof bytes);
  location = dir.make_location(&id);
  ASSERT_NE(location.identifier, nullptr);
  // The location exposes the base class; bytes() belongs to the concrete identifier.
  auto* clone = dynamic_cast<the_identifier*>(location.identifier);
  ASSERT_NE(clone, nullptr);
  EXPECT_STREQ(static_cast<const char*>(clone->bytes()), "entry");
  delete location.directory;
  delete location.identifier;

  // A directory that cannot be reopened: no identifier is cloned.
  dir.fail_subdir = true;
  location = dir.make_location(&id);
  EXPECT_EQ(location.directory, nullptr);
  EXPECT_EQ(location.identifier, nullptr);
  EXPECT_EQ(dir.error().GetCode(), static_cast<int>(Common::kFileOpenError));
}

TEST(EntryInfoDefaults, ValuesOfAnEntryThatKnowsLittle) {
  ListedEntry entry(u"/a/b/file.txt");
  // Calls go through the iterator interface, as a caller walking a listing would make them.
  i_dir::iterator& info = entry;
  EXPECT_EQ(info.get_short_name(), nullptr);
  // No long name is supplied by ListedEntry, so the default answers with the entry's own name, the
  // last part of the path.
  EXPECT_EQ(Text(info.get_long_name()), u"file.txt");
  EXPECT_EQ(info.get_extra(), nullptr);
  EXPECT_EQ(info.get_modification_time(), 0);
  EXPECT_EQ(info.get_change_time(), 0);
  EXPECT_EQ(info.get_creation_time(), 0);
  EXPECT_EQ(info.get_access_time(), 0);
  // Attributes, mode, uid and gid use all 32 bits set for "not known". Test for that value before
  // using the bits: 0xFFFFFFFF & 0777 would otherwise read as mode 0777.
  EXPECT_EQ(info.get_attributes(), 0xFFFFFFFFu);
  EXPECT_EQ(info.get_mode(), 0xFFFFFFFFu);
  // False even though every attribute bit is set, so the unknown value must not be read as a
  // hidden flag.
  EXPECT_FALSE(info.is_hidden());
  EXPECT_EQ(info.get_uid(), 0xFFFFFFFFu);
  EXPECT_EQ(info.get_gid(), 0xFFFFFFFFu);
  EXPECT_EQ(info.get_reserved1(), 0u);
  // An entry that knows nothing about links counts as one link, not zero.
  EXPECT_EQ(info.get_link_count(), 1u);
  EXPECT_EQ(info.get_device_major(), 0u);
  EXPECT_EQ(info.get_device_minor(), 0u);
  EXPECT_EQ(info.get_reserved2(), 1u);
  EXPECT_EQ(info.get_file_id(), 0u);
  EXPECT_EQ(info.get_link_target(), nullptr);
  // These defaults are answers, not failures, so none of them may record an error.
  EXPECT_TRUE(entry.good());
}

TEST(EntryInfoDefaults, AllocatedSizeFollowsSizeAndUnsupportedKeepsTheFirstError) {
  ListedEntry entry(u"x");
  // The allocated size is derived from get_size(), so the failure of that call shows up here as
  // well.
  EXPECT_EQ(entry.get_allocated_size(), 0u);  // get_size() is not supported here
  EXPECT_EQ(entry.error().GetCode(), static_cast<int>(Common::kFileNotSupported));
  // Copied by value, because the entry's own error may change with the calls that follow.
  Common::Error first = entry.error();
  entry.next();
  // The code alone could not tell the first not-supported error from a second one; comparing the
  // sites shows that the first is still held.
  EXPECT_EQ(entry.error().SiteId(), first.SiteId());
  // set_file_error replaces what is held, and the next() after it does not. The code therefore
  // ends as the read error.
  entry.set_file_error(3, 0xEEEE0003, Common::kFileReadError);
  entry.next();
  EXPECT_EQ(entry.error().GetCode(), static_cast<int>(Common::kFileReadError));
}

// The name is whatever follows the last slash. A path without a slash is its own name, and a path
// ending in one, such as "/dir/", gives an empty name and not "dir".
TEST(BackupFileInfo, NameIsTheLastComponentOfThePath) {
  const struct {
    std::u16string path;
    std::u16string name;
  } cases[] = {{u"/a/b/c", u"c"}, {u"plain", u"plain"}, {u"/dir/", u""}, {u"/", u""}};
  for (const auto& c : cases) {
    ListedEntry entry(c.path);
    EXPECT_EQ(Text(entry.get_name()), c.name);
    EXPECT_EQ(entry.get_traversal_context(), 7u);
  }
}

TEST(BackupFileInfo, CopyKeepsTheError) {
  ListedEntry entry(u"/x");
  // Leaves a not-supported error on the source, so there is something for the copy to carry over.
  entry.next();
  ListedEntry copy(entry);
  EXPECT_EQ(copy.error().GetCode(), static_cast<int>(Common::kFileNotSupported));
  EXPECT_EQ(Text(copy.get_path()), u"/x");
}

}  // namespace
