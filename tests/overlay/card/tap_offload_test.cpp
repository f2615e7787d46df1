// The harness's offload header handling: which runs of the card's segments are joined, and
// that cutting a joined segment again gives back the same bytes with sound checksums.
#include "overlay/tap_offload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "overlay/vtap_tcp_peer.h"

namespace qelt {
namespace tap_offload_test {

using testing::Frame;

struct Seg {
  uint32_t seq;
  size_t len;
  uint8_t flags = kTCP_PSH | kTCP_ACK;
  uint32_t ack = 5000;
  uint16_t window = 900;
};

Frame card_frame(const Seg& s) {
  std::string payload(s.len, '\0');
  for (size_t i = 0; i < s.len; ++i) payload[i] = static_cast<char>((s.seq + i) * 7);
  return testing::vtap_ipv4(testing::kTcpPeerMac, testing::kTcpCardMac, 6, testing::kTcpCardIp, testing::kTcpPeerIp,
                            testing::tcp_bytes(7000, 40000, s.seq, s.ack, s.flags, s.window, {}, payload));
}

// The frames a header-carrying write stands for, each checked for sound IPv4 and TCP checksums.
std::vector<Frame> cut(std::vector<uint8_t> written) {
  std::vector<Frame> out;
  EXPECT_TRUE(testing::tap_offload_split(written.data(), written.size(), true, [&](const uint8_t* p, int32_t n, bool open) {
    EXPECT_FALSE(open);
    out.emplace_back(p, p + n);
  }));
  for (const Frame& f : out) {
    const size_t ihl = (f[14] & 0x0Fu) * 4u;
    EXPECT_EQ(vtap_checksum(f.data() + 14, ihl), 0);
    EXPECT_EQ(vtap_tcp_checksum(f.data() + 26, f.data() + 14 + ihl, static_cast<int32_t>(f.size() - 14 - ihl)), 0);
  }
  return out;
}

std::string payload_of(const std::vector<Frame>& frames) {
  std::string s;
  for (const Frame& f : frames) {
    const size_t at = 14 + (f[14] & 0x0Fu) * 4u;
    s.append(f.begin() + static_cast<std::ptrdiff_t>(at + (f[at + 12] >> 4) * 4u), f.end());
  }
  return s;
}

TEST(TapOffload, RunsOfTheCardsSegmentsJoinAndCutBackExact) {
  const uint8_t ack = kTCP_ACK;
  const struct {
    const char* name;
    std::vector<Seg> in;
    std::vector<size_t> writes;  // frames each write to the kernel stands for
  } cases[] = {
      {"full segments then a short one", {{0, 100}, {100, 100}, {200, 100}, {300, 40}}, {4}},
      {"a gap in the sequence", {{0, 100}, {200, 100}}, {1, 1}},
      {"another acknowledgement", {{0, 100}, {100, 100, kTCP_PSH | ack, 5001}}, {1, 1}},
      {"another window", {{0, 100}, {100, 100, kTCP_PSH | ack, 5000, 901}}, {1, 1}},
      {"a FIN goes alone", {{0, 100}, {100, 100}, {200, 50, kTCP_FIN | ack}}, {2, 1}},
      {"a bare ACK between", {{0, 100}, {100, 0, ack}, {100, 100}}, {1, 1, 1}},
      {"a segment longer than the first starts a new run", {{0, 40}, {40, 100}, {140, 100}}, {1, 2}},
      {"unpushed segments join too", {{0, 100, ack}, {100, 100, ack}}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TapCoalescer joiner;
    std::vector<std::vector<uint8_t>> writes;
    const auto out = [&](const uint8_t* p, int32_t n) { writes.emplace_back(p, p + n); };
    std::vector<Frame> sent;
    for (const Seg& s : c.in) {
      sent.push_back(card_frame(s));
      joiner.add(sent.back().data(), static_cast<int32_t>(sent.back().size()), out);
    }
    joiner.flush(out);
    ASSERT_EQ(writes.size(), c.writes.size());
    size_t k = 0;
    for (size_t w = 0; w < writes.size(); ++w) {
      const std::vector<Frame> back = cut(writes[w]);
      ASSERT_EQ(back.size(), c.writes[w]) << "write " << w;
      const std::vector<Frame> want(sent.begin() + static_cast<std::ptrdiff_t>(k),
                                    sent.begin() + static_cast<std::ptrdiff_t>(k + back.size()));
      if (back.size() == 1) {
        EXPECT_EQ(back[0], want[0]) << "write " << w;  // a frame alone passes untouched
      } else {
        EXPECT_EQ(payload_of(back), payload_of(want)) << "write " << w;
        // Taken whole (as the kernel's receive does), the joined segment's checksum comes
        // out sound once finished from the pseudo-header's sum it carries.
        std::vector<uint8_t> whole = writes[w];
        whole[1] = testing::VIRTIO_NET_HDR_GSO_NONE;
        const std::vector<Frame> one = cut(whole);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(payload_of(one), payload_of(want));
        for (size_t i = 0; i < back.size(); ++i) {
          // Sequence, acknowledgement, window: as the card sent them.
          EXPECT_TRUE(std::equal(back[i].begin() + 38, back[i].begin() + 46, want[i].begin() + 38));
          EXPECT_EQ(testing::vtap_get16(back[i], 48), testing::vtap_get16(want[i], 48));
        }
      }
      k += back.size();
    }
  }
}

// Cut without filling sums (nobody records the frames): each piece says its sum is open
// and carries the pseudo-header's sum for its own length, so finishing it gives exactly the
// filled piece; everything else is the same.
TEST(TapOffload, CutWithoutFillLeavesEachPiecesSumOpen) {
  testing::TapCoalescer joiner;
  std::vector<std::vector<uint8_t>> writes;
  const auto keep = [&](const uint8_t* p, int32_t n) { writes.emplace_back(p, p + n); };
  for (const Seg& s : std::vector<Seg>{{0, 100}, {100, 100}, {200, 100}, {300, 40}}) {
    const Frame f = card_frame(s);
    joiner.add(f.data(), static_cast<int32_t>(f.size()), keep);
  }
  joiner.flush(keep);
  ASSERT_EQ(writes.size(), 1u);
  const std::vector<Frame> filled = cut(writes[0]);
  ASSERT_EQ(filled.size(), 4u);
  std::vector<Frame> open;
  std::vector<uint8_t> in = writes[0];
  EXPECT_TRUE(testing::tap_offload_split(in.data(), in.size(), false, [&](const uint8_t* p, int32_t n, bool is_open) {
    EXPECT_TRUE(is_open);
    open.emplace_back(p, p + n);
  }));
  ASSERT_EQ(open.size(), filled.size());
  for (size_t i = 0; i < open.size(); ++i) {
    Frame f = open[i];
    EXPECT_NE(f, filled[i]) << i;
    testing::tap_off_put16(f.data() + 50, vtap_checksum(f.data() + 34, f.size() - 34));
    EXPECT_EQ(f, filled[i]) << i;
  }
}

// A frame the kernel left its checksum to: the pump finishes it as the kernel would have.
TEST(TapOffload, AChecksumLeftOpenIsFinished) {
  const Frame whole = card_frame({77, 300});
  std::vector<uint8_t> in(testing::kTapVnetHdr, 0);
  in.insert(in.end(), whole.begin(), whole.end());
  uint8_t* f = in.data() + testing::kTapVnetHdr;
  // The field holds the pseudo-header's sum only.
  uint8_t ph[12] = {};
  std::copy(f + 26, f + 34, ph);
  ph[9] = 6;
  ph[10] = static_cast<uint8_t>((whole.size() - 34) >> 8);
  ph[11] = static_cast<uint8_t>(whole.size() - 34);
  testing::tap_off_put16(f + 50, static_cast<uint16_t>(~vtap_checksum(ph, sizeof ph)));
  const testing::virtio_net_hdr h{testing::VIRTIO_NET_HDR_F_NEEDS_CSUM, testing::VIRTIO_NET_HDR_GSO_NONE, 0, 0, 34, 16};
  std::memcpy(in.data(), &h, sizeof h);
  const std::vector<Frame> back = cut(in);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], whole);
}

}  // namespace tap_offload_test
}  // namespace qelt
