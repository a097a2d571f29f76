// An answer's body, held whole. A small body is a string. A large one sized
// up front (sized() with kOwnMappingFrom bytes or more) gets a memory mapping
// of its own, aligned to 2 MiB and offered to the kernel for huge pages, so
// that large answers in flight at once leave no holes in the heap between
// them. When the body goes its mapping is kept for the next large body
// while other large bodies are live, and given back to the system when the
// last one goes.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane::httpx {

class Body {
 public:
  // Sizes from which sized() maps memory of its own.
  static constexpr std::size_t kOwnMappingFrom = std::size_t{2} << 20;

  Body() = default;
  Body(std::string s) : small_(std::move(s)) {}
  Body(const char* s) : small_(s) {}

  // A body of n bytes whose contents are unspecified until written through
  // data(). Throws std::bad_alloc when the memory cannot be had.
  static Body sized(std::size_t n);

  char* data() { return big_ ? big_.get() : small_.data(); }
  const char* data() const { return big_ ? big_.get() : small_.data(); }
  std::size_t size() const { return big_ ? bigSize_ : small_.size(); }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }

  friend bool operator==(const Body& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const Body& b);

 private:
  struct Unmap {
    std::size_t length;
    void operator()(char* p) const;
  };
  std::string small_;
  std::unique_ptr<char, Unmap> big_;
  std::size_t bigSize_ = 0;
};

}  // namespace quorvane::httpx
