// NTFS file listing and filters: the depth-first walk of the $I30 indexes with the caller's decisions, the selection bitmap, and the excluded page files of the root.
#include "fs/ntfs/ntfs_file_listing.h"

#include "engine/dos_system_files.h"
#include "engine/engine_errors.h"
#include "engine/entry_names.h"
#include "engine/new_handler_guard.h"
#include "fs/ntfs/ntfs_file_list.h"
#include "fs/ntfs/ntfs_index_traversal.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace resizer {

using namespace ntfs;

namespace {

constexpr unsigned kSiteFile = 0x6010000B;
const uint8_t kI30[] = {'$', 0, 'I', 0, '3', 0, '0', 0};

// $FILE_NAME value fields.
constexpr uint32_t kKeyOffset = IndexEntryView::kHeader;
uint64_t KeyParent(const uint8_t* key) { return Le64(key + 0); }
uint32_t KeyFlags(const uint8_t* key) { return Le32(key + 56); }
uint32_t KeyReparseTag(const uint8_t* key) { return Le32(key + 60); }
uint8_t KeyNameLength(const uint8_t* key) { return key[64]; }
uint8_t KeyNamespace(const uint8_t* key) { return key[65]; }
const uint8_t* KeyName(const uint8_t* key) { return key + 66; }

constexpr uint32_t kFlagHidden = 0x2, kFlagReparse = 0x400, kFlagDirectory = 0x10000000;
constexpr uint8_t kWin32 = 1, kDos = 2;  // namespaces (0 is POSIX, 3 Win32 and DOS)

// InvalidFileReference unless the key names `directory` as its parent.
void CheckParent(const uint8_t* key, FileReference directory) {
  if (KeyParent(key) != directory.value) throw InvalidFileReference(1, kSiteFile);
}

// The key's name as terminated UTF-16 units (`out` holds 256).
void CopyName(const uint8_t* key, uint16_t* out) {
  const uint32_t n = KeyNameLength(key);
  for (uint32_t i = 0; i < n; ++i) out[i] = Le16(KeyName(key) + 2 * i);
  out[n] = 0;
}

bool IsDot(const uint8_t* key) { return KeyNameLength(key) == 1 && Le16(KeyName(key)) == '.'; }

}  // namespace

int64_t ntfs::NtfsTimeToUnixMilliseconds(uint64_t ntfs_time) {
  // 11,644,473,600,000 ms lie between 1601-01-01 and 1970-01-01.
  constexpr int64_t kEpochDeltaMs = 11644473600000LL;
  const int64_t t = static_cast<int64_t>(ntfs_time);
  int64_t ms = t / 10000;
  if (t % 10000 < 0) --ms;
  return ms - kEpochDeltaMs;
}

// ---- NtfsFileInfo ----

NtfsFileInfo::NtfsFileInfo(FileReference reference, const uint16_t* path, const uint16_t* name,
                           const uint8_t* key, const uint8_t* dos_key, FileRecord& cursor, uint64_t context)
    : reference_(reference), path_(path), name_(name), key_(key), cursor_(cursor), context_(context) {
  if (KeyNamespace(key) != kWin32) return;
  if (dos_key != nullptr)
    TakeShortName(dos_key, 66u + 2u * KeyNameLength(dos_key));
  else
    short_name_pending_ = true;
}

NtfsFileInfo::~NtfsFileInfo() = default;

bool NtfsFileInfo::TakeShortName(const uint8_t* value, uint32_t length) {
  if (length < 66 || KeyNamespace(value) != kDos || KeyParent(value) != KeyParent(key_)) return false;
  const uint32_t n = KeyNameLength(value);
  if (length < 66 + 2 * n) return false;
  if (n > 15) return true;
  for (uint32_t i = 0; i < n; ++i) short_name_[i] = Le16(KeyName(value) + 2 * i);
  short_name_[n] = 0;
  return true;
}

const unsigned short* NtfsFileInfo::get_short_name() {
  if (short_name_pending_) {
    short_name_pending_ = false;
    try {
      NewHandlerGuard guard;
      cursor_.Load(reference_.RecordNumber(), nullptr);
      cursor_.CheckReference(reference_);
      bool found = false;
      for (const AttributeView a : cursor_.EachAttribute()) {
        if (a.type() == kAttrFileName && !a.non_resident() && a.value_length() >= 66)
          found = TakeShortName(a.value(), a.value_length());
        if (found) break;
      }
      if (!found && FileRecordHeaderView(cursor_.Header()).link_count() > 1) {
        AttrListContext context(cursor_);
        for (uint32_t at = 0; !found && at < context.Length();) {
          const uint8_t* entry = context.Entries() + at;
          const AttrListEntryView e(entry);
          at += e.length();
          if (e.type() > kAttrFileName) break;
          if (e.type() != kAttrFileName) continue;
          const AttributeView a = context.GetAttribute(entry, nullptr);
          if (!a.non_resident() && a.value_length() >= 66) found = TakeShortName(a.value(), a.value_length());
        }
      }
    } catch (const Common::Error&) {
      // No short name then.
    }
  }
  return short_name_[0] == 0 ? nullptr : short_name_;
}

