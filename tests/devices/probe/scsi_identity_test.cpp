// Tests of the kept SCSI identifiers: a disk arriving, leaving and replaced at the same name is asked afresh.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <orvik/maps.h>

#include <functional>
#include <string>

#include "devices/probe/component_filters.h"
#include "devices/probe/fake_system.h"
#include "devices/probe/scsi_identity.h"

namespace {

using probe_test::FakeSystem;

// A current tool: the old form is refused, the node form answers with the
// content of work/answer (nothing, and a failure, when it is empty).
constexpr const char* kCurrentTool =
    "[ \"$1\" = -gus ] && { echo \"Unknown SG version '$2'\" >&2; exit 1; }\n"
    "[ \"$1 $2\" = '--whitelisted --replace-whitespace' ] || exit 1\n"
    "a=$(cat \"$(dirname \"$0\")/../work/answer\" 2>/dev/null); [ -n \"$a\" ] || exit 1; echo \"$a\"";

class ScsiIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    orvik::ForgetScsiIdentifiersForTesting();
    fake.Tool("scsi_id", kCurrentTool);
  }
  void TearDown() override { orvik::ForgetScsiIdentifiersForTesting(); }

 public:

  // The disk sdb as the kernel shows it: its node, number, sequence number,
  // the device it sits on and that device's identifier.
  void Arrive(unsigned minor, const std::string& sequence, const std::string& below, const std::string& wwid) {
    fake.Node("/dev/sdb", 8, minor);
    fake.File("/sys/block/sdb/dev", "8:" + std::to_string(minor) + "\n");
    if (!sequence.empty()) fake.File("/sys/block/sdb/diskseq", sequence + "\n");
    fake.File("/sys/devices/" + below + "/wwid", wwid + "\n");
    unlink((fake.root() + "/sys/block/sdb/device").c_str());
    ASSERT_EQ(symlink(("../../devices/" + below).c_str(), (fake.root() + "/sys/block/sdb/device").c_str()), 0);
  }
  void Leave() { orvik_test::RunToolOk({"rm", "-rf", fake.root() + "/dev/sdb", fake.root() + "/sys/block/sdb"}); }
  void Answer(const std::string& text) { fake.File("/work/answer", text.empty() ? "" : text + "\n"); }
  // The tool runs since the last call.
  unsigned Runs() {
    const std::string args = fake.Arguments("scsi_id");
    unsigned runs = 0;
    for (size_t at = args.find("--\n"); at != std::string::npos; at = args.find("--\n", at + 3)) ++runs;
    const unsigned fresh = runs - seen_;
    seen_ = runs;
    return fresh;
  }

  FakeSystem fake;
  unsigned seen_ = 0;
};

TEST_F(ScsiIdentity, KeptWhileTheDiskStaysAndAskedAfreshWhenItChanges) {
  Arrive(16, "7", "host2/target2:0:0/2:0:0:1", "naa.6001405aaaa");
  Answer("36001405aaaa");
  EXPECT_EQ(orvik::ScsiIdOf("/dev/sdb"), "36001405aaaa");
  EXPECT_EQ(Runs(), 1u);
  // The same disk is answered without a run, though the tool would now say
  // something else.
  Answer("36001405ffff");
  EXPECT_EQ(orvik::ScsiIdOf("/dev/sdb"), "36001405aaaa");
  EXPECT_EQ(Runs(), 0u);

  // Each change of what tells this disk from another gives a fresh answer.
  struct Change {
    const char* what;
    std::function<void(ScsiIdentity&)> apply;
  };
  const Change changes[] = {
      {"a new disk at the same name and number",
       [](ScsiIdentity& t) { t.Arrive(16, "8", "host2/target2:0:0/2:0:0:1", "naa.6001405aaaa"); }},
      {"another number", [](ScsiIdentity& t) { t.Arrive(32, "8", "host2/target2:0:0/2:0:0:1", "naa.6001405aaaa"); }},
      {"another device below",
       [](ScsiIdentity& t) { t.Arrive(32, "8", "host3/target3:0:0/3:0:0:1", "naa.6001405aaaa"); }},
      {"another device identifier",
       [](ScsiIdentity& t) { t.Arrive(32, "8", "host3/target3:0:0/3:0:0:1", "naa.6001405bbbb"); }},
  };
  unsigned n = 0;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.apply(*this);
    const std::string answer = "3600140500" + std::to_string(++n);
    Answer(answer);
    EXPECT_EQ(orvik::ScsiIdOf("/dev/sdb"), answer);
    EXPECT_EQ(Runs(), 1u);
    EXPECT_EQ(orvik::ScsiIdOf("/dev/sdb"), answer);
    EXPECT_EQ(Runs(), 0u);
  }
}

