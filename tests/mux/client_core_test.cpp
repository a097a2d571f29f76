// The client role without I/O: scripted steps (bytes in, owner operations,
// ticks of a made-up clock) against one transcript of what the core reports
// and sends, in order. Every script runs twice, its bytes fed whole and one
// byte at a time: the transcript must not depend on how the bytes arrive.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "internal/mux/client_core.hpp"
#include "tests/mux/wire_peer.hpp"

namespace quorvane::mux {
namespace {

using namespace std::chrono_literals;

// One hour past the clock's epoch, so a default-constructed time point lies before any time a
// script uses.
const Clock::time_point kT0 = Clock::time_point{} + 1h;

// Up to 16 letters and digits are shown as text, anything else as its byte count: {'h','i'} on
// stream 2 gives "2 'hi'", while 131072 pattern bytes give "2 #131072" and the single byte 1 gives
// "2 #1".
std::string show(std::uint32_t id, std::span<const std::byte> bytes) {
  std::string text;
  for (auto b : bytes) text.push_back(static_cast<char>(b));
  bool printable = text.size() <= 16;
  // The loop variable is unsigned because std::isalnum is undefined for negative values other than
  // EOF, which a plain char could hold for bytes from 128 up.
  for (unsigned char c : text) printable = printable && std::isalnum(c);
  return std::to_string(id) + " " + (printable ? "'" + text + "'" : "#" + std::to_string(text.size()));
}

// The owner: records events and frames in one transcript; `react` lets a
// script act from inside an event, as an owner's handler would.
struct Owner : ClientEvents, FrameSink {
  // Compared entry by entry with a script's expectation, so a changed format here means changing
  // the expected strings too.
  std::vector<std::string> log;
  // Set after construction, since the core's constructor itself needs the owner. It must be set
  // before the first event that reaches `react`, which dereferences it.
  ClientCore* core = nullptr;
  std::function<void(ClientCore&, const std::string& event, std::uint32_t id)> react;
  // The data of consecutive data events for one stream is shown as one entry.
  std::uint32_t dataId = 0;
  std::vector<std::byte> dataBytes;
  // Tells whether a data entry is pending in dataId and dataBytes and not yet in the log.
  bool inData = false;