bool NtfsFileInfo::LoadOwn() {
  if (own_state_ != 0) return own_state_ == 1;
  own_state_ = 2;
  try {
    NewHandlerGuard guard;
    cursor_.Load(reference_.RecordNumber(), nullptr);
    cursor_.CheckReference(reference_);
    AttrListContext context(cursor_);
    const std::optional<MutableAttributeView> si = context.FindAttr(kAttrStandardInformation, 0);
    if (!si || si->non_resident() || si->value_length() < 32) return false;
    const uint8_t* v = si->value();
    own_times_[0] = Le64(v + 0);
    own_times_[1] = Le64(v + 8);
    own_times_[2] = Le64(v + 24);
    if (!FileRecordHeaderView(cursor_.Header()).is_directory()) {
      if (const std::optional<MutableAttributeView> data = context.FindAttr(kAttrData, 0)) {
        const AttributeView d = *data;
        own_size_ = d.non_resident() ? d.data_size() : d.value_length();
        own_allocated_ = d.non_resident() ? d.allocated_size() : (uint64_t{d.value_length()} + 7) / 8 * 8;
      }
    }
    own_state_ = 1;
  } catch (const Common::Error&) {
    // The index copy stands in.
  }
  return own_state_ == 1;
}

uint64_t NtfsFileInfo::get_size() { return LoadOwn() ? own_size_ : Le64(key_ + 48); }

uint64_t NtfsFileInfo::get_allocated_size() { return LoadOwn() ? own_allocated_ : Le64(key_ + 40); }

uint32_t NtfsFileInfo::get_type() {
  const uint32_t flags = KeyFlags(key_);
  const bool directory = (flags & kFlagDirectory) != 0;
  if ((flags & kFlagReparse) != 0) {
    const uint32_t tag = KeyReparseTag(key_);
    if (tag == 0xA000000Cu) return directory ? kEntryDirectorySymlink : kEntrySymlink;
    if (directory && (tag & 0x20000000u) != 0) return kEntryNameSurrogate;
  }
  return directory ? kEntryDirectory : kEntryRegular;
}

int64_t NtfsFileInfo::get_modification_time() {
  return NtfsTimeToUnixMilliseconds(LoadOwn() ? own_times_[1] : Le64(key_ + 16));
}

int64_t NtfsFileInfo::get_creation_time() {
  return NtfsTimeToUnixMilliseconds(LoadOwn() ? own_times_[0] : Le64(key_ + 8));
}

int64_t NtfsFileInfo::get_access_time() {
  return NtfsTimeToUnixMilliseconds(LoadOwn() ? own_times_[2] : Le64(key_ + 32));
}

uint32_t NtfsFileInfo::get_attributes() {
  const uint32_t flags = KeyFlags(key_);
  return ((flags & kFlagDirectory) >> 24) | (flags & ~0x10000010u);
}

bool NtfsFileInfo::is_hidden() { return (KeyFlags(key_) & kFlagHidden) != 0; }

uint32_t NtfsFileInfo::get_link_count() {
  if (link_count_ != kNoBlock32) return link_count_;
  link_count_ = 1;
  try {
    NewHandlerGuard guard;
    cursor_.Load(reference_.RecordNumber(), nullptr);
    cursor_.CheckReference(reference_);
    link_count_ = FileRecordHeaderView(cursor_.Header()).link_count();
  } catch (const Common::Error&) {
    link_count_ = 1;
  }
  return link_count_;
}

// ---- the listing walk ----

namespace {

// One directory still to be listed.
struct Frame {
  FileReference reference;
  std::vector<uint16_t> path;    // without terminator; empty for the root
  std::vector<uint8_t> record;   // a patched record image, or empty
  int decision = 1;
  std::shared_ptr<Frame> parent;
};

class FileFilterTraverser final : public NtfsIndexVisitor {
 public:
  // `records`: the volume's; `filter`: the file filter in place (its
  // selection and exclusions); `cursor`: the record the file information
  // loads.
  FileFilterTraverser(const NtfsRecordStore& records, const NtfsFileSelection& filter, FileRecord& cursor,
                      FileTraversalCallback* callback, uint64_t context)
      : records_(records),
        filter_(filter),
        cursor_(cursor),
        callback_(callback),
        context_(context),
        selection_(records.record_count()) {
    for (uint32_t i = 0; i < kSystemRecords && i < records.record_count(); ++i) selection_.Set(i, true);
  }

