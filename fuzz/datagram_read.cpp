// Reads arbitrary bytes as a room datagram. Whatever reads must write back and read again to
// the same header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/datagram.hpp"

using namespace velk::protocol;

// Each input that reads as a known datagram type is written out and read again; the header must
// match, and for audio the sequence number, time point, end-of-spurt flag and payload must match
// too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  auto d = Datagram::read(in);
  if (d && d->header.type != DatagramType::Unknown) {
    // Socket datagrams with a negative priority or label are not written, so their round trip is
    // not checked.
    const bool writable = d->header.type != DatagramType::Socket ||
                          (d->header.socket.priority >= 0 && d->header.socket.label >= 0);
    if (writable) {
      Bytes out;
      ByteWriter w(out);
      // A header that was read but cannot be written is a fault.
      if (!d->serialize(w)) std::abort();
      auto again = Datagram::read(out);
      if (!again || !(again->header == d->header)) std::abort();
      if (d->header.type == DatagramType::Audio) {
        if (again->audio.sequence_number != d->audio.sequence_number ||
            again->audio.time_point != d->audio.time_point ||
            again->audio.is_end_of_spurt != d->audio.is_end_of_spurt ||
            !std::equal(again->audio.payload.begin(), again->audio.payload.end(), d->audio.payload.begin(),
                        d->audio.payload.end()))
          std::abort();
      }
    }
  }
  return 0;
}