  // Whatever adds a log entry calls this first, so pending data keeps its place before the event,
  // frame or error that followed it. Merging the pieces is what lets one expectation serve both
  // ways of feeding.
  void flushData() {
    if (!inData) return;
    log.push_back("data " + show(dataId, dataBytes));
    inData = false;
    dataBytes.clear();
  }
  // The entry is logged before `react` runs, so frames the script sends from inside the event
  // appear after it in the transcript.
  void event(const std::string& name, std::uint32_t id) {
    flushData();
    log.push_back(name + " " + std::to_string(id));
    if (react) react(*core, name, id);
  }
  void opened(std::uint32_t id) override { event("opened", id); }
  void finished(std::uint32_t id) override { event("finished", id); }
  void reset(std::uint32_t id) override { event("reset", id); }
  void writable(std::uint32_t id) override { event("writable", id); }
  // Bytes are gathered here and logged later by flushData(), but `react` still runs once per
  // piece: a script reacting to "data" sees a different number of calls when the bytes are fed one
  // at a time.
  void data(std::uint32_t id, std::span<const std::byte> bytes) override {
    EXPECT_FALSE(bytes.empty());
    // Without this, data of two streams arriving back to back would merge into one entry under the
    // wrong id.
    if (inData && dataId != id) flushData();
    inData = true;
    dataId = id;
    dataBytes.insert(dataBytes.end(), bytes.begin(), bytes.end());
    if (react) react(*core, "data", id);
  }
  // Logs a sent frame as type, flags, stream id and length field: an acknowledging window update
  // for stream 2 with no credit reads "> WU ACK 2 0". The frame is logged during the call, so its
  // place in the transcript is the moment the core sent it.
  void frame(std::span<const std::byte> header, std::span<const std::byte> payload) override {
    flushData();
    ASSERT_EQ(header.size(), kHeaderSize);
    const FrameHeader h = decodeHeader(header);
    static const char* const kTypes[] = {"DATA", "WU", "PING", "GOAWAY"};
    // Guards the index into kTypes below; a fatal assertion leaves this function at once.
    ASSERT_LE(h.type, kMaxFrameType);
    ASSERT_EQ(h.version, 0);
    std::string line = std::string("> ") + kTypes[h.type];
    static const std::pair<std::uint16_t, const char*> kFlags[] = {
        {kFlagSyn, "SYN"}, {kFlagAck, "ACK"}, {kFlagFin, "FIN"}, {kFlagRst, "RST"}};
    for (auto [bit, name] : kFlags) {
      if (h.flags & bit) line += std::string(" ") + name;
    }
    line += " " + std::to_string(h.streamId) + " " + std::to_string(h.length);
    // The length field counts payload bytes in data frames only. In the others it carries a value,
    // such as the credit of a window update or a ping's identifier, and no payload may follow.
    if (h.type == tData) {
      EXPECT_EQ(payload.size(), h.length);
    } else {
      EXPECT_TRUE(payload.empty()) << line;
    }
    log.push_back(line);
  }
};

// One scripted action; run() maps each kind to a core call or to a log entry. The makers below
// fill the fields by position, so reordering the members would put values in the wrong place.
struct Step {
  enum Kind { feed, tick, finish, reset, consume, release, send, window, deadline } kind;
  Bytes bytes{};        // feed, send
  std::uint32_t id = 0;
  std::size_t n = 0;    // consume: bytes; tick: milliseconds after kT0
};
// The parts are joined into one buffer, so in the whole run several frames reach the core in a
// single feed() call.
Step Feed(std::initializer_list<Bytes> parts) { return {Step::feed, cat(parts)}; }
// The time is absolute, counted from kT0 and not from the previous tick: TickAt(1000) then
// TickAt(2000) moves the clock by one second.
Step TickAt(std::size_t ms) { return {Step::tick, {}, 0, ms}; }
Step Finish(std::uint32_t id) { return {Step::finish, {}, id}; }
Step Reset(std::uint32_t id) { return {Step::reset, {}, id}; }
Step Consume(std::uint32_t id, std::size_t n) { return {Step::consume, {}, id, n}; }
Step Release(std::uint32_t id) { return {Step::release, {}, id}; }
Step Send(std::uint32_t id, std::string_view text) {
  return {Step::send, Bytes(text.begin(), text.end()), id};
}
// Logs "window ID N": sendWindow(id).
Step Window(std::uint32_t id) { return {Step::window, {}, id}; }
// Logs "deadline +MS" (after kT0), "deadline none" or "deadline past".
Step Deadline() { return {Step::deadline}; }

// Opens a stream with an empty window update; the zero length grants no credit beyond the initial
// window.
Bytes syn(std::uint32_t id) { return frame(tWindow, fSyn, id, 0); }

// One scenario with its full transcript. Scripts that leave out streamsAfter expect no stream to
// remain, and the two hooks may be null.
struct Script {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> expect;
  std::size_t streamsAfter = 0;
  std::function<void(Config&)> configure = nullptr;
  std::function<void(ClientCore&, const std::string&, std::uint32_t)> react = nullptr;
};

// Runs a script; bytes go in whole (chunk 0) or in pieces of `chunk` bytes.
std::vector<std::string> run(const Script& s, std::size_t chunk, std::size_t& streams) {
  // Keep-alive is off by default so that pings and their deadlines stay out of transcripts that
  // are not about them. The script's own hook runs afterwards and can turn it on again.
  Config config = agentConfig();
  config.enableKeepAlive = false;
  if (s.configure) s.configure(config);
  Owner owner;
  // The same owner is passed as event receiver and as frame sink, which puts events and sent
  // frames into one ordered log.
  ClientCore core(config, owner, owner, kT0);
  owner.core = &core;
  owner.react = s.react;
  // Deadline steps judge "past" against this time, the last one the core was told, and not against
  // a real clock.
  Clock::time_point lastTick = kT0;
  for (const auto& st : s.steps) {
    switch (st.kind) {
      case Step::feed: {
        std::span<const std::byte> in = asSpan(st.bytes);
        const std::size_t piece = chunk == 0 ? in.size() : chunk;
        while (!in.empty()) {
          const std::size_t k = std::min(piece, in.size());
          auto r = core.feed(in.first(k));
          in = in.subspan(k);
          // An error ends this feed step but not the script. Going on would log one error per
          // remaining byte in the bytewise run and only one in the whole run. Later feeds and
          // ticks still reach the core, which is how scripts show that an ended session keeps
          // reporting its error.
          if (!r) {
            owner.flushData();
            owner.log.push_back("! " + r.error().message);
            break;
          }
        }
        break;
      }
      case Step::tick:
        lastTick = kT0 + std::chrono::milliseconds(st.n);
        if (auto r = core.tick(lastTick); !r) {
          owner.flushData();
          owner.log.push_back("! " + r.error().message);
        }
        break;
      case Step::finish: core.finish(st.id); break;
      case Step::reset: core.reset(st.id); break;
      case Step::consume: core.consumed(st.id, st.n); break;
      case Step::release: core.release(st.id); break;
      case Step::send: {
        // A send may take fewer bytes than offered when the window is short; the transcript shows
        // the amount through the length of the DATA frame.
        const std::size_t sent = core.send(st.id, asSpan(st.bytes));
        EXPECT_LE(sent, st.bytes.size());
        break;
      }
      case Step::window:
        owner.flushData();
        owner.log.push_back("window " + std::to_string(st.id) + " " +
                            std::to_string(core.sendWindow(st.id)));
        break;
      case Step::deadline: {
        owner.flushData();
        // A deadline at or before the last tick means the core wants a tick at once, for example
        // to start a timer. A later one is printed relative to kT0, in whole milliseconds.
        const auto d = core.nextDeadline();
        owner.log.push_back(
            d == kNoDeadline ? "deadline none"
            : d <= lastTick  ? "deadline past"
                             : "deadline +" + std::to_string((d - kT0) / 1ms));
        break;
      }
    }
  }
  // Data at the very end of a script has no later entry to push it into the log.
  owner.flushData();
  streams = core.streamCount();
  return owner.log;
}

// Both runs are held to the same expectation, and the stream count is checked too, because a
// stream left behind would not show in the transcript.
void check(const Script& s) {
  SCOPED_TRACE(s.name);
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(chunk == 0 ? "fed whole" : "fed one byte at a time");
    std::size_t streams = 0;
    EXPECT_EQ(run(s, chunk, streams), s.expect);
    EXPECT_EQ(streams, s.streamsAfter);
  }
}

const Bytes kGoAway1 = frame(tGoAway, 0, 0, 1);

// Covers a stream's life from SYN to being forgotten. The larger window's credit is 1048576 -
// 262144 = 786432. The core has no clock of its own, so finish() can't date the close timer: after
// Finish the deadline is "past", the tick at 2000 starts the agent's 5 s timeout, 6999 does
// nothing and 7000 resets the stream. If the peer's FIN arrives first, the timer is dropped and
// the tick at 600000 stays silent.
TEST(ClientCore, OpensAcknowledgesAndClosesStreams) {
  const Script scripts[] = {
      {"a SYN is acknowledged before the stream is reported; a FIN after its data",
       {Feed({dataFrame(fSyn | fFin, 2, {'h', 'i'})}), Finish(2), TickAt(600000)},
       {"> WU ACK 2 0", "opened 2", "data 2 'hi'", "finished 2",
        // The peer had half-closed: the stream is gone at once, no timer.
        "> WU FIN 2 0"},
       0},
      {"the ACK carries the credit a larger maximum window allows",
       {Feed({syn(2)})},
       {"> WU ACK 2 786432", "opened 2"},
       1,
       [](Config& c) { c.maxStreamWindowSize = 1 << 20; }},
      {"the owner finishes first; the peer's FIN forgets the stream, no reset follows",
       {Feed({syn(2)}), Finish(2), Window(2), Finish(2), TickAt(1000), Deadline(),
        Feed({frame(tWindow, fFin, 2, 0)}), TickAt(600000), Deadline()},
       {"> WU ACK 2 0", "opened 2", "> WU FIN 2 0", "window 2 0", "deadline +6000", "finished 2",
        "deadline none"},
       0},
      {"the close timer starts at the next tick and resets a silent peer's stream",
       {Feed({syn(2)}), TickAt(1000), Finish(2), Deadline(), TickAt(2000), Deadline(),
        TickAt(6999), TickAt(7000), Feed({frame(tWindow, fFin, 2, 0)}), Deadline()},
       {"> WU ACK 2 0", "opened 2", "> WU FIN 2 0", "deadline past", "deadline +7000",
        "> WU RST 2 0", "reset 2", "deadline none"},
       0},
      {"the peer's RST reports the reset; the id's data is then skipped by its length",
       {Feed({syn(2), frame(tWindow, fRst, 2, 0), dataFrame(0, 2, {'a', 'b', 'c'}),
              frame(tPing, fSyn, 0, 7)})},
       {"> WU ACK 2 0", "opened 2", "reset 2", "> PING ACK 0 7"},
       0},
      {"a stream reset by its own first frame is reported but not acknowledged",
       {Feed({dataFrame(fSyn | fRst, 4, pattern(300000, 1)), frame(tPing, fSyn, 0, 1)})},
       {"opened 4", "reset 4", "> PING ACK 0 1"},
       0},
      {"the owner's reset sends RST without an event; later data is skipped",
       {Feed({syn(2)}), Reset(2), Reset(2), Feed({dataFrame(0, 2, {'a'})}), Send(2, "x")},
       {"> WU ACK 2 0", "opened 2", "> WU RST 2 0"},
       0},
      {"the id of a forgotten stream may be opened again",
       {Feed({syn(2), frame(tWindow, fRst, 2, 0), syn(2)})},
       {"> WU ACK 2 0", "opened 2", "reset 2", "> WU ACK 2 0", "opened 2"},
       1},
  };
  for (const auto& s : scripts) check(s);
}

// The window starts at 262144, and half of it, 131072, is the threshold for returning credit:
// consuming 131071 bytes sends nothing, one more sends the lot. In the split frame, 262144 -
// 200000 + 150000 leaves 212144, so a header announcing 212145 ends the session before any payload
// arrives. Dropped data is counted alike: 200000 + 62144, or 4 + 262140, fills the window exactly
// and the next byte breaks it.
TEST(ClientCore, FlowControl) {
  const Script scripts[] = {
      {"credit returns by the half-window rule, for consumed bytes only",
       {Feed({syn(2), dataFrame(0, 2, pattern(131072, 1))}), Consume(2, 131071), Consume(2, 1),
        Consume(2, 5)},
       {"> WU ACK 2 0", "opened 2", "data 2 #131072", "> WU 2 131072"},
       1},
      {"credit in the middle of a frame covers only the bytes that arrived",
       {Feed({syn(2), frame(tData, 0, 2, 200000), pattern(150000, 2)}), Consume(2, 150000),
        Feed({pattern(50000, 3)}), Feed({frame(tData, 0, 2, 212145)})},
       {"> WU ACK 2 0", "opened 2", "data 2 #150000", "> WU 2 150000", "data 2 #50000",
        "> GOAWAY 0 1", "! recv window exceeded"},
       0},
      {"a whole window on a fresh stream is taken",
       {Feed({dataFrame(fSyn, 2, pattern(262144, 4))})},
       {"> WU ACK 2 0", "opened 2", "data 2 #262144"},
       1},
      {"one byte past the window ends the session with nothing but the go-away",
       {Feed({dataFrame(fSyn, 2, pattern(262145, 5))}), Send(2, "x"), Feed({frame(tPing, fSyn, 0, 1)}),
        TickAt(1000), Deadline()},
       {"> GOAWAY 0 1", "! recv window exceeded", "! recv window exceeded",
        "! recv window exceeded", "deadline none"},
       0},
      {"a released stream drops its data, returns no credit, and still counts it",
       {Feed({syn(2)}), Release(2), Feed({dataFrame(0, 2, pattern(200000, 6))}), Consume(2, 200000),
        Feed({dataFrame(0, 2, pattern(62144, 7))}), Send(2, "late"), Feed({dataFrame(0, 2, {1})})},
       {"> WU ACK 2 0", "opened 2", "> DATA 2 4", "> GOAWAY 0 1", "! recv window exceeded"},
       0},
      {"data after the peer's FIN is dropped, and still counts against the window",
       {Feed({syn(2), frame(tWindow, fFin, 2, 0), dataFrame(0, 2, {'l', 'a', 't', 'e'})}),
        Consume(2, 4), Feed({dataFrame(0, 2, pattern(262140, 8))}), Feed({dataFrame(0, 2, {1})})},
       {"> WU ACK 2 0", "opened 2", "finished 2", "> GOAWAY 0 1", "! recv window exceeded"},
       0},
      {"window updates grow the send window (saturating) and report it",
       {Feed({syn(2)}), Window(2), Send(2, "hello"), Window(2),
        Feed({frame(tWindow, 0, 2, 0xffffffff), frame(tWindow, 0, 2, 0)}), Window(2), Finish(2),
        Window(2), Send(2, "x"), Feed({frame(tWindow, 0, 2, 9)})},
       {"> WU ACK 2 0", "opened 2", "window 2 262144", "> DATA 2 5", "window 2 262139",
        "writable 2", "window 2 4294967295", "> WU FIN 2 0", "window 2 0"},
       1},
      {"data and window updates of unknown streams are skipped, framing kept",
       {Feed({dataFrame(0, 9, {'h', 'e', 'l', 'l', 'o'}), frame(tWindow, 0, 5, 100),
              frame(tWindow, fFin, 7, 0), dataFrame(fFin, 3, {}), frame(tPing, fSyn, 0, 1)})},
       {"> PING ACK 0 1"},
       0},
  };
  for (const auto& s : scripts) check(s);
}

// Separates three outcomes. A bad version or type ends the session without a reply; a broken
// stream rule, such as a repeated SYN or FIN, first sends go-away 1; a received go-away ends it
// unless its code is 0. An answer to a ping that was never sent is ignored.
TEST(ClientCore, SessionErrorsAndPings) {
  const Script scripts[] = {
      {"version byte 1 ends the session silently; later bytes are not taken",
       {Feed({Bytes{1, 1, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}, frame(tPing, fSyn, 0, 1)})},
       {"! invalid protocol version"}},
      {"type 4 ends the session silently",
       {Feed({Bytes{0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}})},
       {"! invalid msg type"}},
      {"a duplicate SYN sends a go-away and forgets every stream",
       {Feed({syn(2), syn(4), syn(2)}), Send(4, "x"), Finish(4)},
       {"> WU ACK 2 0", "opened 2", "> WU ACK 4 0", "opened 4", "> GOAWAY 0 1",
        "! duplicate stream initiated"},
       0},
      {"a second FIN is a protocol error",
       {Feed({syn(2), frame(tWindow, fFin, 2, 0), frame(tWindow, fFin, 2, 0)})},
       {"> WU ACK 2 0", "opened 2", "finished 2", "> GOAWAY 0 1", "! unexpected flag"}},
      {"go-away 0 keeps the session; a ping is answered with its identifier",
       {Feed({frame(tGoAway, 0, 0, 0), frame(tPing, fSyn, 0, 7), frame(tPing, fAck, 0, 3)})},
       {"> PING ACK 0 7"}},
      {"go-away 1 ends it", {Feed({kGoAway1})}, {"! The remote end reported a protocol error."}},
      {"go-away 2 ends it",
       {Feed({frame(tGoAway, 0, 0, 2)})},
       {"! The remote end reported an internal error."}},
      {"go-away 9 ends it",
       {Feed({frame(tGoAway, 0, 0, 9)})},
       {"! The remote end went away with an unexpected code."}},
  };
  for (const auto& s : scripts) check(s);
}

// A ping is answered only by its own identifier: after ping 0 an answer with 5 leaves the deadline
// at 13000, and after ping 1 a late answer with 0 doesn't prevent the timeout at 25000. The next
// interval counts from the tick after the answer, so 12000 leads to 22000. In the second script
// the close timer, started at 8000, is due at 13000, yet the ping at 10000 comes first and sets
// the deadline.
TEST(ClientCore, KeepAlive) {
  // Overrides the disabled keep-alive from run(): a ping is due after 10 s and its answer within 3
  // s, which yields the 10000 and 13000 in the scripts.
  auto on = [](Config& c) {
    c.enableKeepAlive = true;
    c.keepAliveInterval = 10s;
    c.connectionWriteTimeout = 3s;
  };
  const Script scripts[] = {
      {"pings every interval after the answer; a missed answer ends the session",
       {Deadline(), TickAt(9999), TickAt(10000), Deadline(), Feed({frame(tPing, fAck, 0, 5)}),
        Deadline(), Feed({frame(tPing, fAck, 0, 0)}), Deadline(), TickAt(12000), Deadline(),
        TickAt(21999), TickAt(22000), Feed({frame(tPing, fAck, 0, 0)}), TickAt(24999), TickAt(25000),
        Deadline(), Feed({frame(tPing, fSyn, 0, 1)})},
       {"deadline +10000", "> PING SYN 0 0", "deadline +13000", "deadline +13000", "deadline past",
        "deadline +22000", "> PING SYN 0 1", "! keepalive timeout", "deadline none",
        "! keepalive timeout"},
       0,
       on},
      {"the close timer and the ping share the deadline",
       {Feed({syn(2)}), Finish(2), TickAt(8000), Deadline(), TickAt(10000), Deadline(),
        Feed({frame(tPing, fAck, 0, 0)}), TickAt(13000), Deadline()},
       {"> WU ACK 2 0", "opened 2", "> WU FIN 2 0", "deadline +10000", "> PING SYN 0 0",
        "deadline +13000", "> WU RST 2 0", "reset 2", "deadline +23000"},
       0,
       on},
  };
  for (const auto& s : scripts) check(s);
}

// The core must bear being called back while it is still handling a frame. Each hook acts on the
// stream whose event is being delivered, so the core can't rely on that stream still existing when
// the event returns.
TEST(ClientCore, OwnerActsFromInsideEvents) {
  const Script scripts[] = {
      {"answers and finishes from inside its events",
       {Feed({dataFrame(fSyn | fFin, 2, {'r', 'e', 'q'})})},
       {"> WU ACK 2 0", "opened 2", "> DATA 2 2", "data 2 'req'", "finished 2", "> WU FIN 2 0"},
       0,
       nullptr,
       [](ClientCore& core, const std::string& ev, std::uint32_t id) {
         static const Bytes kOk = {'o', 'k'};
         // The acknowledgement has already gone out when "opened" is reported, so a reply may be
         // sent here; it precedes even the request data carried by the same frame.
         if (ev == "opened") core.send(id, asSpan(kOk));
         if (ev == "finished") core.finish(id);
       }},
      {"resets a stream as it opens: its first frame's data is skipped",
       {Feed({dataFrame(fSyn | fFin, 2, {'a', 'b', 'c'}), frame(tPing, fSyn, 0, 4)})},
       {"> WU ACK 2 0", "opened 2", "> WU RST 2 0", "> PING ACK 0 4"},
       0,
       nullptr,
       [](ClientCore& core, const std::string& ev, std::uint32_t id) {
         // The opening frame also carries three bytes and a FIN. Neither may be reported after
         // this reset, and the ping behind them must still be read at the right offset.
         if (ev == "opened") core.reset(id);
       }},
      {"finishes a stream as the peer's FIN arrives on it, and is told it is gone",
       {Feed({syn(2)}), Finish(2), Feed({frame(tWindow, fFin, 2, 0)})},
       {"> WU ACK 2 0", "opened 2", "> WU FIN 2 0", "finished 2"},
       0,
       nullptr,
       [](ClientCore& core, const std::string& ev, std::uint32_t id) {
         if (ev == "finished") core.finish(id);  // the stream is gone: nothing more is sent
       }},
      {"sends once its window grows",
       {Feed({syn(2)}), Send(2, std::string(262144, 'a')), Send(2, "more"),
        Feed({frame(tWindow, 0, 2, 3)})},
       {"> WU ACK 2 0", "opened 2", "> DATA 2 262144", "writable 2", "> DATA 2 3"},
       1,
       nullptr,
       [](ClientCore& core, const std::string& ev, std::uint32_t id) {
         static const Bytes kMore = {'m', 'o', 'r', 'e'};
         if (ev == "writable") {
           // The first send used up all 262144 bytes of the window and the second found no room.
           // The update then grants 3, so "mor" is taken and the last byte is left to the caller.
           EXPECT_EQ(core.send(id, asSpan(kMore)), 3u);
         }
       }},
  };
  for (const auto& s : scripts) check(s);
}

// How the data of one frame is split into events depends on how its bytes
// arrive; what happens when the owner resets the stream from the first
// piece must not: the rest of the frame is skipped and the next frame read.
TEST(ClientCore, ResetFromInsideDataSkipsTheRestOfTheFrame) {
  // Chunks of 7 don't line up with the 12-byte headers: the two headers before the data take 24
  // bytes, so the fourth chunk holds the end of a header and the first 4 data bytes together.
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(chunk);
    Owner owner;
    ClientCore core(agentConfig(), owner, owner, kT0);
    owner.core = &core;
    std::size_t pieces = 0;
    owner.react = [&](ClientCore& c, const std::string& ev, std::uint32_t id) {
      if (ev != "data") return;
      ++pieces;
      // One consumed byte is far below half the window, so no window update is sent and the reset
      // stays the only frame from this handler.
      c.consumed(id, 1);
      c.release(id);
      // The stream goes away while its frame is still being read. The core has to remember how
      // much of the payload is left without the stream's help.
      c.reset(id);
    };
    // The one-byte frame comes after the reset and belongs to a stream no longer known. The
    // closing ping is answered correctly only if both payloads were skipped to the exact byte.
    const Bytes in = cat({syn(2), dataFrame(0, 2, pattern(1000, 9)), dataFrame(0, 2, {1}),
                          frame(tPing, fSyn, 0, 6)});
    std::span<const std::byte> rest = asSpan(in);
    while (!rest.empty()) {
      const std::size_t k = chunk == 0 ? rest.size() : std::min(chunk, rest.size());
      ASSERT_TRUE(core.feed(rest.first(k)).has_value());
      rest = rest.subspan(k);
    }
    // Data reported after the ping would still be pending here; flushing makes it show up in the
    // size check.
    owner.flushData();
    EXPECT_EQ(pieces, 1u);
    // Fatal, because the lines below index into the log. The five entries are the ACK, "opened",
    // the data, the RST and the ping's answer; the data entry is not compared, since its size
    // depends on the chunk.
    ASSERT_EQ(owner.log.size(), 5u);
    EXPECT_EQ(owner.log[3], "> WU RST 2 0");
    EXPECT_EQ(owner.log[4], "> PING ACK 0 6");
    EXPECT_EQ(core.streamCount(), 0u);
  }
}

}  // namespace
}  // namespace quorvane::mux
