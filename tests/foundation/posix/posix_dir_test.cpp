// POSIX directory object: name resolution, comparison, known folders, listings and entry descriptions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <map>
#include <memory>
#include <string>

#include "foundation/files/file_errors.h"
#include "foundation/files/file_identifier.h"
#include "foundation/posix/posix_dir.h"
#include "record_memory.h"
#include "support/scratch.h"

namespace {

using posix_test::Narrow;
using posix_test::Wide;

// Exercises the reading side of posix_dir: turning names into paths, comparing directories,
// listing entries and opening files through them. Resolution and comparison are checked on paths
// that need not exist, while listings run on scratch folders filled by plain system calls. An
// iterator from enumerate or stat_entry describes one current entry, and it can be handed back to
// dir to open that very file. Errors of a listing are held by the iterator, and those of a failed
// lookup or open by dir.
int Code(unsigned code) { return static_cast<int>(code); }

// Truncates what is there and follows links, which matters where a test replaces entries under one
// name.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

TEST(PosixDirResolve, NameTable) {
  // Paths are worked out as text, without asking the disk. An absolute name replaces the base,
  // empty parts and "." vanish, and ".." at the root stays there. For "/a" with "x/../../../..",
  // the first ".." removes x, the second removes a, and the last two change nothing.
  const struct {
    const char* base;
    const char* name;
    const char* path;
  } cases[] = {
      {"/a", "../../x", "/x"},
      {"/q/r", "/etc/./hosts", "/etc/hosts"},
      {"/a", "b//c", "/a/b/c"},
      {"/", "x", "/x"},
      {"/", "..", "/"},
      {"/a/b", "..", "/a"},
      {"/a", "..", "/"},
      {"/a", ".", "/a"},
      {"/a", "", "/a"},
      {"/a", "c/../d/", "/a/d"},
      {"rel", "..", "r"},  // a path without '/' becomes its first character
      {"/a", "x/../../../..", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(posix_dir::ResolvePath(c.base, c.name), c.path) << c.base << " + " << c.name;
  }
}

TEST(PosixDirResolve, IdentifiersAndEntries) {
  posix_dir dir("/a");
  std::string path;
  const char bytes[] = "sub/../file";
  // sizeof counts the terminating 0, so these 11 letters make 12 bytes. The folder sub need not
  // exist, since ".." cancels it as text.
  the_identifier id(nullptr, bytes, sizeof bytes);
  ASSERT_TRUE(dir.resolve(&id, path));
  EXPECT_EQ(path, "/a/file");

  // An identifier without bytes, or none at all, is refused.
  the_identifier name_only(Wide("x").c_str(), nullptr, 0);
  EXPECT_FALSE(dir.resolve(&name_only, path));
  EXPECT_EQ(dir.error().GetCode(), Code(Common::kFileOpenError));
  // The cast picks the identifier overload; a bare nullptr would also fit the overload that takes
  // text.
  EXPECT_FALSE(dir.resolve(static_cast<const file_identifier*>(nullptr), path));
  EXPECT_EQ(dir.error().GetCode(), Code(Common::kFileOpenError));

  // A successful resolution clears the error.
  EXPECT_TRUE(dir.resolve(Wide("y").c_str(), path));
  EXPECT_TRUE(dir.good());
  EXPECT_EQ(path, "/a/y");
}

// Identifier bytes are a name only with their terminating 0: bytes without
// it are refused by every use, never read past their end.
TEST(PosixDirResolve, IdentifierBytesWithoutTheirTerminatingZero) {
  orvik_test::ScratchDir scratch;
  WriteFile(scratch.Join("data"), "abc");
  posix_dir dir(scratch.path());
  // Heap blocks of exactly the identifier's bytes, so a read past them shows.
  const std::string data = "data";
  const struct {
    const char* what;
    std::string bytes;
    bool named;
  } cases[] = {
      {"terminated", std::string("data", 5), true},
      {"no terminating 0", data, false},
      {"one byte, not 0", "d", false},
      {"a 0 inside, none at the end", std::string("da\0ta", 5), false},
      {"only the 0", std::string(1, '\0'), true},
  };
  for (const auto& c : cases) {
    the_identifier id(nullptr, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    // Three uses of one identifier have to agree on whether it names anything: reading its name,
    // resolving it and describing the entry.
    EXPECT_EQ(posix_dir::identifier_name(&id) != nullptr, c.named) << c.what;
    std::string path;
    EXPECT_EQ(dir.resolve(&id, path), c.named) << c.what;
    std::unique_ptr<i_dir::iterator> entry(dir.stat_entry(&id));
    if (!c.named) {
      EXPECT_EQ(entry, nullptr) << c.what;
      EXPECT_EQ(dir.error().GetCode(), Code(Common::kFileOpenError)) << c.what;
    }
  }
  // Both start with the same four letters, but the second one's count stops before the 0. It
  // therefore has no name and cannot equal the first.
  the_identifier good(nullptr, "data", 5), bad(nullptr, data.data(), 4);
  EXPECT_NE(dir.compare_names(&good, &bad), 0);
}

TEST(PosixDir, SameDirTable) {
  posix_dir a("/a");
  posix_dir a_again("/a");
  posix_dir ab("/a/b");
  posix_dir a_b_c("/a/b/c");
  posix_dir ab_flat("/ab");
  posix_dir root("/");
  // The result is 0 for the same path, even in another object, 1 when the argument lies below this
  // directory at whatever depth, and 2 otherwise, which includes a parent.
  EXPECT_EQ(a.same_dir(&a), 0u);
  EXPECT_EQ(a.same_dir(&a_again), 0u);
  EXPECT_EQ(a.same_dir(&ab), 1u);
  EXPECT_EQ(a.same_dir(&a_b_c), 1u);
  EXPECT_EQ(ab.same_dir(&a), 2u);
  // "/ab" begins with the text "/a" but is a sibling, so a prefix counts only if it ends at a
  // separator.
  EXPECT_EQ(a.same_dir(&ab_flat), 2u);
  // The root's path is itself the separator, so looking for a '/' after the prefix, as for "/a",
  // would miss its children.
  EXPECT_EQ(root.same_dir(&a), 1u);
  EXPECT_EQ(a.same_dir(nullptr), 2u);
}

TEST(PosixDir, PathsAndTraits) {
  posix_dir a("/a/b");
  // get_path closes the path with a slash and native_path does not; the root keeps its single one.
  EXPECT_EQ(Narrow(a.get_path()), "/a/b/");
  posix_dir root("/");
  EXPECT_EQ(Narrow(root.get_path()), "/");
  EXPECT_EQ(a.get_traits(), 131u);
  EXPECT_TRUE(a.is_separator('/'));
  EXPECT_FALSE(a.is_separator('\\'));
  EXPECT_EQ(a.get_separator(), '/');
  EXPECT_TRUE(a.get_flag());

  const unsigned short* path = nullptr;
  posix_test::U16 text = Wide("x/y/z");
  path = text.c_str();
  // The pointer goes in by address and comes back aimed at the last part within the same text, so
  // the text must outlive it. "x/y/z" splits into the directory /a/b/x/y and the rest "z".
  std::unique_ptr<posix_dir> parent(a.open_parent_of(&path));
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(parent->native_path(), "/a/b/x/y");
  EXPECT_EQ(Narrow(path), "z");
  text = Wide("/top");
  path = text.c_str();
  // An absolute name leaves this directory out of account, and its parent is the root, not an
  // empty path.
  parent.reset(a.open_parent_of(&path));
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(parent->native_path(), "/");
  EXPECT_EQ(Narrow(path), "top");
  text = Wide("single");
  path = text.c_str();
  // Without a slash the parent is the directory itself, and the pointer stays where it was.
  parent.reset(a.open_parent_of(&path));
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(parent->native_path(), "/a/b");
  EXPECT_EQ(Narrow(path), "single");
}

TEST(PosixDir, KnownFolders) {
  posix_dir dir("/");
  const char* saved = std::getenv("HOME");
  // setenv may free the text getenv returned, so it is copied now; afterwards saved serves only to
  // tell whether HOME was set.
  std::string saved_home = saved ? saved : "";
  setenv("HOME", "/home/someone", 1);
  std::unique_ptr<i_dir> home(dir.open_known_folder(144));
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(static_cast<posix_dir*>(home.get())->native_path(), "/home/someone");
  std::unique_ptr<i_dir> lib(dir.open_known_folder(143));
  EXPECT_EQ(static_cast<posix_dir*>(lib.get())->native_path(), "/var/lib");
  std::unique_ptr<i_dir> tmp(dir.open_known_folder(149));
  EXPECT_EQ(static_cast<posix_dir*>(tmp.get())->native_path(), "/tmp");

  setenv("HOME", "relative/home", 1);
  // A relative HOME would depend on the current directory, so it is refused just like a missing
  // one.
  EXPECT_EQ(dir.open_known_folder(145), nullptr);
  EXPECT_EQ(dir.error().GetCode(), Code(Common::kFileOpenError));
  unsetenv("HOME");
  EXPECT_EQ(dir.open_known_folder(144), nullptr);
  EXPECT_EQ(dir.error().GetCode(), Code(Common::kFileOpenError));
  // An unknown number gives kFileNotSupported, distinct from a known folder that cannot be found.
  EXPECT_EQ(dir.open_known_folder(150), nullptr);
  EXPECT_EQ(dir.error().GetCode(), Code(Common::kFileNotSupported));
  // The environment belongs to the whole process, so later tests need the old value back. If HOME
  // was unset before, it already is again.
  if (saved) setenv("HOME", saved_home.c_str(), 1);
}

TEST(PosixDirListing, MissingDirectoryFailsOnlyWhenListed) {
  orvik_test::ScratchDir scratch;
  posix_dir dir(scratch.path());
  // Opening a subdirectory succeeds without the folder being there; the error appears on the new
  // object when it is listed.
  std::unique_ptr<posix_dir> missing(dir.open_subdir(Wide("not-there").c_str()));
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->enumerate(), nullptr);
  EXPECT_EQ(missing->error().GetCode(), Code(Common::kFileNotFound));
  EXPECT_EQ(missing->error().Inner().GetNumber("code"), static_cast<uint64_t>(ENOENT));
}

TEST(PosixDirListing, EmptyDirectoryEndsAtOnce) {
  orvik_test::ScratchDir scratch;
  posix_dir dir(scratch.path());
  std::unique_ptr<i_dir::iterator> listing(dir.enumerate());
  ASSERT_NE(listing, nullptr);
  // An empty folder still yields an iterator, already at its end; null is kept for a listing that
  // could not start. It also shows that "." and ".." are left out.
  EXPECT_EQ(listing->error().GetCode(), Code(Common::kFileEndOfFile));
  EXPECT_EQ(listing->get_name(), nullptr);
  EXPECT_TRUE(dir.good());
}

TEST(PosixDirListing, EntriesWithTheirProperties) {
  orvik_test::ScratchDir scratch;
  WriteFile(scratch.Join("file"), "12345");
  WriteFile(scratch.Join(".hidden"), "");
  ASSERT_EQ(mkdir(scratch.Join("sub").c_str(), 0750), 0);
  ASSERT_EQ(symlink("sub/../file", scratch.Join("link").c_str()), 0);
  ASSERT_EQ(symlink("plain-target", scratch.Join("bare").c_str()), 0);
  ASSERT_EQ(mkfifo(scratch.Join("fifo").c_str(), 0600), 0);
  // Ten years of 365 days before 1970, plus a quarter of a second. The time is set after the
  // content is written, because writing would move it to the present.
  struct timespec times[2] = {{-86400 * 365L * 10, 250000000}, {-86400 * 365L * 10, 250000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, scratch.Join("file").c_str(), times, 0), 0);

  posix_dir dir(scratch.path());
  std::unique_ptr<i_dir::iterator> listing(dir.enumerate());
  ASSERT_NE(listing, nullptr);
  // Directory order is unspecified, so entries are gathered by name and compared as a whole at the
  // end. A stray "." or ".." would show up as an extra one.
  std::map<std::string, uint32_t> types;
  // A new listing already stands on its first entry, so good() is asked before next().
  for (; listing->good(); listing->next()) {
    std::string name = Narrow(listing->get_name());
    types[name] = listing->get_type();
    EXPECT_EQ(listing->is_hidden(), name[0] == '.') << name;
    if (name == "file") {
      EXPECT_EQ(listing->get_size(), 5u);
      EXPECT_EQ(listing->get_mode() & S_IFMT, static_cast<uint32_t>(S_IFREG));
      EXPECT_EQ(listing->get_uid(), getuid());
      EXPECT_EQ(listing->get_link_count(), 1u);
      EXPECT_NE(listing->get_file_id(), 0u);
      // Before 1970: the milliseconds still come out right.
      EXPECT_EQ(listing->get_modification_time(), -86400LL * 365 * 10 * 1000 + 250);
      EXPECT_EQ(listing->get_link_target(), nullptr);
      std::unique_ptr<file_identifier> id(listing->get_identifier());
      auto* identifier = dynamic_cast<the_identifier*>(id.get());
      ASSERT_NE(identifier, nullptr);
      EXPECT_STREQ(static_cast<const char*>(identifier->bytes()), "file");
      // Four letters and the terminating 0, the form in which identifier bytes are accepted as a
      // name.
      EXPECT_EQ(identifier->byte_count(), 5u);
      EXPECT_EQ(Narrow(identifier->name()), "file");
    }
    if (name == "link") {
      // The target is given as stored, without resolving "..". A link's size is the length of that
      // text, 11 here, not the 5 bytes of the file it leads to.
      EXPECT_EQ(Narrow(listing->get_link_target()), "sub/../file");
      EXPECT_EQ(listing->get_size(), 11u);
    }
    if (name == "bare") {
      EXPECT_EQ(Narrow(listing->get_link_target()), "plain-target");
    }
  }
  EXPECT_EQ(listing->error().GetCode(), Code(Common::kFileEndOfFile));
  // A finished listing stays finished.
  listing->next();
  EXPECT_EQ(listing->error().GetCode(), Code(Common::kFileEndOfFile));
  std::map<std::string, uint32_t> expected = {{"file", kEntryRegular},   {".hidden", kEntryRegular},
                                              {"sub", kEntryDirectory},  {"link", kEntrySymlink},
                                              {"bare", kEntrySymlink},   {"fifo", kEntryFifo}};
  EXPECT_EQ(types, expected);
}

TEST(PosixDirListing, DescribeOneEntry) {
  orvik_test::ScratchDir scratch;
  WriteFile(scratch.Join("data"), "abc");
  posix_dir dir(scratch.path());
  std::unique_ptr<i_dir::iterator> entry(dir.stat_entry(Wide("data").c_str()));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(Narrow(entry->get_name()), "data");
  EXPECT_EQ(entry->get_size(), 3u);
  // A description of one entry has no successor: next() reports kFileNotSupported instead of the
  // end of file a listing would give.
  entry->next();
  EXPECT_EQ(entry->error().GetCode(), Code(Common::kFileNotSupported));

  std::unique_ptr<i_dir::iterator> self(dir.stat_self());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->get_type(), static_cast<uint32_t>(kEntryDirectory));

  posix_dir root("/");
  std::unique_ptr<i_dir::iterator> top(root.stat_self());
  ASSERT_NE(top, nullptr);
  // The root has no last path component to serve as a name, so "/" stands in.
  EXPECT_EQ(Narrow(top->get_name()), "/");

  EXPECT_EQ(dir.stat_entry(Wide("absent").c_str()), nullptr);
  EXPECT_EQ(dir.error().GetCode(), Code(Common::kFileNotFound));

  // By identifier: the bytes name an entry of this directory.
  const char bytes[] = "data";
  the_identifier id(nullptr, bytes, sizeof bytes);
  entry.reset(dir.stat_entry(&id));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->get_size(), 3u);
}