  // Lists the whole tree from the root, depth-first in pre-order with the
  // subdirectories of a directory in the order of their entries, loading
  // each directory into `directory`; the selection is then complete.
  void Run(FileRecord& directory);
  Bitmap& Selection() { return selection_; }

  void VisitEntry(uint32_t, const uint8_t* entry) override {
    if ((IndexEntryView(entry).flags() & kEntryLast) != 0) return;
    CheckFileNameKey(entry, records_.record_count());
    CheckParent(entry + kKeyOffset, frame_->reference);
    entries_.push_back(entry);
  }

  void FinishBatch() override {
    if (entries_.empty()) return;
    // 2. In record order; equal records carry equal sequence numbers.
    std::stable_sort(entries_.begin(), entries_.end(), [](const uint8_t* a, const uint8_t* b) {
      return FileReference(IndexEntryView(a).reference()).low() < FileReference(IndexEntryView(b).reference()).low();
    });
    for (size_t i = 1; i < entries_.size(); ++i) {
      const FileReference a(IndexEntryView(entries_[i - 1]).reference()), b(IndexEntryView(entries_[i]).reference());
      if (a.low() == b.low() && a.value != b.value) throw InvalidFileReference(2, kSiteFile);
    }
    // 3. The path buffer: path, "/", a name of up to 255 units, terminator.
    const size_t p = frame_->path.size();
    std::vector<uint16_t> buffer(p + 257);
    std::copy(frame_->path.begin(), frame_->path.end(), buffer.begin());
    buffer[p] = '/';
    uint16_t* name = buffer.data() + p + 1;
    for (size_t i = 0; i < entries_.size(); ++i) Decide(i, buffer, name);
    entries_.clear();
  }

 private:
  void Decide(size_t i, std::vector<uint16_t>& buffer, uint16_t* name) {
    const uint8_t* entry = entries_[i];
    const uint8_t* key = entry + kKeyOffset;
    const FileReference reference(IndexEntryView(entry).reference());
    const uint32_t record = reference.low();
    const uint32_t length = KeyNameLength(key);
    CopyName(key, name);
    // 4. The decision. The root's own "." is skipped; any other unsafe name
    //    is refused, so that no listing leads outside its directory.
    int d = -1;
    const bool root_self = frame_->path.empty() && IsDot(key) && record == kRecordRoot;
    if (root_self) {
      d = 3;
    } else if (!IsSafeEntryName(name, length)) {
      throw CorruptIndex(3, kSiteFile);
    } else if (record < kSystemRecords) {
      d = 2;
    } else if ((filter_.active() && !filter_.selected().Test(record)) || KeyNamespace(key) == kDos) {
      d = 3;
    } else if (filter_.exclude_page_files() && IsDosSystemFileNameW(name, frame_->path.empty())) {
      d = 3;
    } else if (frame_->decision == 2) {
      d = 2;
    } else {
      const uint8_t* dos = nullptr;
      if (KeyNamespace(key) == kWin32) {
        for (size_t j = i; dos == nullptr && j-- > 0 && IndexEntryView(entries_[j]).reference() == reference.value;)
          if (KeyNamespace(entries_[j] + kKeyOffset) == kDos) dos = entries_[j] + kKeyOffset;
        for (size_t j = i + 1;
             dos == nullptr && j < entries_.size() && IndexEntryView(entries_[j]).reference() == reference.value; ++j)
          if (KeyNamespace(entries_[j] + kKeyOffset) == kDos) dos = entries_[j] + kKeyOffset;
      }
      NtfsFileInfo info(reference, buffer.data(), name, key, dos, cursor_, context_);
      d = callback_ != nullptr ? callback_->Visit(&info) : 1;
    }
    // 5. A decision outside 0 .. 4 cancels.
    if (d < 0 || d > 4) throw Canceled(4, kSiteFile);
    // 6. Selected: the file and every ancestor waiting with decision 4.
    if (d <= 2) {
      selection_.Set(record, true);
      for (Frame* f = frame_.get(); f != nullptr && f->decision == 4; f = f->parent.get()) {
        selection_.Set(f->reference.low(), true);
        f->decision = 1;
      }
    }
    // 7. A directory to enter.
    if ((KeyFlags(key) & kFlagDirectory) != 0 && (d == 1 || d == 2 || d == 4)) {
      auto child = std::make_shared<Frame>();
      child->reference = reference;
      child->path.assign(buffer.begin(), buffer.begin() + static_cast<long>(frame_->path.size() + 1 + length));
      if (cursor_.Loaded() && cursor_.Number() == record) {
        child->record.resize(records_.record_bytes());
        cursor_.Save(child->record.data());
      }
      child->decision = d;
      child->parent = frame_;
      children_.push_back(std::move(child));
    }
  }

