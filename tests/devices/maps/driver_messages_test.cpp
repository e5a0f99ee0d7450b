// Driver records on the wire, the sender's queue wait and the device requests.
#include <gtest/gtest.h>

#include <chrono>

#include <orvik/maps.h>

#include "devices/maps/fake_driver.h"
#include "devices/maps/wire_bytes.h"

namespace {

using orvik_test::FakeSession;

TEST(QuensaRecord, FieldsSitAtTheirLittleEndianOffsets) {
  quensa_message r;
  r.type = 0x11223344;
  r.arg1 = 0x55667788;
  r.arg2 = 0x99aabbcc;
  r.arg3 = 0x0102030405060708ull;
  r.arg4 = 0xf1f2f3f4f5f6f7f8ull;
  uint8_t wire[orvik::kQuensaRecordBytes];
  orvik::EncodeQuensaRecord(r, wire);
  const uint8_t expected[32] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0xcc, 0xbb, 0xaa,
                                0x99, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xf8, 0xf7,
                                0xf6, 0xf5, 0xf4, 0xf3, 0xf2, 0xf1, 0,    0,    0,    0};
  EXPECT_EQ(0, memcmp(wire, expected, sizeof wire));
  const quensa_message back = orvik::DecodeQuensaRecord(wire);
  EXPECT_EQ(back.type, r.type);
  EXPECT_EQ(back.arg1, r.arg1);
  EXPECT_EQ(back.arg2, r.arg2);
  EXPECT_EQ(back.arg3, r.arg3);
  EXPECT_EQ(back.arg4, r.arg4);
}

TEST(QuensaRecord, ControlRequestNumbers) {
  struct Case {
    unsigned long request;
    unsigned long expected;
  } cases[] = {
      {orvik::kQuensaQueuedCount, 0x40082A0B},    {orvik::kQuensaFullLock, 0x40082A08},
      {orvik::kQuensaFullUnlock, 0x40082A09},     {orvik::kQuensaFastLock, 0x40082A14},
      {orvik::kQuensaFastUnlock, 0x40082A15},     {orvik::kQuensaBindConnection, 0x400C2A00},
      {orvik::kQuensaLockBound, 0x2A01},          {orvik::kQuensaUnlockBound, 0x2A0A},
      {orvik::kQuensaAnnounceDescriptor, 0x40042A0C},
      // The reply address is pointer-sized here, so the record is 24 bytes.
      {orvik::kQuensaDeviceInfo, 0x40182A07},
  };
  for (const Case& c : cases) EXPECT_EQ(c.request, c.expected) << std::hex << c.expected;
}

TEST(DriverMessages, WakeAllWritesOneZeroRecordOfType130) {
  FakeSession session;
  EXPECT_EQ(0, orvik::send_SBE_AWAKE_ALL());
  auto writes = session.driver.Writes();
  ASSERT_EQ(writes.size(), 1u);
  std::vector<uint8_t> expected(32, 0);
  expected[0] = 130;
  EXPECT_EQ(writes[0], expected);
}

// The wait sleeps only while something is queued: an empty queue (or a
// count the driver cannot give) costs no sleep.
TEST(DriverMessages, QueueWaitAsksTheCountUpToThreeTimes) {
  struct Case {
    uint32_t queued;
    bool count_fails;
    size_t count_requests;
    int min_ms;
    int max_ms;
  } cases[] = {{5, false, 3, 300, 60000}, {0, false, 1, 0, 100}, {5, true, 1, 0, 100}};
  for (const Case& c : cases) {
    FakeSession session;
    session.driver.SetQueuedCount(c.queued);
    if (c.count_fails) session.driver.Fail(orvik::kQuensaQueuedCount);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, orvik::SendQuensaMessage(7, 1, 2, 3, 4));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(session.driver.Calls(orvik::kQuensaQueuedCount).size(), c.count_requests) << c.queued;
    EXPECT_GE(ms, c.min_ms - 5);
    EXPECT_LT(ms, c.max_ms) << c.queued;
  }
}

TEST(DriverMessages, FailsWithoutConnectionOrOnShortWrite) {
  orvik::GlobQNSSessID = -1;
  EXPECT_EQ(1, orvik::SendQuensaMessage(7, 0, 0, 0, 0));
  FakeSession session;
  session.driver.SetShortWrites(true);
  EXPECT_EQ(1, orvik::SendQuensaMessage(7, 0, 0, 0, 0));
  // The wait for the driver's queue happens whatever the write gave.
  EXPECT_EQ(session.driver.Calls(orvik::kQuensaQueuedCount).size(), 1u);
}

TEST(DriverMessages, DeviceInformationFillsPlaceOnlyOnSuccess) {
  FakeSession session;
  std::vector<uint8_t> reply(orvik::kQuensaDeviceInfoReplyBytes, 0xee);
  orvik::PutLe64(reply.data() + 12, 32768);
  orvik::PutLe64(reply.data() + 20, 2048);
  orvik::PutLe64(reply.data() + 56, 9);
  session.driver.SetReply(reply);
  uint64_t start = 1, count = 2, counter = 0;
  orvik::QueryDeviceInformation(8, 17, start, count);
  EXPECT_EQ(start, 2048u);
  EXPECT_EQ(count, 32768u);
  EXPECT_TRUE(orvik::QueryWriteCounter(8, 17, counter));
  EXPECT_EQ(counter, 9u);
  auto calls = session.driver.Calls(orvik::kQuensaDeviceInfo);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].major, 8u);
  EXPECT_EQ(calls[0].minor, 17u);

  session.driver.Fail(orvik::kQuensaDeviceInfo);
  start = 1;
  count = 2;
  orvik::QueryDeviceInformation(8, 17, start, count);
  EXPECT_EQ(start, 1u);
  EXPECT_EQ(count, 2u);
  EXPECT_FALSE(orvik::QueryWriteCounter(8, 17, counter));
}

}  // namespace