TEST(PosixDirListing, OpenThroughAnEntry) {
  orvik_test::ScratchDir scratch;
  WriteFile(scratch.Join("one"), "payload");
  posix_dir dir(scratch.path());
  std::unique_ptr<i_dir::iterator> listing(dir.enumerate());
  ASSERT_NE(listing, nullptr);
  ASSERT_TRUE(listing->good());
  std::unique_ptr<ri_file> file(dir.open_file_read(listing.get(), false));
  ASSERT_NE(file, nullptr);
  char text[16] = {};
  uint32_t done = 0;
  // The buffer is larger than the file; done carries the 7 bytes really read, and only those are
  // compared.
  file->read(text, sizeof text, &done);
  EXPECT_EQ(std::string(text, done), "payload");

  // An entry that holds an error names nothing.
  listing->next();
  EXPECT_EQ(dir.open_file_read(listing.get(), false), nullptr);
  EXPECT_EQ(dir.error().GetCode(), Code(Common::kFileOpenError));
}

// An entry described as a regular file and swapped before it is opened: the
// open must not read through a planted link, nor block on a planted FIFO,
// nor hand out another file that took the name.
TEST(PosixDirListing, OpenThroughAnEntryRefusesWhatReplacedIt) {
  orvik_test::ScratchDir scratch;
  WriteFile(scratch.Join("secret"), "not yours");
  WriteFile(scratch.Join("other"), "another file");
  posix_dir dir(scratch.path());
  const std::string name = scratch.Join("entry");
  const struct {
    const char* what;
    std::function<void()> swap;
  } cases[] = {
      {"symbolic link", [&] { ASSERT_EQ(symlink(scratch.Join("secret").c_str(), name.c_str()), 0); }},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(name.c_str(), 0600), 0); }},
      {"other file", [&] { ASSERT_EQ(rename(scratch.Join("other").c_str(), name.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case planted; otherwise WriteFile would write through the link into
    // secret, or block on the FIFO. On the first round there is nothing to remove.
    unlink(name.c_str());
    WriteFile(name, "the entry");
    std::unique_ptr<i_dir::iterator> entry(dir.stat_entry(Wide("entry").c_str()));
    ASSERT_NE(entry, nullptr);
    // The name must be free because symlink and mkfifo fail on an existing one.
    ASSERT_EQ(unlink(name.c_str()), 0);
    c.swap();
    // Ends that free an open stuck on the FIFO after a while, so that a
    // fault shows as a slow open instead of a hang.
    const auto start = std::chrono::steady_clock::now();
    const auto patience = std::chrono::milliseconds(1500);
    // Read by the helper thread while this one writes it, hence atomic.
    std::atomic<bool> done{false};
    std::thread unblocker([&] {
      // For the first 1500 ms the helper only waits, in short naps so that it notices done
      // quickly. An open stuck on the FIFO therefore lasts long enough to fail the time check.
      while (!done && std::chrono::steady_clock::now() < start + patience) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // From then until 6000 ms it opens both ends in turn: a blocked reader is freed by a writer,
      // a blocked writer by a reader. O_NONBLOCK keeps the helper from getting stuck, and an open
      // for writing with no reader simply fails.
      while (!done && std::chrono::steady_clock::now() < start + 4 * patience) {
        for (int flags : {O_WRONLY | O_NONBLOCK, O_RDONLY | O_NONBLOCK}) {
          int fd = open(name.c_str(), flags);
          if (fd >= 0) close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    // Identity and kind must be checked with and without locks. Only EXPECT is used until the
    // join: an ASSERT would return and destroy a running std::thread, which ends the process.
    for (bool no_lock : {true, false}) {
      std::unique_ptr<ri_file> file(dir.open_file_read(entry.get(), no_lock));
      EXPECT_EQ(file, nullptr);
      EXPECT_EQ(dir.error().GetCode(), Code(Common::kFileOpenError));
      std::unique_ptr<ro_file> out(dir.open_file_write(entry.get(), no_lock));
      EXPECT_EQ(out, nullptr);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, patience);
    // Must come before the join, which would otherwise wait out the full six seconds. The helper
    // uses locals of this round by reference, so it has to finish before they go.
    done = true;
    unblocker.join();
  }
  // A write through the planted link would have changed this text.
  std::ifstream secret(scratch.Join("secret"));
  std::string text;
  std::getline(secret, text);
  EXPECT_EQ(text, "not yours");

  // The entry itself still opens, for reading and for writing.
  unlink(name.c_str());
  WriteFile(name, "the entry");
  std::unique_ptr<i_dir::iterator> entry(dir.stat_entry(Wide("entry").c_str()));
  ASSERT_NE(entry, nullptr);
  std::unique_ptr<ri_file> file(dir.open_file_read(entry.get(), false));
  ASSERT_NE(file, nullptr);
  char bytes[16] = {};
  uint32_t count = 0;
  file->read(bytes, sizeof bytes, &count);
  EXPECT_EQ(std::string(bytes, count), "the entry");
  // Closing the reader drops its shared lock; the locked read-write open below would be refused
  // while it is held.
  file.reset();
  std::unique_ptr<rio_file> both(dir.open_file_rw(entry.get(), false));
  ASSERT_NE(both, nullptr);
}

}  // namespace
