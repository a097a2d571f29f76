// The WebSocket frames a server sends to this client, decoded one item at a
// time, without I/O: the one decoder of the gateway connection's State and
// of the tunnel's session loop.
//
// Rules: server frames are never masked and have no reserved bits; only
// binary messages carry data (a text message is answered with close 1003,
// once it is known to be text: when its first payload byte is there or it
// ends empty); continuation frames only inside a message; control frames
// (ping, pong, close) whole, at most 125 bytes, FIN set; lengths in their
// shortest form, 64-bit lengths without the top bit; a message's payload at
// most the read limit (else close 1009, checked at each frame head). Any
// other breach is a protocol violation (close 1002). A close frame of one
// byte, a close code that may not be echoed (outside 1000-4999, 1004-1006,
// 1015-2999) or a reason that is not UTF-8 is a violation too.
//
// After a violation, and once the owner has sent a close frame of its own
// (closing()), the decoder only looks for the server's close frame: every
// other frame, and what is left of the current one, is skipped by its
// length, and that close frame is reported as it stands, without being
// judged. The violation leaves its offending frame unused, so that the
// next call examines it in this closing mode (skips it, or reports it when
// it is a close frame).
//
// Thread-safety: none; one decoder per connection.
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
      data,       // a piece of a binary message's payload (maybe empty)
      ping,       // answer with a pong carrying `bytes`
      close,      // the server's close frame: `code` (none when shorter than 2 bytes), reason in `bytes`
      violation,  // send close `code` with `reason`; `message` says what was wrong
    };
    Kind kind = Kind::needMore;
    std::string_view bytes;  // points into the caller's bytes
    bool messageEnd = false;  // data: this piece ends its message
    std::optional<unsigned> code;
    const char* message = "";  // violation: one sentence for the reader
    std::string_view reason;   // violation: the close frame's reason text
  };

  // Payload bytes accepted per message (1 MiB unless set).
  void setReadLimit(std::size_t bytes) { readLimit_ = bytes; }
  // The owner sent its close frame: from now on only the server's close
  // frame is reported (the rest of a message under way is dropped too).
  void closing() { closing_ = true; }
  bool isClosing() const { return closing_; }

  // Decodes the next item from [p, p + n), the bytes received and not yet
  // used, and sets `used` to how many of them it used up (the caller
  // drops those after handling the item; views in the item point into
  // them). A data item may be part of a frame (as much payload as is
  // there); a control item comes only when the whole frame is there. Pongs,
  // skipped frames and the heads of data frames are used up without an
  // item, so needMore may come with used > 0. A violation uses up nothing
  // of its frame. After a close item nothing more is decoded (needMore
  // with used 0).
  Item next(const char* p, std::size_t n, std::size_t& used);

 private:
  std::size_t readLimit_ = 1048576;
  bool closing_ = false;
  bool ended_ = false;
  std::uint64_t frameLeft_ = 0;   // payload bytes of the current frame still to come
  bool frameFin_ = false;
  bool inMessage_ = false;
  bool textMessage_ = false;
  std::uint64_t messageSize_ = 0;
};

}  // namespace quorvane::wsconn
