// POSIX file: reads, writes, seeks, flush and the "UIOC", "SFTM" and "GSEC" control records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <scsi/scsi.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/files/file_errors.h"
#include "foundation/posix/control_records.h"
#include "foundation/posix/posix_dir.h"
#include "foundation/posix/posix_file.h"
#include "mounted_image.h"
#include "record_memory.h"
#include "support/scratch.h"

namespace {

using posix_test::MountedFs;
using posix_test::Wide;

// Runs posix_file on real descriptors and compares what it reports with fstat, filefrag, debugfs
// and raw pipe calls. Open makes the descriptor and hands it to a posix_file, Pattern supplies
// contents, and Filefrag turns the tool's text into a FilefragMap for the sector tests. A transfer
// returns its byte count through an out parameter and its failure through the error held by the
// file, so both are checked. A control record is passed by address, and any answer is read back
// from the same memory.
int Code(unsigned code) { return static_cast<int>(code); }

// The flags reach open() unchanged, so an existing file keeps its contents unless O_TRUNC is
// passed. A failed open is reported without stopping the test, and the posix_file is then built on
// -1.
std::unique_ptr<posix_file> Open(const std::string& path, int flags = O_RDWR | O_CREAT) {
  int fd = open(path.c_str(), flags, 0644);
  EXPECT_GE(fd, 0) << path;
  return std::unique_ptr<posix_file>(new posix_file(fd));
}

std::vector<unsigned char> Pattern(size_t length, unsigned seed) {
  std::vector<unsigned char> bytes(length);
  // The | 1 is applied last and makes every byte odd, so no byte is 0 and the pattern cannot pass
  // for a hole. With seed 1, i = 0 gives 1 >> 3 | 1 = 1 and i = 1 gives 132 >> 3 | 1 = 17.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>((i * 131 + seed) >> 3 | 1);
  return bytes;
}

TEST(PosixFile, ReadsWritesAndSeeks) {
  orvik_test::ScratchDir scratch;
  std::unique_ptr<posix_file> file = Open(scratch.Join("f"));
  std::vector<unsigned char> bytes = Pattern(100, 1);
  uint32_t done = 0;
  file->write(bytes.data(), 100, &done);
  EXPECT_EQ(done, 100u);
  EXPECT_EQ(file->get_size(), 100u);
  EXPECT_EQ(file->seek_cur(0), 100u);  // get_size left the position alone
  EXPECT_EQ(file->seek_end(-10), 90u);
  std::vector<unsigned char> back(100);
  // Ten bytes are left after position 90, so asking for 100 gives 10 and asking again gives 0;
  // neither counts as an error.
  file->read(back.data(), 100, &done);
  EXPECT_EQ(done, 10u);
  EXPECT_TRUE(file->good());
  EXPECT_EQ(std::memcmp(back.data(), bytes.data() + 90, 10), 0);
  file->read(back.data(), 100, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(file->good());

  file->set_size(40);
  EXPECT_EQ(file->get_size(), 40u);
  file->flush();
  EXPECT_TRUE(file->good());
  file->rewind();
  EXPECT_EQ(file->seek_cur(0), 0u);
}

TEST(PosixFile, SeeksWorkWhileAnErrorIsHeldOtherCallsWait) {
  orvik_test::ScratchDir scratch;
  std::unique_ptr<posix_file> file = Open(scratch.Join("f"));
  uint32_t done = 0;
  file->write("abcdef", 6, &done);
  file->set_file_error(1, 0xEEEE0301, Common::kFileReadError);
  EXPECT_EQ(file->seek_set(2), 2u);
  char c = 0;
  // A held error keeps read and write from moving data, but the count is still stored: done was 6
  // after the first write and has to become 0.
  file->read(&c, 1, &done);
  EXPECT_EQ(done, 0u);
  file->write("z", 1, &done);
  EXPECT_EQ(done, 0u);
  // A failing seek records its own error over the held one.
  EXPECT_EQ(file->seek_cur(-100), 0u);
  EXPECT_EQ(file->error().GetCode(), Code(Common::kFileSeekError));
}

// An empty handler is enough: it replaces the default action of SIGUSR1, which would end the
// process, and still breaks a blocked call.
void IgnoreSignal(int) {}

// Interrupts `thread` with a signal that does not restart system calls
// until `done` is set.
void Interrupt(pthread_t thread, const std::atomic<bool>& done) {
  // One signal could land before the thread has entered its blocking call, so it is repeated every
  // 20 ms.
  while (!done) {
    pthread_kill(thread, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(PosixFile, ReadAndWriteRetryInterruptedCalls) {
  struct sigaction action {}, saved {};
  action.sa_handler = IgnoreSignal;  // no SA_RESTART: blocked calls fail with EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);

  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  posix_file reader(pipe_ends[0]);
  posix_file writer(pipe_ends[1]);
  std::atomic<bool> done{false};
  pthread_t self = pthread_self();

  // A read that blocks until the other side writes, interrupted meanwhile.
  std::thread feeder([&] {
    std::thread interrupter(Interrupt, self, std::cref(done));
    // The pipe stays empty for 300 ms while signals keep arriving, so read() has to get past
    // several EINTR results before there is data.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::write(pipe_ends[1], "abc", 3), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    done = true;
    // Joined before the feeder ends, so no signal is sent after feeder.join() and none can meet
    // the old handler restored at the end.
    interrupter.join();
  });
  char text[3] = {};
  uint32_t count = 0;
  reader.read(text, 3, &count);
  feeder.join();
  EXPECT_TRUE(reader.good());
  EXPECT_EQ(std::string(text, count), "abc");

  // A write into a full pipe that blocks until the other side reads.
  int flags = fcntl(pipe_ends[1], F_GETFL);
  // Non-blocking mode lets the fill loop end with an error once the pipe is full. The saved flags
  // are put back afterwards because the write under test has to block.
  fcntl(pipe_ends[1], F_SETFL, flags | O_NONBLOCK);
  std::vector<char> filler(4096, 'f');
  size_t queued = 0;
  for (ssize_t n; (n = ::write(pipe_ends[1], filler.data(), filler.size())) > 0;) queued += static_cast<size_t>(n);
  fcntl(pipe_ends[1], F_SETFL, flags);
  // Must be cleared before the second interrupter starts, or its loop would end without sending a
  // signal.
  done = false;
  std::thread drainer([&] {
    std::thread interrupter(Interrupt, self, std::cref(done));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<char> sink(queued + 10);
    size_t got = 0;
    // Drain what was queued and the write's 10 bytes, giving up after 3 s
    // of silence (a failed write never sends them).
    while (got < sink.size()) {
      struct pollfd ready = {pipe_ends[0], POLLIN, 0};
      if (poll(&ready, 1, 3000) <= 0) break;
      ssize_t n = ::read(pipe_ends[0], sink.data() + got, sink.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    done = true;
    interrupter.join();
  });
  writer.write("0123456789", 10, &count);
  drainer.join();
  EXPECT_TRUE(writer.good());
  EXPECT_EQ(count, 10u);
  sigaction(SIGUSR1, &saved, nullptr);
}

TEST(PosixFile, ReadOfAWriteOnlyDescriptorFails) {
  orvik_test::ScratchDir scratch;
  std::unique_ptr<posix_file> file = Open(scratch.Join("f"), O_WRONLY | O_CREAT);
  char buffer[4];
  uint32_t done = 9;
  file->read(buffer, 4, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file->error().GetCode(), Code(Common::kFileReadError));
  // The held error wraps an inner one that carries errno under "code".
  EXPECT_EQ(file->error().Inner().GetNumber("code"), static_cast<uint64_t>(EBADF));
}

TEST(PosixFile, IoctlRecord) {
  orvik_test::ScratchDir scratch;
  std::unique_ptr<posix_file> file = Open(scratch.Join("f"));
  int block_size = 0;
  uioc_record good;
  good.request = FIGETBSZ;
  // FIGETBSZ stores an int through this pointer, so the target has to be an int that is still
  // alive when control() runs.
  good.argument = reinterpret_cast<uintptr_t>(&block_size);
  file->control(&good);
  EXPECT_EQ(good.result, 0);
  EXPECT_GT(block_size, 0);

  uioc_record bad;
  bad.request = 0x7FFF1234;
  file->control(&bad);
  EXPECT_EQ(bad.result, -1);
  EXPECT_NE(bad.error_number, 0);
  // A failed ioctl is reported in the record alone; the file holds no error, so later calls still
  // run.
  EXPECT_TRUE(file->good());
}

// The record goes through the ioctl guard: SCSI pass-through to a loop
// device is refused before it reaches the kernel.
TEST(PosixFile, IoctlRecordRefusesWhatTheGuardRefuses) {
  orvik_test::ScratchDir scratch;
  orvik_test::MakeImage(scratch.Join("d.img"), 1 << 20);
  orvik_test::LoopDevice loop(scratch.Join("d.img"));
  ASSERT_TRUE(loop.ok());
  std::unique_ptr<posix_file> file = Open(loop.path(), O_RDONLY);
  for (unsigned long request : {SG_IO, SCSI_IOCTL_SEND_COMMAND, SCSI_IOCTL_GET_IDLUN}) {
    uioc_record record;
    record.request = static_cast<uint32_t>(request);
    file->control(&record);
    EXPECT_EQ(record.result, -1) << std::hex << request;
    EXPECT_EQ(record.error_number, EINVAL) << std::hex << request;
  }
  // The guard decides by request: on the same descriptor BLKGETSIZE64 gets through and gives the
  // image's 1 << 20 = 1048576 bytes.
  uint64_t bytes = 0;
  uioc_record size;
  size.request = static_cast<uint32_t>(BLKGETSIZE64);
  size.argument = reinterpret_cast<uintptr_t>(&bytes);
  file->control(&size);
  EXPECT_EQ(size.result, 0);
  EXPECT_EQ(bytes, 1u << 20);
  EXPECT_TRUE(file->good());
}

TEST(PosixFile, TimesRecord) {
  orvik_test::ScratchDir scratch;
  std::unique_ptr<posix_file> file = Open(scratch.Join("f"));
  // Times are milliseconds since 1970 and may be negative. Seconds then have to round down,
  // because the nanosecond part cannot be negative: -1 becomes second -1 plus 999000000 ns, which
  // reads back as -1000 + 999 = -1.
  const struct {
    int64_t modification;
    int64_t access;
  } cases[] = {{1500, 2500}, {-315619200000LL + 1, -1}, {0, 86400000}};
  for (const auto& c : cases) {
    unsigned char record[kSftmSize];
    EncodeSftm(record, c.modification, 12345, c.access);
    file->control(record);
    ASSERT_TRUE(file->good()) << c.modification;
    struct stat st;
    ASSERT_EQ(fstat(file->descriptor(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000, c.modification);
    EXPECT_EQ(st.st_atim.tv_sec * 1000 + st.st_atim.tv_nsec / 1000000, c.access);
    EXPECT_GE(st.st_mtim.tv_nsec, 0);
  }
  // Nothing happens while an error is held.
  file->set_file_error(1, 0xEEEE0302, Common::kFileReadError);
  unsigned char record[kSftmSize];
  EncodeSftm(record, 999000, 0, 999000);
  file->control(record);
  struct stat st;
  ASSERT_EQ(fstat(file->descriptor(), &st), 0);
  // The last case above left the modification time at 0; 999 here would mean the record was
  // applied despite the held error.
  EXPECT_EQ(st.st_mtim.tv_sec, 0);
  EXPECT_EQ(file->error().GetCode(), Code(Common::kFileReadError));
}

TEST(PosixFile, UnknownTagIsNotSupported) {
  orvik_test::ScratchDir scratch;
  std::unique_ptr<posix_file> file = Open(scratch.Join("f"));
  uint32_t record[4] = {MakeControlTag("QQQQ"), 0, 0, 0};
  file->control(record);
  EXPECT_EQ(file->error().GetCode(), Code(Common::kFileNotSupported));
}

// The first physical block of the extent that maps `logical`, by filefrag.
struct FilefragMap {
  uint64_t block_size = 0;
  struct Extent {
    // Counted in file system blocks, with logical_end inclusive.
    uint64_t logical_start, logical_end, physical_start;
  };
  std::vector<Extent> extents;

  // Returns -1 for a block that no extent covers, which is a hole. An extent of logical blocks 0
  // to 2 at physical block 1000 maps block 2 to 1002.
  int64_t Physical(uint64_t logical) const {
    for (const Extent& e : extents) {
      if (logical >= e.logical_start && logical <= e.logical_end) {
        return static_cast<int64_t>(e.physical_start + (logical - e.logical_start));
      }
    }
    return -1;
  }
};

FilefragMap Filefrag(const std::string& path) {
  FilefragMap map;
  std::string out = orvik_test::RunToolOk({"filefrag", "-v", path});
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t of = line.find(" blocks of ");
    if (of != std::string::npos) map.block_size = std::stoull(line.substr(of + 11));
    unsigned index;
    unsigned long long ls, le, ps, pe;
    // A line counts as an extent when all five numbers parse, so headings and the summary are
    // passed over. The physical end helps to recognise the row and is then dropped.
    if (std::sscanf(line.c_str(), " %u: %llu.. %llu: %llu.. %llu:", &index, &ls, &le, &ps, &pe) == 5) {
      map.extents.push_back({ls, le, ps});
    }
  }
  return map;
}

TEST(PosixFileSector, MatchesTheExtentMapAndRefusesHoles) {
  std::unique_ptr<MountedFs> fs = MountedFs::Ext4(64, {"-b", "4096"});
  ASSERT_TRUE(fs->ok());
  std::string path = fs->Join("mapped");
  std::unique_ptr<posix_file> file = Open(path);
  std::vector<unsigned char> bytes = Pattern(3 * 4096, 7);
  uint32_t done = 0;
  file->write(bytes.data(), static_cast<uint32_t>(bytes.size()), &done);
  file->seek_set(20 * 4096);  // a hole from block 3 to 19
  file->write(bytes.data(), 4096, &done);
  // ext4 can put off choosing physical blocks for written data, so the flush has to come before
  // the extent map is read.
  file->flush();
  ASSERT_TRUE(file->good());

  FilefragMap map = Filefrag(path);
  ASSERT_EQ(map.block_size, 4096u);
  // 511 and 512 lie on either side of a sector boundary. 4096 + 3 * 512 + 100 = 5732 is offset
  // 1636 of block 1, and 1636 / 512 = 3, so the expected sector is that block's physical number
  // times 8, plus 3.
  const uint64_t positions[] = {0, 511, 512, 4096 + 3 * 512 + 100, 2 * 4096 + 7 * 512, 20 * 4096 + 1024};
  for (uint64_t position : positions) {
    file->seek_set(position);
    unsigned char record[kGsecSize + 3];
    // With the 0xAA fill, a flag byte that control() left alone would not read as 0.
    std::memset(record, 0xAA, sizeof record);
    uint32_t tag = kTagSector;
    std::memcpy(record, &tag, 4);
    file->control(record);
    ASSERT_TRUE(file->good()) << position;
    uint64_t sector = 0;
    std::memcpy(&sector, record + kGsecSector, 8);
    int64_t physical = map.Physical(position / 4096);
    ASSERT_GE(physical, 0);
    EXPECT_EQ(sector, static_cast<uint64_t>(physical) * 8 + (position % 4096) / 512) << position;
    EXPECT_EQ(record[kGsecFlag], 0);
  }
  // debugfs agrees for the block after the hole.
  orvik_test::ToolResult bmap = orvik_test::RunTool({"debugfs", "-R", "bmap /mapped 20", fs->device()});
  EXPECT_EQ(std::stoll(bmap.out), map.Physical(20));

  file->seek_set(5 * 4096);
  unsigned char record[kGsecSize];
  uint32_t tag = kTagSector;
  std::memcpy(record, &tag, 4);
  file->control(record);
  EXPECT_EQ(file->error().GetCode(), Code(Common::kFileNotSupported));
}

TEST(PosixFileSector, ComputesPastFourGigaSectors) {
  // A file system of a little more than 2 TiB (sparse image): fill it, then
  // free the filler's highest extent so the next file lands in it, beyond
  // sector 2^32.
  std::unique_ptr<MountedFs> fs = MountedFs::Ext4(2060u * 1024, {"-b", "4096", "-m", "0", "-O", "^has_journal", "-E", "lazy_itable_init=1"});
  ASSERT_TRUE(fs->ok());
  std::string filler = fs->Join("filler");
  int fd = open(filler.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  struct statvfs info;
  ASSERT_EQ(fstatvfs(fd, &info), 0);
  // Keeps 8 MiB back, since claiming every available block could leave none for the metadata that
  // describes the extents.
  off_t room = static_cast<off_t>(info.f_bavail) * static_cast<off_t>(info.f_bsize) - (8 << 20);
  // fallocate claims blocks without writing their data, so the sparse image does not grow to the
  // file's size.
  ASSERT_EQ(fallocate(fd, 0, 0, room), 0);
  FilefragMap filled = Filefrag(filler);
  ASSERT_FALSE(filled.extents.empty());
  FilefragMap::Extent highest = filled.extents[0];
  for (const auto& e : filled.extents) {
    if (e.physical_start > highest.physical_start) highest = e;
  }
  // A 4096-byte block holds 8 sectors, so block 2^29 begins at sector 2^32.
  ASSERT_GT(highest.physical_start, 1ull << 29);
  // The end block is inclusive, hence the + 1: blocks 100 to 199 are 100 blocks. The kernel
  // accepts FALLOC_FL_PUNCH_HOLE just together with FALLOC_FL_KEEP_SIZE.
  ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(highest.logical_start) * 4096,
                      static_cast<off_t>(highest.logical_end - highest.logical_start + 1) * 4096),
            0);
  close(fd);

  std::string path = fs->Join("high");
  std::unique_ptr<posix_file> file = Open(path);
  std::vector<unsigned char> bytes = Pattern(4096, 3);
  uint32_t done = 0;
  file->write(bytes.data(), 4096, &done);
  file->flush();
  FilefragMap map = Filefrag(path);
  int64_t physical = map.Physical(0);
  // The allocator chooses where the file lands, so the test stops here if the block is not high
  // enough to need more than 32 bits.
  ASSERT_GT(physical, 1ll << 29);
  file->seek_set(1536);
  unsigned char record[kGsecSize];
  uint32_t tag = kTagSector;
  std::memcpy(record, &tag, 4);
  file->control(record);
  ASSERT_TRUE(file->good());
  uint64_t sector = 0;
  std::memcpy(&sector, record + kGsecSector, 8);
  EXPECT_EQ(sector, static_cast<uint64_t>(physical) * 8 + 3);
  EXPECT_GT(sector, 0xFFFFFFFFull);
}

TEST(PosixFile, FullDiskShowsAsAShortWrite) {
  std::unique_ptr<MountedFs> fs = MountedFs::Ext4(2, {"-b", "1024", "-O", "^has_journal", "-m", "0"});
  ASSERT_TRUE(fs->ok());
  std::unique_ptr<posix_file> file = Open(fs->Join("big"));
  std::vector<unsigned char> bytes = Pattern(1 << 20, 9);
  uint64_t total = 0;
  uint32_t done = 0;
  // Four writes of 1 MiB cannot fit on a 2 MiB file system, so one comes back short. Stopping
  // there keeps the short count in done, which is the sole sign of the full disk, as the file
  // holds no error.
  for (int i = 0; i < 4; ++i) {
    file->write(bytes.data(), static_cast<uint32_t>(bytes.size()), &done);
    total += done;
    if (done < bytes.size()) break;
  }
  EXPECT_LT(done, bytes.size());
  EXPECT_LT(total, 4u << 20);
  EXPECT_TRUE(file->good());
}

}  // namespace