TEST_F(ScsiIdentity, ADiskLeavingAndArrivingAgainIsAskedAgain) {
  Arrive(16, "7", "host2/target2:0:0/2:0:0:1", "naa.6001405aaaa");
  Answer("36001405aaaa");
  EXPECT_EQ(orvik::ScsiIdOf("/dev/sdb"), "36001405aaaa");
  Runs();
  // Gone: the tool is asked (it fails), the kept answer is not given.
  Leave();
  Answer("");
  EXPECT_EQ(orvik::ScsiIdOf("/dev/sdb"), "");
  EXPECT_EQ(Runs(), 1u);
  // Another disk at the same name and number (the kernel's next sequence
  // number) is asked; one without an identifier is asked at every load.
  Arrive(16, "8", "host2/target2:0:0/2:0:0:1", "naa.6001405aaaa");
  EXPECT_EQ(orvik::ScsiIdOf("/dev/sdb"), "");
  EXPECT_EQ(orvik::ScsiIdOf("/dev/sdb"), "");
  EXPECT_EQ(Runs(), 2u);
  Answer("36001405cccc");
  EXPECT_EQ(orvik::ScsiIdOf("/dev/sdb"), "36001405cccc");
  EXPECT_EQ(Runs(), 1u);
}

TEST_F(ScsiIdentity, NothingIsKeptWithoutTheKernelsSequenceNumber) {
  Arrive(16, "", "host2/target2:0:0/2:0:0:1", "naa.6001405aaaa");
  Answer("36001405aaaa");
  EXPECT_EQ(orvik::ScsiIdOf("/dev/sdb"), "36001405aaaa");
  Runs();
  Answer("36001405dddd");
  EXPECT_EQ(orvik::ScsiIdOf("/dev/sdb"), "36001405dddd");
  EXPECT_EQ(Runs(), 1u);
}

TEST_F(ScsiIdentity, EachToolIsAskedInTheFormItAnsweredIn) {
  Arrive(16, "", "host2/target2:0:0/2:0:0:1", "naa.6001405aaaa");
  // An old tool: the current form first, then the old one; after that the
  // old one only.
  fake.Tool("scsi_id", "[ \"$1 $2\" = '-gus /block/sdb' ] && echo 3600a0b8000");
  EXPECT_EQ(orvik::ScsiIdOf("/dev/sdb"), "3600a0b8000");
  EXPECT_EQ(Runs(), 2u);
  EXPECT_EQ(orvik::ScsiIdOf("/dev/sdb"), "3600a0b8000");
  EXPECT_EQ(Runs(), 1u);
  // Replaced by a current tool at the same path: learnt afresh, then the
  // current form only, also for a disk without an identifier.
  fake.Tool("scsi_id", kCurrentTool);
  Answer("36001405aaaa");
  EXPECT_EQ(orvik::ScsiIdOf("/dev/sdb"), "36001405aaaa");
  EXPECT_EQ(Runs(), 1u);
  Answer("");
  EXPECT_EQ(orvik::ScsiIdOf("/dev/sdb"), "");
  EXPECT_EQ(Runs(), 1u);
  // Replaced by an old tool again (a new file).
  ASSERT_EQ(unlink((fake.root() + "/tools/scsi_id").c_str()), 0);
  fake.Tool("scsi_id", "[ \"$1 $2\" = '-gus /block/sdb' ] && echo 3600a0b8009");
  EXPECT_EQ(orvik::ScsiIdOf("/dev/sdb"), "3600a0b8009");
  EXPECT_EQ(Runs(), 2u);
}

// Two paths to one unit hide the second; the disk replaced at the second
// path's name by a disk of another unit is not hidden by the old answer.
TEST_F(ScsiIdentity, AReplacedDiskIsNotTakenForAPathOfTheOldUnit) {
  fake.Tool("scsi_id", "case \"$3\" in --device=/dev/sda) echo 3600a0b80001 ;; --device=/dev/sdb) cat \"$(dirname \"$0\")/../work/answer\" ;; *) exit 1 ;; esac");
  fake.Node("/dev/sda", 8, 0);
  fake.File("/sys/block/sda/diskseq", "3\n");
  Arrive(16, "7", "host2/target2:0:0/2:0:0:1", "naa.6001405aaaa");
  Answer("3600a0b80001");
  const auto disk = [](const std::string& path, unsigned min) {
    UnixVolID vol(8, min);
    vol.dev_name = path;
    vol.sector_count = 8;
    return vol;
  };
  orvik::VolIDMap map = {{1, disk("/dev/sda", 0)}, {2, disk("/dev/sdb", 16)}};
  orvik::HideMultipathDuplicates(map);
  EXPECT_FALSE(map[1].component);
  EXPECT_TRUE(map[2].component);
  Leave();
  Arrive(16, "9", "host4/target4:0:0/4:0:0:1", "naa.6001405eeee");
  Answer("36001405eeee");
  map = {{1, disk("/dev/sda", 0)}, {2, disk("/dev/sdb", 16)}};
  orvik::HideMultipathDuplicates(map);
  EXPECT_FALSE(map[1].component);
  EXPECT_FALSE(map[2].component);
}

}  // namespace
