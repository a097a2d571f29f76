// A secret held in memory: the bearer credential, the WireGuard private key,
// the one-time enrollment token, and every text that carries one (the
// identity file's text, the control plane's enrollment answer, the
// Authorization header line).
//
// The bytes live in a heap buffer of the Secret's own, never in a
// std::string, whose inline short-string buffer and whose growth would
// leave copies behind. Before a buffer is released it is overwritten with
// zeros: when the Secret is destroyed, reassigned or cleared, and when it
// grows into a larger buffer. Moving hands the buffer over whole and leaves
// the source empty, so a move copies no secret byte.
//
// A Secret cannot be copied implicitly, written to a stream or converted to
// a string. The few places that must read it ask for view(); where such a
// read makes a copy the program cannot wipe (a library's own buffer), the
// code says why in one line.
//
// Thread-safety: a plain value, used by one thread at a time; wipe() and
// the observer may be used from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvane {

class Secret {
 public:
  Secret() noexcept = default;
  // Copies `text` into a buffer of its own; the caller's copy is the
  // caller's to wipe.
  explicit Secret(std::string_view text);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  // The bytes, valid until the next change of this Secret.
  std::string_view view() const noexcept { return {data_ ? data_ : "", size_}; }
  // The bytes followed by a NUL, for C interfaces; "" when empty.
  const char* c_str() const noexcept { return data_ ? data_ : ""; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Writable bytes, for a reader or an encoder that fills the Secret in
  // place after resize(); null while nothing was ever held.
  char* data() noexcept { return data_; }

  void append(std::string_view text);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // Makes room for at least `capacity` bytes; a larger buffer is taken
  // only when needed, and the old one is wiped.
  void reserve(std::size_t capacity);
  // Grows with zero bytes or shrinks; bytes cut off are wiped at once.
  void resize(std::size_t size);
  // Wipes and releases the buffer; the Secret is empty afterwards.
  void clear() noexcept;

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // bytes allocated, the terminating NUL included
};

// Overwrites size bytes at data with zeros in a way the compiler cannot
// drop as a dead store. The one wiping routine of the program.
void wipe(void* data, std::size_t size) noexcept;

// For tests: when set, called by wipe() with the bytes it is about to
// overwrite, so a test can see which buffers were wiped and what they held.
// Null (the default) turns it off.
using WipeObserver = void (*)(std::string_view bytes);
void setWipeObserver(WipeObserver observer) noexcept;

}  // namespace quorvane
