// A scripted snapshot driver behind the driver link, recording every message and request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "devices/driver/driver_link.h"
#include "devices/driver/quensa_record.h"

namespace orvik_test {

struct ControlCall {
  int fd;
  unsigned long request;
  uint32_t major;  // from the record, when it carries device numbers
  uint32_t minor;
};

// Connections are numbers from 1000 up (never real descriptors). Records to
// read are queued by tests; a read takes one queued item (which may be
// shorter than a record). Safe for concurrent use.
class FakeDriver : public orvik::DriverLink {
 public:
  int Open() override {
    std::lock_guard<std::mutex> g(m_);
    if (refuse_open_) return -1;
    const int fd = next_fd_++;
    opened_.push_back(fd);
    return fd;
  }
  void Close(int fd) override {
    std::lock_guard<std::mutex> g(m_);
    closed_.push_back(fd);
  }
  ssize_t Read(int, void* buffer, size_t bytes) override {
    std::lock_guard<std::mutex> g(m_);
    if (items_.empty()) {
      wake_ = false;
      return 0;
    }
    std::vector<uint8_t> item = items_.front();
    items_.pop_front();
    const size_t n = std::min(bytes, item.size());
    memcpy(buffer, item.data(), n);
    return static_cast<ssize_t>(n);
  }
  ssize_t Write(int, const void* buffer, size_t bytes) override {
    std::lock_guard<std::mutex> g(m_);
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    writes_.emplace_back(p, p + bytes);
    if (bytes == orvik::kQuensaRecordBytes && p[0] == kQuensaWakeAll && p[1] == 0) {
      wake_ = true;
      cv_.notify_all();
    }
    return short_writes_ ? static_cast<ssize_t>(bytes / 2) : static_cast<ssize_t>(bytes);
  }
  int Control(int fd, unsigned long request, void* record) override {
    std::lock_guard<std::mutex> g(m_);
    ControlCall call{fd, request, 0, 0};
    if (record != nullptr && request != orvik::kQuensaQueuedCount && request != orvik::kQuensaDeviceInfo &&
        request != orvik::kQuensaAnnounceDescriptor) {
      memcpy(&call.major, record, 4);
      memcpy(&call.minor, static_cast<uint8_t*>(record) + 4, 4);
    }
    if (request == orvik::kQuensaDeviceInfo) {
      auto* r = static_cast<orvik::QuensaDeviceInfoRequest*>(record);
      call.major = r->major;
      call.minor = r->minor;
      if (reply_.size() == orvik::kQuensaDeviceInfoReplyBytes && r->reply_size >= reply_.size())
        memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(r->reply_address)), reply_.data(), reply_.size());
    }
    calls_.push_back(call);
    auto failing = fail_.find(request);
    if (failing != fail_.end()) return -1;
    if (request == orvik::kQuensaQueuedCount) {
      auto* r = static_cast<orvik::QuensaQueueCountRequest*>(record);
      *reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(r->count_address)) = queued_count_;
    }
    return 0;
  }
  // The fake stands alone: the dispatcher then takes no kernel events from
  // the hotplug library, so tests see only what they script.
  bool RelaysKernelEvents() const override { return true; }
  int WaitReadable(int, unsigned milliseconds) override {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait_for(g, std::chrono::milliseconds(milliseconds), [this] { return !items_.empty() || wake_; });
    return !items_.empty() || wake_ ? 1 : 0;
  }

  // Scripting.
  void QueueRecord(const quensa_message& r) {
    uint8_t wire[orvik::kQuensaRecordBytes];
    orvik::EncodeQuensaRecord(r, wire);
    QueueBytes(std::vector<uint8_t>(wire, wire + sizeof wire));
  }
  void QueueBytes(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> g(m_);
    items_.push_back(std::move(bytes));
    cv_.notify_all();
  }
  void Fail(unsigned long request) {
    std::lock_guard<std::mutex> g(m_);
    fail_[request] = true;
  }
  void SetQueuedCount(uint32_t n) {
    std::lock_guard<std::mutex> g(m_);
    queued_count_ = n;
  }
  void SetReply(std::vector<uint8_t> reply) {
    std::lock_guard<std::mutex> g(m_);
    reply_ = std::move(reply);
  }
  void SetShortWrites(bool on) {
    std::lock_guard<std::mutex> g(m_);
    short_writes_ = on;
  }
  void SetRefuseOpen(bool on) {
    std::lock_guard<std::mutex> g(m_);
    refuse_open_ = on;
  }

  // Records.
  std::vector<ControlCall> Calls() {
    std::lock_guard<std::mutex> g(m_);
    return calls_;
  }
  std::vector<ControlCall> Calls(unsigned long request) {
    std::vector<ControlCall> out;
    for (const ControlCall& c : Calls())
      if (c.request == request) out.push_back(c);
    return out;
  }
  std::vector<std::vector<uint8_t>> Writes() {
    std::lock_guard<std::mutex> g(m_);
    return writes_;
  }
  std::vector<int> Opened() {
    std::lock_guard<std::mutex> g(m_);
    return opened_;
  }
  std::vector<int> Closed() {
    std::lock_guard<std::mutex> g(m_);
    return closed_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> items_;
  std::vector<std::vector<uint8_t>> writes_;
  std::vector<ControlCall> calls_;
  std::vector<int> opened_, closed_;
  std::map<unsigned long, bool> fail_;
  std::vector<uint8_t> reply_;
  uint32_t queued_count_ = 0;
  bool wake_ = false;
  bool short_writes_ = false;
  bool refuse_open_ = false;
  int next_fd_ = 1000;
};

// Installs a fake driver as the library's session for one test.
class FakeSession {
 public:
  FakeSession() {
    orvik::SetDriverLinkForTesting(&driver);
    orvik::GlobQNSSessID = driver.Open();
  }
  ~FakeSession() {
    orvik::GlobQNSSessID = -1;
    orvik::SetDriverLinkForTesting(nullptr);
  }
  FakeDriver driver;
};

inline quensa_message Record(uint32_t type, uint32_t major = 0, uint32_t minor = 0) {
  quensa_message r;
  r.type = type;
  r.arg1 = major;
  r.arg2 = minor;
  return r;
}

}  // namespace orvik_test
