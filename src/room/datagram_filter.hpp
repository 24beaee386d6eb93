// The datagram path of a room, beside its message filters: the one place where
// a datagram the application sends is read, stamped with the own peer id,
// encrypted with the room's cipher and given its session's prefix, and where a
// received datagram is checked against its session, read and decrypted. Each
// datagram is read once on its way.
#pragma once

#include "crypto/cipher.hpp"
#include "protocol/datagram.hpp"
#include "transport/buffer_chain.hpp"
#include "transport/webtransport.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace velk::room {

struct DatagramError {
  enum Kind {
    ForeignSender,   // "datagram claims sender {}, but own peer id is {}"
    Crypto,          // the cipher's error text
    CipherUnusable,  // the cipher's lock failed earlier
  };
  Kind kind;
  std::string text;
};

// An application's datagram, read once: what follows its prefix (a
// placeholder that the session's own prefix replaces on the way out) and its
// header.
struct OutgoingDatagram {
  protocol::ByteView body;
  std::optional<protocol::DatagramHeader> header;  // nullopt: unreadable
  std::size_t head = 0;                            // type byte and header, when read

  // Nullopt when the datagram is shorter than its prefix.
  static std::optional<OutgoingDatagram> read(protocol::ByteView datagram);
  // The media header (Media, Audio, or Unknown carrying one), if any.
  const protocol::MediaHeader* media() const { return header ? header->media_header() : nullptr; }
};

// The datagram as it goes on the wire: the session's prefix, then the header
// with the own peer id when it named no sender (stamped in `datagram` too; a
// media header naming another sender is refused), then the content, encrypted
// when there is a cipher.
Result<transport::Bytes, DatagramError> seal_datagram(OutgoingDatagram& datagram, transport::SessionId session,
                                                     std::optional<protocol::PeerId> own,
                                                     crypto::CipherState* cipher);
// Sealing an application datagram that is shorter than its prefix: a cipher
// refuses it ("invalid format"); without one it cannot be sent either (nullopt:
// dropped and counted by the caller).
std::optional<DatagramError> refuse_unreadable(crypto::CipherState* cipher);

// A received datagram of the session: its room datagram read once, and the
// bytes to hand upward (prefix included; decrypted when the room has a cipher).
struct IncomingDatagram {
  protocol::Datagram datagram;
  transport::Bytes bytes;
};

struct DatagramDrop {
  std::string reason;
};

// Reads what arrived for `session`; a datagram of another session, one that
// does not read, or one the cipher refuses is dropped (the reason says why).
Result<IncomingDatagram, DatagramDrop> open_datagram(const transport::Bytes& wire, transport::SessionId session,
                                                     crypto::CipherState* cipher);

}  // namespace velk::room
