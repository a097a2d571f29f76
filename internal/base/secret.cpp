/*
 * Keeps the bytes in one heap array that reserve() allocates and release() wipes and frees.
 * append() and resize() get their room from reserve(), then put the NUL back at data_[size_]. A
 * null data_ goes with zero size_ and capacity_; otherwise capacity_ is at least size_ + 1.
 */
#include "internal/base/secret.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace quorvane {
namespace {

std::atomic<WipeObserver> observer{nullptr};

// Overwrites and frees a buffer of `capacity` bytes.
void release(char* data, std::size_t capacity) noexcept {
  if (!data) return;
  // The whole capacity is wiped, not just the size in use, since data() lets callers write to the
  // buffer directly.
  wipe(data, capacity);
  delete[] data;
}

}  // namespace

void wipe(void* data, std::size_t size) noexcept {
  if (!data || size == 0) return;
  // The observer must run before the cleanse, while the bytes still hold their content.
  if (auto seen = observer.load(std::memory_order_relaxed))
    seen(std::string_view(static_cast<const char*>(data), size));
  OPENSSL_cleanse(data, size);
}

void setWipeObserver(WipeObserver o) noexcept { observer.store(o, std::memory_order_relaxed); }

Secret::Secret(std::string_view text) { append(text); }

Secret::Secret(Secret&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  // Without this check a self-move would wipe and free the very bytes it should keep.
  if (this != &other) {
    release(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Secret::~Secret() { release(data_, capacity_); }

void Secret::reserve(std::size_t capacity) {
  // The extra byte is for the NUL: from empty, reserve(5) allocates 6; reserve(6) then needs 7 and
  // takes max(7, 12) = 12.
  if (capacity + 1 <= capacity_) return;
  // Doubling keeps a Secret filled piece by piece (an answer body) at a few
  // buffers, each wiped as the next one takes over.
  const std::size_t next = std::max(capacity + 1, 2 * capacity_);
  // If new throws, no member has changed and the old content stands.
  char* bigger = new char[next];
  if (size_ != 0) std::memcpy(bigger, data_, size_);
  // Zeroing the tail keeps c_str() terminated even when reserve() is called alone.
  std::memset(bigger + size_, 0, next - size_);
  release(data_, capacity_);
  data_ = bigger;
  capacity_ = next;
}

void Secret::append(std::string_view text) {
  if (text.empty()) return;
  reserve(size_ + text.size());
  std::memcpy(data_ + size_, text.data(), text.size());
  size_ += text.size();
  data_[size_] = '\0';
}

void Secret::resize(std::size_t size) {
  if (size > size_) {
    reserve(size);
    std::memset(data_ + size_, 0, size - size_);
  } else if (size < size_) {
    wipe(data_ + size, size_ - size);
  }
  size_ = size;
  if (data_) data_[size_] = '\0';
}

void Secret::clear() noexcept {
  release(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace quorvane
