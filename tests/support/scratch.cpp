// Test helpers: scratch folders, image files, loop devices, mounts and tool runs.
#include "support/scratch.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

extern char** environ;

namespace orvik_test {

ToolResult RunTool(const std::vector<std::string>& argv, const std::string& input) {
  ToolResult result;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return result;
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(err, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    result.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    return result;
  }
  size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  int open_reads = 2;
  char buf[65536];
  while (open_reads > 0 || fds[2].fd >= 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? result.out : result.err).append(buf, n);
        } else if (n == 0 || errno != EINTR) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_reads;
        }
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(fds[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += n;
      if (n < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
      if (written == input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string RunToolOk(const std::vector<std::string>& argv, const std::string& input) {
  ToolResult r = RunTool(argv, input);
  if (r.status != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    ADD_FAILURE() << "command failed (" << r.status << "): " << line << "\n" << r.err << r.out;
  }
  return r.out;
}

bool HaveTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvik-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  if (path_.empty()) ADD_FAILURE() << "cannot make a scratch folder";
}

ScratchDir::~ScratchDir() {
  if (!path_.empty()) RunTool({"rm", "-rf", "--one-file-system", path_});
}

void MakeImage(const std::string& path, uint64_t bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
  close(fd);
}

void MakeRandomImage(const std::string& path, uint64_t bytes, uint32_t seed) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> block(1 << 17);
  uint64_t done = 0;
  while (done < bytes) {
    for (auto& w : block) w = rng();
    size_t n = static_cast<size_t>(std::min<uint64_t>(bytes - done, block.size() * 8));
    ASSERT_EQ(pwrite(fd, block.data(), n, static_cast<off_t>(done)), static_cast<ssize_t>(n));
    done += n;
  }
  close(fd);
}

void MakeOldStyleSwapImage(const std::string& path, uint32_t pages) {
  MakeImage(path, uint64_t{pages} * 4096);
  std::vector<uint8_t> page(4096, 0);
  for (uint32_t i = 1; i < pages && i < 4086 * 8; ++i) page[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  std::memcpy(page.data() + 4086, "SWAP-SPACE", 10);
  WriteBytes(path, 0, page);
}

std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, size_t length) {
  std::vector<uint8_t> data(length);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  ssize_t n = pread(fd, data.data(), length, static_cast<off_t>(offset));
  close(fd);
  if (n != static_cast<ssize_t>(length)) ADD_FAILURE() << "short read of " << path;
  return data;
}

void WriteBytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(data.size()));
  fsync(fd);
  close(fd);
}

LoopDevice::LoopDevice(const std::string& image, const Options& options) {
  std::vector<std::string> argv = {"losetup", "-f", "--show"};
  if (options.partitions) argv.push_back("-P");
  if (options.read_only) argv.push_back("-r");
  if (options.sector_size) {
    argv.push_back("--sector-size");
    argv.push_back(std::to_string(options.sector_size));
  }
  argv.push_back(image);
  ToolResult r = RunTool(argv);
  if (r.status == 0) {
    path_ = r.out.substr(0, r.out.find('\n'));
    if (options.partitions) RunTool({"udevadm", "settle"});
  } else {
    ADD_FAILURE() << "losetup failed: " << r.err;
  }
}

LoopDevice::~LoopDevice() { Detach(); }

void LoopDevice::Detach() {
  if (path_.empty()) return;
  for (int i = 0; i < 50; ++i) {
    if (RunTool({"losetup", "-d", path_}).status == 0) break;
    usleep(100000);
  }
  // While another process (a parallel losetup, say) holds the device open,
  // the kernel only marks it for clearing; wait until it lets go.
  const std::string backing = "/sys/block/" + name() + "/loop/backing_file";
  for (int i = 0; i < 100 && access(backing.c_str(), F_OK) == 0; ++i) usleep(50000);
  path_.clear();
}

std::string LoopDevice::name() const { return path_.substr(path_.rfind('/') + 1); }

std::string LoopDevice::Partition(unsigned n) const { return path_ + "p" + std::to_string(n); }

Mount::Mount(const std::string& source, const std::string& target, const std::string& type,
             const std::string& options) : target_(target) {
  std::vector<std::string> argv = {"mount"};
  if (!type.empty()) {
    argv.push_back("-t");
    argv.push_back(type);
  }
  if (!options.empty()) {
    argv.push_back("-o");
    argv.push_back(options);
  }
  argv.push_back(source);
  argv.push_back(target);
  ToolResult r = RunTool(argv);
  mounted_ = r.status == 0;
  if (!mounted_) ADD_FAILURE() << "mount failed: " << r.err;
}

Mount::~Mount() { Unmount(); }

void Mount::Unmount() {
  if (!mounted_) return;
  for (int i = 0; i < 50; ++i) {
    if (umount2(target_.c_str(), 0) == 0) break;
    usleep(100000);
  }
  mounted_ = false;
}

std::string Md5OfFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0) EVP_DigestUpdate(ctx, buf.data(), n);
  close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

}  // namespace orvik_test
