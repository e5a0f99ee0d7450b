// The resources of a device record (holders, I/O buffer, identity, inquiry) and their container.
#include <fcntl.h>
#include <sys/sysmacros.h>

#include <utility>
#include <vector>

#include <orvik/device_resources.h>
#include <orvik/maps.h>
#include <orvik/unix_vol_id.h>

#include "devices/volid/device_holder.h"
#include "devices/volid/resources_pin.h"
#include "devices/volid/identity.h"
#include "foundation/common/safe_ioctl.h"
#include "foundation/common/scsi_probe.h"
#include "foundation/common/tool_search.h"

// The order of the steps matters: the real device must exist before the identity is gathered,
// because GetRealDevice picks it when the main holder is bound to a raw node.
UnixVolIDResources::UnixVolIDResources(const UnixVolID& vol, int flags)
    : device_(std::make_unique<DeviceObjectHolder>(vol.dev_name, flags)),
      buffer_(std::make_unique<DeviceIoBuffer>()) {
  identity_.owner = this;
  if (device_->raw_number() != -1) {
    // Reads go through the raw node; the real device takes synchronous writes
    // and the geometry and identity requests.
    real_device_ = std::make_unique<DeviceObjectHolder>(vol.dev_name, O_SYNC);
  }
  GatherIdentity(vol);
  auto inquiry = std::make_unique<ScsiInquiryBuffer>();
  *inquiry = ScsiInquiryBuffer{};
  // The inquiry is kept only on success, so a null GetInquiry means that the device gave no
  // answer.
  if (ScsiInquiry(vol.dev_name.c_str(), *inquiry)) inquiry_ = std::move(inquiry);
}

// The explicit resets fix the order of release: gathered data and buffer first, then the real
// device, and the main holder last.
UnixVolIDResources::~UnixVolIDResources() {
  inquiry_.reset();
  identity_.data.reset();
  buffer_.reset();
  real_device_.reset();
  device_.reset();
}

void UnixVolIDResources::GatherIdentity(const UnixVolID& vol) {
  std::unique_ptr<DeviceObject> device = GetRealDevice();
  // The qualified name is needed, since the member of the same name would hide the free function.
  // The result may be null, and GetIdentity then returns null.
  identity_.data = orvik::GatherIdentity(device.get(), vol.GetInterfaceType(), vol.GetIsCdrom());
}

std::unique_ptr<DeviceObject> UnixVolIDResources::GetDevice() { return device_->GetObject(); }

// Without a raw node there is just one holder, and both getters hand out objects from it.
std::unique_ptr<DeviceObject> UnixVolIDResources::GetRealDevice() {
  return real_device_ ? real_device_->GetObject() : GetDevice();
}

bool UnixVolIDResources::Close() {
  if (real_device_) real_device_->Close();
  // Both holders are closed, but the result reports on the main one.
  return device_->Close();
}

int UnixVolIDResources::GetFlags() const { return device_->flags(); }

bool UnixVolIDResources::IsRaw() const { return device_->raw_number() != -1; }

const unsigned char* UnixVolIDResources::GetIdentity() const { return identity_.data.get(); }

const ScsiInquiryBuffer* UnixVolIDResources::GetInquiry() const { return inquiry_.get(); }

DeviceIoBuffer& UnixVolIDResources::GetAlignedBuffer() { return *buffer_; }

UnixVolIDResourcesContainer::UnixVolIDResourcesContainer() = default;

UnixVolIDResourcesContainer::~UnixVolIDResourcesContainer() = default;

// The pointer carries no ownership and is good only while the entry, or a share taken elsewhere,
// keeps the resources alive.
UnixVolIDResources* UnixVolIDResourcesContainer::GetUnixVolIDResources(int maj, int min) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(makedev(maj, min));
  return it == entries_.end() ? nullptr : it->second.get();
}