  const NtfsRecordStore& records_;
  const NtfsFileSelection& filter_;
  FileRecord& cursor_;
  FileTraversalCallback* callback_;
  uint64_t context_;
  Bitmap selection_;
  std::shared_ptr<Frame> frame_;
  std::vector<const uint8_t*> entries_;
  std::vector<std::shared_ptr<Frame>> children_;
};

// Adds the page and hibernation files of the root directory to a list.
class ExcludePagefilesTraverser final : public NtfsIndexVisitor {
 public:
  ExcludePagefilesTraverser(uint32_t record_count, FileReference root, NtfsFileList& list)
      : record_count_(record_count), root_(root), list_(list) {}
  void VisitEntry(uint32_t, const uint8_t* entry) override {
    if ((IndexEntryView(entry).flags() & kEntryLast) != 0) return;
    CheckFileNameKey(entry, record_count_);
    CheckParent(entry + kKeyOffset, root_);
    uint16_t name[256];
    CopyName(entry + kKeyOffset, name);
    if (IsDosSystemFileNameW(name, true)) list_.Add(FileReference(IndexEntryView(entry).reference()));
  }

 private:
  uint32_t record_count_;
  FileReference root_;
  NtfsFileList& list_;
};

}  // namespace

void NTFSProcessor::SetFileFilter(const Bitmap* filter) { selection_.Set(filter); }

void NTFSProcessor::GetExcludedBitmap(Bitmap& bitmap) { selection_.Swap(bitmap); }

void FileFilterTraverser::Run(FileRecord& directory) {
  // 2. The root frame.
  std::vector<std::shared_ptr<Frame>> pending;
  {
    auto root = std::make_shared<Frame>();
    directory.Load(kRecordRoot, nullptr);
    root->reference = directory.Reference();
    pending.push_back(std::move(root));
  }
  // 3-4. Depth-first pre-order; subdirectories in the order of their entries.
  bool first = true;
  while (!pending.empty()) {
    std::shared_ptr<Frame> frame = std::move(pending.back());
    pending.pop_back();
    if (!first) {
      directory.Load(frame->reference.RecordNumber(), frame->record.empty() ? nullptr : frame->record.data());
      directory.CheckReference(frame->reference);
      frame->record.clear();
      frame->record.shrink_to_fit();
    }
    first = false;
    if (!FileRecordHeaderView(directory.Header()).is_directory()) throw CorruptIndex(5, kSiteFile);
    frame_ = frame;
    children_.clear();
    AttrListContext view(directory);
    NtfsIndexWalk(records_).Run(view, kI30, 4, *this);
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) pending.push_back(std::move(*it));
    children_.clear();
  }
}

bool NTFSProcessor::SetFileTraversal(FileTraversalCallback* callback, uint64_t context, bool) {
  // 1. The MFT and the record cursors.
  if (records().runlist().Count() == 0) LoadMFT();
  FileRecord directory(records_, false), cursor(records_, false);
  FileFilterTraverser traverser(records_, selection_, cursor, callback, context);
  traverser.Run(directory);
  selection_.Install(traverser.Selection());
  return false;
}

std::unique_ptr<NtfsFileList> BuildExcludedFileList(const NtfsRecordStore& records,
                                                    const NtfsFileSelection& selection) {
  auto list = std::make_unique<NtfsFileList>();
  if (selection.exclude_page_files()) {
    FileRecord root(records, false);
    root.Load(kRecordRoot, nullptr);
    ExcludePagefilesTraverser traverser(records.record_count(), root.Reference(), *list);
    AttrListContext view(root);
    NtfsIndexWalk(records).Run(view, kI30, 4, traverser);
  }
  if (selection.has_excluded_file())
    list->Add(FileReference(Common::JoinHalves(selection.exclude_high(), selection.exclude_low())));
  if (list->Count() == 0) return nullptr;
  list->Sort();
  return list;
}

}  // namespace resizer
