// The connection's counters: a lost packet counts once however many datagrams
// it carried, and a congestion event is a change of the slow-start threshold.
#include "transport/connection_stats.hpp"

#include <gtest/gtest.h>

namespace velk::transport {
namespace {

TEST(StatsBoard, LostPacketsCountOncePerPacket) {
  StatsBoard b;
  // Datagrams of packets 5 (three of them), 6 and 9 reported lost.
  for (std::uint64_t id : {5, 5, 5, 6, 9, 9}) b.datagram_lost(id);
  EXPECT_EQ(b.snapshot(0).lost_packets, 3u);
}

TEST(StatsBoard, CongestionEventsAreNewThresholds) {
  StatsBoard b;
  b.congestion(12000, UINT64_MAX, std::chrono::milliseconds(20));  // slow start: no threshold yet
  b.congestion(14000, UINT64_MAX, std::chrono::milliseconds(20));
  EXPECT_EQ(b.snapshot(0).congestion_events, 0u);
  b.congestion(7000, 7000, std::chrono::milliseconds(25));
  b.congestion(8000, 7000, std::chrono::milliseconds(25));
  b.congestion(4000, 4000, std::chrono::milliseconds(30));
  const auto s = b.snapshot(0);
  EXPECT_EQ(s.congestion_events, 2u);
  EXPECT_EQ(s.cwnd, 4000u);
  EXPECT_EQ(s.rtt, std::chrono::milliseconds(30));
}

TEST(StatsBoard, PacketsDropsPathsAndTheEnd) {
  StatsBoard b;
  b.sent_packet(1200);
  b.sent_packet(80);
  b.received_packet(1350);
  b.received_datagrams_dropped(0);
  b.received_datagrams_dropped(4);
  b.path_changed();
  EXPECT_FALSE(b.end_reason());
  b.ended(ConnectionError::timed_out());
  const auto s = b.snapshot(7);
  EXPECT_EQ(s.udp_tx_datagrams, 2u);
  EXPECT_EQ(s.sent_packets, 2u);
  EXPECT_EQ(s.udp_tx_bytes, 1280u);
  EXPECT_EQ(s.udp_rx_datagrams, 1u);
  EXPECT_EQ(s.udp_rx_bytes, 1350u);
  EXPECT_EQ(s.datagrams_rx_dropped, 4u);
  EXPECT_EQ(s.datagrams_tx_dropped, 7u);
  EXPECT_EQ(s.path_changes, 1u);
  ASSERT_TRUE(b.end_reason());
  EXPECT_EQ(b.end_reason()->kind, ConnectionError::TimedOut);
}

}  // namespace
}  // namespace velk::transport
