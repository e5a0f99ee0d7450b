// Test helpers: scratch folders, image files, loop devices, mounts and tool runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvik_test {

// The result of a tool run: exit status (-1 when it could not start or was
// killed) and everything it wrote to standard output and standard error.
struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv[0] (searched in PATH) with the given arguments, no shell involved.
ToolResult RunTool(const std::vector<std::string>& argv, const std::string& input = "");

// Runs the tool and fails the current test (ADD_FAILURE) when it exits non-zero.
// Returns its standard output.
std::string RunToolOk(const std::vector<std::string>& argv, const std::string& input = "");

// True when the tool is on PATH.
bool HaveTool(const std::string& name);

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Creates (or truncates) a sparse file of the given size. With a seed, fills it
// with pseudo-random bytes from that seed instead.
void MakeImage(const std::string& path, uint64_t bytes);
void MakeRandomImage(const std::string& path, uint64_t bytes, uint32_t seed);
// An image of `pages` 4096-byte pages holding an old-style swap area (the
// "SWAP-SPACE" page map, pages 1 to pages-1 usable), which mkswap no longer
// makes.
void MakeOldStyleSwapImage(const std::string& path, uint32_t pages);

// Reads or writes bytes of a file or device at an offset; failures fail the test.
std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, size_t length);
void WriteBytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& data);

// A loop device attached by this test over an image file, detached on destruction.
class LoopDevice {
 public:
  struct Options {
    bool partitions = false;     // losetup -P
    unsigned sector_size = 0;    // losetup --sector-size (0: default)
    bool read_only = false;      // losetup -r
  };
  LoopDevice(const std::string& image, const Options& options);
  explicit LoopDevice(const std::string& image) : LoopDevice(image, Options()) {}
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }  // "/dev/loopN"
  std::string name() const;                          // "loopN"
  std::string Partition(unsigned n) const;           // "/dev/loopNpM"
  void Detach();

 private:
  std::string path_;
};

// A mount made by this test, unmounted on destruction.
class Mount {
 public:
  Mount(const std::string& source, const std::string& target, const std::string& type = "",
        const std::string& options = "");
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  bool ok() const { return mounted_; }
  void Unmount();

 private:
  std::string target_;
  bool mounted_ = false;
};

// The md5 of a file as lowercase hex (OpenSSL), "" when it cannot be read.
std::string Md5OfFile(const std::string& path);

}  // namespace orvik_test
