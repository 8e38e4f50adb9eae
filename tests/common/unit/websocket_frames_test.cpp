// The WebSocket frame codec: what a client's masked frames turn into, fed whole or a byte at a
// time, and the frames the server sends.
#include "common/http/websocket_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qc::http::detail {
namespace {

// A client frame: masked with a fixed key, `fin` and `rsv` as given.
std::string ClientFrame(uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true,
                        uint8_t rsv = 0) {
  // EncodeFrame supplies a server frame, so the length already has its final form and only the
  // first byte, the mask bit and the payload need reworking.
  std::string frame = EncodeFrame(static_cast<Opcode>(opcode), payload);
  // The first byte is rebuilt from scratch: 0x80 is the final-fragment bit, the reserved bits sit
  // below it and the opcode fills the low four. A final text frame with rsv 0x40 gives 0x80 | 0x40
  // | 1 = 0xC1.
  frame[0] = static_cast<char>((fin ? 0x80 : 0) | rsv | opcode);
  if (!masked) return frame;
  // What precedes the payload is the header: 2, 4 or 10 bytes depending on the payload size. The
  // key has to go between the two.
  const size_t header = frame.size() - payload.size();
  // The low seven bits of this byte carry the length, so the mask bit is OR-ed in rather than
  // assigned.
  frame[1] = static_cast<char>(frame[1] | 0x80);
  const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
  std::string masked_frame = frame.substr(0, header) + std::string(key, 4);
  // The key repeats every four bytes and starts over with each frame: 'h' (0x68) at index 0
  // becomes 0x68 ^ 0x12 = 0x7A.
  for (size_t i = 0; i < payload.size(); ++i) masked_frame += static_cast<char>(payload[i] ^ key[i % 4]);
  return masked_frame;
}

// Every event the reader finds in `bytes`, fed in pieces of `step` bytes (0: all at once).
std::vector<FrameEvent> ReadAll(std::string_view bytes, size_t step, size_t limit = 64) {
  FrameReader reader(limit);
  std::vector<FrameEvent> events;
  std::string buffer;
  size_t fed = 0;
  while (true) {
    // Reset for each call, so a count left from the previous round cannot erase bytes twice.
    size_t consumed = 0;
    FrameEvent event = reader.Next(buffer, consumed);
    // Bytes the reader took leave the buffer before the event is looked at, so the next call
    // starts at the first unread byte.
    buffer.erase(0, consumed);
    if (event.kind == FrameEvent::kNeedMore) {
      // Progress without an event: the reader is asked again about the rest of the buffer before
      // more input is added.
      if (consumed > 0) continue;
      // The reader wants more, took nothing and has been given all the input. An incomplete frame
      // at the end therefore adds no event and shows up as a wrong event count.
      if (fed == bytes.size()) break;
      // The minimum keeps the last piece inside the input when its length is not a multiple of the
      // step.
      const size_t take = step == 0 ? bytes.size() : std::min(step, bytes.size() - fed);
      buffer.append(bytes.substr(fed, take));
      fed += take;
      continue;
    }
    events.push_back(event);
    // A failure is the last event collected; bytes after it are not offered to the reader.
    if (event.kind == FrameEvent::kFailure) break;
  }
  return events;
}

// The defaults are checked too: a case that leaves them out demands close code 0 and a non-binary
// event.
struct Expected {
  FrameEvent::Kind kind;
  std::string payload;
  uint16_t close_code = 0;
  bool binary = false;
};

TEST(WebSocketFrames, ClientFramesBecomeEvents) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<Expected> events;
  };
  // As long as the default limit of ReadAll, so this text just passes and one more byte fails.
  const std::string sixty_four(64, 'a');
  // Payloads containing a zero byte get an explicit length, since a plain literal would end there.
  // The close code is big-endian: 0x03E8 is 1000, while an empty close is reported as 1005. The
  // two 40-byte fragments fit the limit of 64 singly but not as 80 together. The ping of 126 bytes
  // is one past what a control frame may carry. In the invalid text, 0xC3 announces a second byte
  // that 0x28 cannot be.
  const std::vector<Case> cases = {
      {"text", ClientFrame(1, "hello"), {{FrameEvent::kMessage, "hello"}}},
      {"binary", ClientFrame(2, std::string("\0\1", 2)), {{FrameEvent::kMessage, std::string("\0\1", 2), 0, true}}},
      {"fragments joined around a ping",
       ClientFrame(1, "he", false) + ClientFrame(9, "p") + ClientFrame(0, "ll", false) + ClientFrame(0, "o"),
       {{FrameEvent::kPing, "p"}, {FrameEvent::kMessage, "hello"}}},
      {"message of exactly the limit", ClientFrame(1, sixty_four), {{FrameEvent::kMessage, sixty_four}}},
      {"close with code and reason", ClientFrame(8, std::string("\x03\xe8", 2) + "bye"),
       {{FrameEvent::kClose, "bye", 1000}}},
      {"close without code", ClientFrame(8, ""), {{FrameEvent::kClose, "", 1005}}},
      {"pong", ClientFrame(10, "x") + ClientFrame(1, "after"), {{FrameEvent::kPong, ""}, {FrameEvent::kMessage, "after"}}},
      {"over the limit in one frame", ClientFrame(1, sixty_four + "b"),
       {{FrameEvent::kFailure, "websocket: message too big", 1009}}},
      {"over the limit in fragments", ClientFrame(1, std::string(40, 'a'), false) + ClientFrame(0, std::string(40, 'a')),
       {{FrameEvent::kFailure, "websocket: message too big", 1009}}},
      {"unmasked", ClientFrame(1, "x", true, false), {{FrameEvent::kFailure, "websocket: client frame not masked", 1002}}},
      {"reserved bit", ClientFrame(1, "x", true, true, 0x40),
       {{FrameEvent::kFailure, "websocket: reserved bits set", 1002}}},
      {"unknown opcode", ClientFrame(3, "x"), {{FrameEvent::kFailure, "websocket: unknown opcode", 1002}}},
      {"continuation without a start", ClientFrame(0, "x"),
       {{FrameEvent::kFailure, "websocket: bad continuation", 1002}}},
      {"new message inside a fragmented one", ClientFrame(1, "a", false) + ClientFrame(1, "b"),
       {{FrameEvent::kFailure, "websocket: bad continuation", 1002}}},
      {"fragmented ping", ClientFrame(9, "p", false), {{FrameEvent::kFailure, "websocket: bad control frame", 1002}}},
      {"long ping", ClientFrame(9, std::string(126, 'p')),
       {{FrameEvent::kFailure, "websocket: bad control frame", 1002}}},
      {"one-byte close", ClientFrame(8, "x"), {{FrameEvent::kFailure, "websocket: bad close frame", 1002}}},
      {"invalid utf-8 text", ClientFrame(1, "\xc3\x28"),
       {{FrameEvent::kFailure, "websocket: invalid utf-8 in text message", 1007}}},
  };
  for (const auto& test : cases) {
    // Whole and byte-by-byte feeding must give the same events, which covers a stop at each
    // position inside a header, key or payload.
    for (size_t step : {size_t{0}, size_t{1}}) {
      auto events = ReadAll(test.bytes, step);
      // Stops the test on a wrong count, because the loop below indexes both lists by the same
      // number.
      ASSERT_EQ(events.size(), test.events.size()) << test.name << ", step " << step;
      for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, test.events[i].kind) << test.name << " #" << i;
        EXPECT_EQ(events[i].payload, test.events[i].payload) << test.name << " #" << i;
        EXPECT_EQ(events[i].close_code, test.events[i].close_code) << test.name << " #" << i;
        EXPECT_EQ(events[i].binary, test.events[i].binary) << test.name << " #" << i;
      }
    }
  }
}

