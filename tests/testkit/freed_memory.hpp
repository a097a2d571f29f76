// Looks for a secret in memory the program gives back. Linking this file
// into a test program replaces its global operator new and delete: while a
// FreedMemoryScan is alive, every block released through operator delete
// (std::string, std::vector, Secret and every other C++ buffer, on any
// thread) is searched for the marker just before it goes back to the
// allocator. A test that decodes, reads or sends a secret can so show that
// no unwiped copy of it was left in freed memory. Blocks released by C
// libraries through free() are not seen.
//
// One scan at a time. The marker must be at least 16 bytes (longer than a
// std::string keeps inline, so every copy of it lives on the heap) and at
// most 255.
#pragma once

#include <string_view>

namespace quorvane::testkit {

class FreedMemoryScan {
 public:
  explicit FreedMemoryScan(std::string_view marker);
  ~FreedMemoryScan();
  FreedMemoryScan(const FreedMemoryScan&) = delete;
  FreedMemoryScan& operator=(const FreedMemoryScan&) = delete;

  // Blocks released since the scan began that still held the marker.
  int found() const;
};

}  // namespace quorvane::testkit
