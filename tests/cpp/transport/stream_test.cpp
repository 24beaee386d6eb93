// A stream's shared state: received bytes come out in order in pieces of at
// most the asked length, acknowledged bytes are let go whole buffers at a
// time, and the send side wants the write loop only while it has work.
#include "transport/stream.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velk::transport {
namespace {

TEST(StreamState, ReadsComeInOrderAndNoLongerThanAsked) {
  StreamState s(4, 1);
  s.received(Bytes::from("hello "));
  s.received(Bytes::from("world"));
  EXPECT_EQ(s.rx_size, 11u);
  std::string out;
  std::vector<std::size_t> sizes;
  while (auto b = s.take(4)) {
    out += std::string(b->view());
    sizes.push_back(b->size());
  }
  EXPECT_EQ(out, "hello world");
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 2, 4, 1}));  // never across two received pieces
  EXPECT_EQ(s.rx_size, 0u);
  // A piece that fits is handed over as it is, without a copy.
  const Bytes piece = Bytes::from("voice");
  s.received(piece);
  auto whole = s.take(1 << 16);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->shares_buffer_with(piece));
}

TEST(StreamState, AcknowledgedBytesAreLetGoWholeBuffersAtATime) {
  StreamState s(0, 1);
  s.queue(Bytes::from("aaaa"));
  s.queue(Bytes::from("bbbbbb"));
  EXPECT_EQ(s.unsent(), 10u);
  s.tx_sent = 10;
  s.acked_to(6);  // the first buffer whole, the second in part: the second stays
  EXPECT_EQ(s.tx.size(), 1u);
  EXPECT_EQ(s.tx_base, 4u);
  s.acked_to(10);
  EXPECT_TRUE(s.tx.empty());
  EXPECT_EQ(s.tx_base, 10u);
}

TEST(StreamState, WantsTheWriteLoopOnlyWithWorkToDo) {
  struct Case {
    const char* name;
    void (*set)(StreamState&);
    bool wants;
  };
  const Case cases[] = {
      {"unsent bytes", [](StreamState& s) { s.queue(Bytes::from("x")); }, true},
      {"all sent", [](StreamState& s) { s.queue(Bytes::from("x")); s.tx_sent = 1; }, false},
      {"the end to send", [](StreamState& s) { s.fin_requested = true; }, true},
      {"the end sent", [](StreamState& s) { s.fin_requested = true; s.fin_sent = true; }, false},
      {"reset", [](StreamState& s) { s.queue(Bytes::from("x")); s.tx_reset = true; }, false},
      {"stopped by the peer", [](StreamState& s) { s.queue(Bytes::from("x")); s.stop_code = 5; }, false},
      {"closed", [](StreamState& s) { s.queue(Bytes::from("x")); s.closed = true; }, false},
  };
  for (const auto& c : cases) {
    StreamState s(0, 1);
    c.set(s);
    EXPECT_EQ(s.wants_send(), c.wants) << c.name;
  }
}

}  // namespace
}  // namespace velk::transport