TEST(WebSocketFrames, AnOversizedMessageFailsOnItsHeaderAlone) {
  // 1 MiB announced: refused before any of the payload is there.
  std::string header = ClientFrame(1, std::string(1024 * 1024, 'x')).substr(0, 14);
  // The announced size is sixteen times this limit. The 14 header bytes are 2 fixed, 8 of length
  // and 4 of key, so the reader has only the length to judge by.
  FrameReader reader(64 * 1024);
  size_t consumed = 0;
  FrameEvent event = reader.Next(header, consumed);
  EXPECT_EQ(event.kind, FrameEvent::kFailure);
  EXPECT_EQ(event.close_code, 1009);
}

// The sizes sit on both sides of each switch: 125 is the last to fit in the second byte, 126 needs
// marker 0x7E and two length bytes, 65535 is the last of those, and 65536 needs 0x7F and eight
// bytes.
TEST(WebSocketFrames, ServerFramesUseTheShortestLengthForm) {
  struct Case {
    size_t size;
    std::string header;
  };
  for (const auto& test : std::vector<Case>{{0, std::string("\x81\x00", 2)},
                                            {125, "\x81\x7d"},
                                            {126, std::string("\x81\x7e\x00\x7e", 4)},
                                            {65535, "\x81\x7e\xff\xff"},
                                            {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)}}) {
    const std::string payload(test.size, 'p');
    const std::string frame = EncodeFrame(Opcode::kText, payload);
    EXPECT_EQ(frame.substr(0, test.header.size()), test.header) << test.size;
    // The payload must begin right behind the expected header, so extra header bytes would fail
    // here even if the prefix matched.
    EXPECT_EQ(frame.substr(test.header.size()), payload) << test.size;
  }
  // 0x88 is a final close frame, 2 its payload length, and 0x03F1 is 3 * 256 + 241 = 1009.
  EXPECT_EQ(EncodeClose(1009), std::string("\x88\x02\x03\xf1", 4));
}

TEST(WebSocketFrames, AcceptKeyOfTheProtocolsExample) {
  // A fixed pair from the WebSocket standard, so the expected value does not come from the code
  // under test.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace qc::http::detail
