// The WebSocket frames a server sends to this client, decoded one item at a
// time, without I/O: the one decoder of the gateway connection's State and
// of the tunnel's session loop.
//
// Rules: server frames are never masked and have no reserved bits; only
// binary messages carry data (a text message is answered with close 1003);
// continuation frames only inside a message; control frames (ping, pong,
// close) whole, at most 125 bytes, FIN set; lengths in their shortest form;
// a message's payload at most the read limit (else close 1009). Any other
// breach is a protocol violation (close 1002). A close frame of one byte, a
// close code that may not be echoed (outside 1000-4999, 1004-1006,
// 1015-2999) or a reason that is not UTF-8 is a violation too.
//
// After a violation, and once the owner has sent a close frame of its own
// (closing()), the decoder only looks for the server's close frame: every
// other frame is skipped by its length, and that close frame is reported
// without being judged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::wsconn {

class FrameDecoder {
 public:
  struct Item {
    enum class Kind {
      needMore,   // nothing more can be decoded from these bytes
      data,       // a piece of a binary message's payload
      ping,       // answer with a pong carrying `bytes`
      close,      // the server's close frame: `code` (none when empty), reason in `bytes`
      violation,  // send close `code`; `message` says what was wrong
    };
    Kind kind = Kind::needMore;
    std::string_view bytes;  // points into the caller's bytes
    bool messageEnd = false;  // data: this piece ends its message
    std::optional<unsigned> code;
    const char* message = "";
  };

  // Payload bytes accepted per message.
  void setReadLimit(std::size_t bytes) { readLimit_ = bytes; }
  // The owner sent its close frame: from now on only the server's close
  // frame is reported.
  void closing() { closing_ = true; }
  bool isClosing() const { return closing_; }

  // Decodes the next item from [p, p + n), the bytes received and not yet
  // used, and sets `used` to how many of them it used up (the caller
  // drops those after handling the item; views in the item point into
  // them). A data item may be part of a frame (as much payload as is
  // there); a control item comes only when the whole frame is there. Pongs
  // and skipped frames are used up without an item. After a close item
  // nothing more is decoded (needMore with used 0).
  Item next(const char* p, std::size_t n, std::size_t& used);

 private:
  std::size_t readLimit_ = 1048576;
  bool closing_ = false;
  bool ended_ = false;
  std::uint64_t frameLeft_ = 0;   // payload bytes of the current frame still to come
  bool skipping_ = false;         // the current frame's payload is dropped
  bool frameFin_ = false;
  bool inMessage_ = false;
  bool textMessage_ = false;
  std::uint64_t messageSize_ = 0;
};

}  // namespace quorvane::wsconn
