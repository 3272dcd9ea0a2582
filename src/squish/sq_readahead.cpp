// Read-ahead over a base's data file while the base is held.
//
// A scan reads every frame's header and header record in file order, and the
// frames of a base mostly lie one after another: one large read serves many
// messages. The buffer may only serve bytes that nobody else can have changed
// since they were read, so it works only while the area lock holds the base's
// byte lock (Enable .. Disable); every write through this file is copied into
// it, and a length change drops it. Reads larger than the window go to the
// file directly.
#include <algorithm>
#include <cstring>
#include <memory>

#include "squish/sq_types.h"

namespace sq {

ReadAheadFile::ReadAheadFile(std::unique_ptr<platform::File> inner) : inner_(std::move(inner)) {}

void ReadAheadFile::Enable() { enabled_ = true; }

void ReadAheadFile::Disable() {
  enabled_ = false;
  Drop();
}

void ReadAheadFile::Drop() {
  have_ = 0;
  window_ = kMinWindow;
  ++generation_;
}

bool ReadAheadFile::Cover(size_t count) {
  const uint64_t end = start_ + have_;
  if (have_ != 0 && pos_ >= start_ && pos_ + count <= end) return true;
  // Reading on from the end of the last window means a walk through the
  // file: the window grows; a jump elsewhere starts small again.
  const bool onwards = have_ != 0 && pos_ >= start_ && pos_ <= end + window_;
  window_ = onwards ? std::min(window_ * 2, kMaxWindow) : kMinWindow;
  return Fill(std::max(window_, count));
}

const uint8_t* ReadAheadFile::ViewFilled(uint64_t at, size_t count) {
  if (!enabled_ || count > kMaxWindow / 2) return nullptr;
  pos_ = at;
  if (!Cover(count) || start_ + have_ < at + count) return nullptr;
  pos_ = at + count;
  return buf_.get() + (at - start_);
}

int64_t ReadAheadFile::Read(void* buf, size_t count) {
  if (!enabled_ || count > kMaxWindow / 2) return Direct(buf, count);
  if (!Cover(count)) return Direct(buf, count);
  const uint64_t avail = start_ + have_ - pos_;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(count, avail));
  std::memcpy(buf, buf_.get() + (pos_ - start_), n);
  pos_ += n;
  return static_cast<int64_t>(n);
}

bool ReadAheadFile::InnerAt(uint64_t at) {
  if (innerPos_ == static_cast<int64_t>(at)) return true;
  innerPos_ = inner_->Seek(static_cast<int64_t>(at), platform::Whence::Begin);
  return innerPos_ == static_cast<int64_t>(at);
}

bool ReadAheadFile::Fill(size_t want) {
  ++generation_;  // the buffer may move, and its bytes are replaced
  if (want > capacity_) {
    buf_ = std::make_unique_for_overwrite<uint8_t[]>(want);
    capacity_ = want;
  }
  have_ = 0;
  start_ = pos_;
  if (!InnerAt(pos_)) return false;
  while (have_ < want) {
    const int64_t got = inner_->Read(buf_.get() + have_, want - have_);
    if (got < 0) {
      innerPos_ = -1;
      have_ = 0;
      return false;
    }
    have_ += static_cast<size_t>(got);
    innerPos_ += got;
    if (static_cast<size_t>(got) < want - (have_ - static_cast<size_t>(got))) break;  // the end
  }
  return have_ != 0;
}

int64_t ReadAheadFile::Direct(void* buf, size_t count) {
  if (!InnerAt(pos_)) return -1;
  const int64_t got = inner_->Read(buf, count);
  if (got > 0) {
    pos_ += static_cast<uint64_t>(got);
    innerPos_ += got;
  } else if (got < 0) {
    innerPos_ = -1;
  }
  return got;
}

// A write goes to the file and, where it lies in the window, into the buffer
// too, so that the buffer keeps holding what the file holds; a write that
// fails or falls short leaves the file's bytes unknown, and the buffer goes.
int64_t ReadAheadFile::Write(const void* buf, size_t count) {
  if (!InnerAt(pos_)) {
    Drop();
    return -1;
  }
  const int64_t put = inner_->Write(buf, count);
  if (put < 0 || static_cast<size_t>(put) != count) {
    Drop();
    innerPos_ = put < 0 ? -1 : innerPos_ + put;
    if (put > 0) pos_ += static_cast<uint64_t>(put);
    return put;
  }
  const uint64_t from = std::max<uint64_t>(pos_, start_);
  const uint64_t to = std::min<uint64_t>(pos_ + count, start_ + have_);
  if (have_ != 0 && from < to) {
    ++generation_;
    std::memcpy(buf_.get() + (from - start_), static_cast<const uint8_t*>(buf) + (from - pos_),
                static_cast<size_t>(to - from));
  }
  pos_ += count;
  innerPos_ += put;
  return put;
}

// Every seek reaches the file (it costs no system call there, and its errors
// are the file's); the buffer only follows the position.
int64_t ReadAheadFile::Seek(int64_t offset, platform::Whence whence) {
  const int64_t at = inner_->Seek(offset, whence);
  innerPos_ = at;
  if (at >= 0) pos_ = static_cast<uint64_t>(at);
  return at;
}

bool ReadAheadFile::SetLength(uint64_t length) {
  Drop();
  return inner_->SetLength(length);
}

bool ReadAheadFile::LockRange(uint64_t offset, uint64_t length) {
  return inner_->LockRange(offset, length);
}
bool ReadAheadFile::UnlockRange(uint64_t offset, uint64_t length) {
  return inner_->UnlockRange(offset, length);
}
bool ReadAheadFile::LockedElsewhere(uint64_t offset, uint64_t length) {
  return inner_->LockedElsewhere(offset, length);
}
bool ReadAheadFile::Sync() { return inner_->Sync(); }

}  // namespace sq
