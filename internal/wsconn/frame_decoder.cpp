#include "internal/wsconn/frame_decoder.hpp"

#include <algorithm>

#include "internal/base/utf8.hpp"

namespace quorvane::wsconn {

namespace {

// Close codes that may be echoed: 1000-4999 without the reserved
// 1004-1006, 1015 and 1016-2999.
bool validCloseCode(unsigned code) {
  if (code < 1000 || code > 4999) return false;
  if (code >= 1004 && code <= 1006) return false;
  if (code >= 1015 && code <= 2999) return false;
  return true;
}

// A close frame's code (none when it has less than two bytes) and reason.
std::optional<unsigned> closeCode(std::string_view payload) {
  if (payload.size() < 2) return std::nullopt;
  return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

std::string_view closeReason(std::string_view payload) {
  return payload.substr(std::min<std::size_t>(2, payload.size()));
}

using Item = FrameDecoder::Item;

constexpr const char* kProtocol = "the gateway broke the WebSocket protocol";

}  // namespace

FrameDecoder::Item FrameDecoder::next(const char* p, std::size_t n, std::size_t& used) {
  used = 0;
  // Every path returns this one item, so that it is built in the caller's
  // place (a data piece costs no copy).
  Item item;
  // The offending frame stays unused: the next call examines it in
  // closing mode.
  const auto violation = [&](unsigned code, const char* message, std::string_view reason = {}) {
    closing_ = true;
    item.kind = Item::Kind::violation;
    item.code = code;
    item.message = message;
    item.reason = reason;
  };
  // The server's close frame, there whole; nothing more is decoded.
  const auto close = [&](std::size_t head, std::string_view payload) {
    used += head + payload.size();
    ended_ = true;
    item.kind = Item::Kind::close;
    item.code = closeCode(payload);
    item.bytes = closeReason(payload);
  };
  while (!ended_) {
    const char* at = p + used;
    const std::size_t avail = n - used;
    if (frameLeft_ > 0) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(frameLeft_, avail));
      if (take == 0) return item;
      used += take;
      frameLeft_ -= take;
      if (closing_) continue;  // a skipped frame, or the rest of a message after our close
      item.kind = Item::Kind::data;
      item.bytes = std::string_view(at, take);
      item.messageEnd = frameLeft_ == 0 && frameFin_;
      return item;
    }

    // A frame head: 2 bytes, the extended length, the masking key.
    if (avail < 2) return item;
    const auto* h = reinterpret_cast<const unsigned char*>(at);
    const bool fin = h[0] & 0x80, rsv = h[0] & 0x70, masked = h[1] & 0x80;
    const unsigned op = h[0] & 0x0F, len7 = h[1] & 0x7F;
    const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t head = 2 + extra + (masked ? 4 : 0);
    if (avail < head) return item;
    std::uint64_t len = len7;
    if (extra) {
      len = 0;
      for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | h[2 + i];
    }
    // Whether the whole payload is there (len may be near 2^64 here).
    const bool whole = len <= avail - head;

    if (closing_) {
      if (op == 0x8) {
        if (whole) close(head, std::string_view(at + head, static_cast<std::size_t>(len)));
        return item;
      }
      used += head;
      frameLeft_ = len;
      continue;
    }

    const bool control = op >= 8;
    bool bad = masked || rsv;
    if (op == 1 || op == 2) {
      bad |= inMessage_;
    } else if (op == 0) {
      bad |= !inMessage_;
    } else if (op >= 8 && op <= 10) {
      bad |= !fin || len7 > 125;
    } else {
      bad = true;
    }
    if (len7 == 126 && len < 126) bad = true;
    if (len7 == 127 && (len < 65536 || (len >> 63) != 0)) bad = true;
    if (bad) {
      violation(1002, kProtocol);
      return item;
    }
    // So far + len > the limit, without overflow (the limit may have been
    // lowered under a message).
    const std::uint64_t sofar = op == 0 ? messageSize_ : 0;
    if (!control && (sofar > readLimit_ || len > readLimit_ - sofar)) {
      violation(1009, "the gateway sent a message larger than the read limit");
      return item;
    }

    if (control) {
      if (!whole) return item;
      const std::string_view payload(at + head, static_cast<std::size_t>(len));
      if (op == 0x9) {
        used += head + payload.size();
        item.kind = Item::Kind::ping;
        item.bytes = payload;
        return item;
      }
      if (op == 0xA) {
        used += head + payload.size();
        continue;
      }
      // Close.
      if (payload.size() == 1) {
        violation(1002, "the gateway sent a malformed close frame");
        return item;
      }
      if (const auto code = closeCode(payload);
          code && (!validCloseCode(*code) || !utf8::valid(closeReason(payload)))) {
        violation(1002, "the gateway sent an invalid close frame");
        return item;
      }
      close(head, payload);
      return item;
    }

    if (op != 0) {
      textMessage_ = op == 1;
      messageSize_ = 0;
    }
    if (textMessage_) {
      // Known to be text once it has a payload byte or ends.
      if (len == 0 && !fin) {
        inMessage_ = true;
        used += head;
        continue;
      }
      if (len == 0 || avail > head) {
        violation(1003, "the gateway sent a text message where binary data was expected",
                  "expected binary message, got text");
        return item;
      }
      return item;
    }
    messageSize_ += len;
    inMessage_ = !fin;
    frameFin_ = fin;
    used += head;
    frameLeft_ = len;
    if (len == 0 && fin) {
      // An empty final frame ends its message.
      item.kind = Item::Kind::data;
      item.bytes = std::string_view(at + head, 0);
      item.messageEnd = true;
      return item;
    }
  }
  return item;
}

}  // namespace quorvane::wsconn
