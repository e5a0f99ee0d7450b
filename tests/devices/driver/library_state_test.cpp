// The boot-media kind, computed over a scratch root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "devices/driver/library_state.h"
#include "support/scratch.h"

namespace {

// A root folder with /proc/cmdline and, optionally, the media's busybox link.
class MediaRoot {
 public:
  explicit MediaRoot(const std::string& cmdline, bool media, const std::string& link_target = "busybox") {
    for (const char* d : {"/proc", "/bin", "/etc"}) mkdir((dir_.path() + d).c_str(), 0755);
    if (!cmdline.empty()) std::ofstream(dir_.path() + "/proc/cmdline") << cmdline << "\n";
    if (media) {
      std::ofstream(dir_.path() + "/bin/busybox") << "x";
      std::ofstream(dir_.path() + "/bin/other") << "y";
      symlink(link_target.c_str(), (dir_.path() + "/bin/vantrel").c_str());
    }
  }
  void Marker(const std::string& name) { std::ofstream(dir_.path() + "/etc/" + name) << ""; }
  int Kind() const { return orvik::ComputeBootMediaKind(dir_.path().c_str()); }

 private:
  orvik_test::ScratchDir dir_;
};

TEST(BootMedia, KindFromMarkersAndCommandLine) {
  {
    MediaRoot root("quiet", false);
    EXPECT_EQ(root.Kind(), orvik::OrdinarySystem);
  }
  {
    MediaRoot root("quiet", true, "other");  // a link to another file than busybox
    EXPECT_EQ(root.Kind(), orvik::OrdinarySystem);
  }
  {
    MediaRoot root("quiet", true);
    EXPECT_EQ(root.Kind(), orvik::WindowsTypeMedia);
  }
  {
    MediaRoot root("quiet media_for_linux", true);
    EXPECT_EQ(root.Kind(), orvik::LinuxTypeMedia);
    root.Marker("media_for_windows");
    EXPECT_EQ(root.Kind(), orvik::WindowsTypeMedia);
  }
  {
    MediaRoot root("quiet", true);
    root.Marker("media_for_linux");
    EXPECT_EQ(root.Kind(), orvik::LinuxTypeMedia);
  }
  {
    MediaRoot root("", true);  // no /proc/cmdline at all
    EXPECT_EQ(root.Kind(), orvik::WindowsTypeMedia);
  }
  {
    // An unreadable command line never makes an ordinary system the media.
    MediaRoot root("", false);
    EXPECT_EQ(root.Kind(), orvik::OrdinarySystem);
  }
  const int first = orvik::GetBootMediaKind();
  EXPECT_EQ(orvik::GetBootMediaKind(), first);
}

}  // namespace
