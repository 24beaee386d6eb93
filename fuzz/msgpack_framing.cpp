// Feeds arbitrary bytes to the MessagePack value framer and the socket stream decoder, whole
// and in pieces, and checks that both arrivals give the same items.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/codec.hpp"

using namespace velk::protocol;

namespace {

struct Out {
  std::vector<Bytes> items;
  bool failed = false;
};

// Appends `data` to a stream buffer `step` bytes at a time and hands every item the decoder
// yields to `take`; stops at the first decoding error.
template <class Decoder, class Take>
Out feed(ByteView data, std::size_t step, Take take) {
  Out out;
  StreamBuffer buf;
  Decoder dec;
  for (std::size_t i = 0; i < data.size(); i += step) {
    buf.append(data.subspan(i, std::min(step, data.size() - i)));
    for (;;) {
      auto r = dec.decode(buf);
      if (!r) { out.failed = true; return out; }
      if (!r->has_value()) break;
      take(out, **r);
    }
  }
  return out;
}

Out frame(ByteView data, std::size_t step) {
  return feed<MsgPackBytesDecoder>(data, step, [](Out& out, const auto& item) {
    out.items.emplace_back(item.begin(), item.end());
  });
}

Out sockets(ByteView data, std::size_t step) {
  return feed<SocketStreamDecoder>(data, step, [](Out& out, const auto& item) {
    if (auto* l = std::get_if<SocketStreamLength>(&item)) {
      Bytes header(9);
      for (int k = 0; k < 8; ++k) header[k + 1] = static_cast<std::uint8_t>(l->length >> (8 * k));
      out.items.push_back(header);
      out.items.emplace_back();
    } else {
      auto d = std::get<SocketStreamData>(item).bytes;
      if (out.items.empty()) std::abort();
      out.items.back().insert(out.items.back().end(), d.begin(), d.end());
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  const std::size_t step = size ? 1 + data[0] % 5 : 1;
  auto a = frame(in, size ? size : 1);
  auto b = frame(in, step);
  if (a.items != b.items || a.failed != b.failed) std::abort();
  std::size_t total = 0;
  for (const auto& it : a.items) total += it.size();
  if (total > size) std::abort();
  auto c = sockets(in, size ? size : 1);
  auto d = sockets(in, step);
  if (c.items != d.items || c.failed != d.failed) std::abort();
  return 0;
}