// Replaces an existing entry, unlike ShareUnixVolIDResources, which keeps it. Holders of a share
// in the old resources can go on using them; plain pointers to them may dangle once this returns.
UnixVolIDResources* UnixVolIDResourcesContainer::CreateUnixVolIDResources(const UnixVolID& vol, int flags) {
  // Built and destroyed outside the lock: both open or close the device.
  std::shared_ptr<UnixVolIDResources> fresh = std::make_shared<UnixVolIDResources>(vol, flags);
  UnixVolIDResources* result = fresh.get();
  {
    std::lock_guard<std::mutex> guard(lock_);
    fresh.swap(entries_[makedev(vol.GetMajor(), vol.GetMinor())]);
  }
  return result;  // fresh now holds the replaced resources, released here
}

// Looks up, builds without the lock, then looks again, so opening a slow device does not block
// other threads. The flags matter only when a new entry is made; an existing one is returned as it
// was opened.
std::shared_ptr<UnixVolIDResources> UnixVolIDResourcesContainer::ShareUnixVolIDResources(const UnixVolID& vol,
                                                                                        int flags) {
  const dev_t key = makedev(vol.GetMajor(), vol.GetMinor());
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(key);
    if (it != entries_.end()) return it->second;
  }
  std::shared_ptr<UnixVolIDResources> fresh = std::make_shared<UnixVolIDResources>(vol, flags);
  std::lock_guard<std::mutex> guard(lock_);
  std::shared_ptr<UnixVolIDResources>& slot = entries_[key];
  // If another thread won, its entry is used and this one is dropped. As fresh was declared before
  // the guard, it is destroyed after the lock is released, so closing the device does not happen
  // under it.
  if (!slot) slot = std::move(fresh);  // another thread may have been first
  return slot;
}

UnixVolIDResources* UnixVolIDResourcesContainer::FindOrCreateUnixVolIDResources(const UnixVolID& vol, int flags) {
  // The temporary share ends here, so from then on the container's entry is what keeps the pointer
  // valid.
  return ShareUnixVolIDResources(vol, flags).get();
}

bool UnixVolIDResourcesContainer::EraseUnixVolIDResources(int maj, int min) {
  std::shared_ptr<UnixVolIDResources> gone;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(makedev(maj, min));
    if (it == entries_.end()) return false;
    // Moving the share out lets the resources be destroyed after the inner block has released the
    // lock, or later if a pin still holds them.
    gone = std::move(it->second);
    entries_.erase(it);
  }
  return true;
}

namespace orvik {

namespace {

// The resources pinned by the transfers running on this thread, innermost last.
thread_local std::vector<std::pair<dev_t, std::shared_ptr<UnixVolIDResources>>> t_pinned;

}  // namespace

// On Linux a non-blocking open lets a removable drive be opened even with no medium in it.
int ResourceFlagsOf(const UnixVolID& vol) { return (vol.is_cdrom || vol.is_floppy) ? O_NONBLOCK : -1; }

ResourcesPin::ResourcesPin(const UnixVolID& vol) {
  std::shared_ptr<UnixVolIDResources> share = resources.ShareUnixVolIDResources(vol, ResourceFlagsOf(vol));
  // The key is taken from the record's numbers now; the destructor does not look at them again.
  t_pinned.emplace_back(makedev(vol.GetMajor(), vol.GetMinor()), std::move(share));
}

// Removes the innermost pin without checking whose it is, so pins must end in the reverse order of
// their creation and on the thread that made them, as scoped locals do.
ResourcesPin::~ResourcesPin() { t_pinned.pop_back(); }

UnixVolIDResources* PinnedResources(unsigned maj, unsigned min) {
  const dev_t key = makedev(maj, min);
  // Searches backwards so that the innermost of several pins for one device wins. The list belongs
  // to the thread, so no lock is needed.
  for (auto it = t_pinned.rbegin(); it != t_pinned.rend(); ++it)
    if (it->first == key) return it->second.get();
  return nullptr;
}

}  // namespace orvik
