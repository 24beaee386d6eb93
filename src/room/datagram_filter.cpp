#include "room/datagram_filter.hpp"

#include "protocol/io.hpp"

#include <cstring>
#include <vector>

namespace velk::room {

using protocol::DatagramType;

namespace {

std::string foreign_sender_message(protocol::PeerId claimed, protocol::PeerId own) {
  return "datagram claims sender " + std::to_string(claimed) + ", but own peer id is " + std::to_string(own);
}

DatagramError crypto_error(crypto::CryptoError e) {
  return {DatagramError::Crypto, std::string(crypto::error_message(e))};
}

}  // namespace

std::optional<OutgoingDatagram> OutgoingDatagram::read(protocol::ByteView datagram) {
  auto prefix = transport::datagram_prefix_size(datagram);
  if (!prefix) return std::nullopt;
  OutgoingDatagram out;
  out.body = datagram.subspan(*prefix);
  protocol::ByteReader r(out.body);
  auto header = protocol::DatagramHeader::deserialize(r);
  if (header) {
    out.header = std::move(header.value());
    out.head = r.position();
  }
  return out;
}

std::optional<DatagramError> refuse_unreadable(crypto::CipherState* cipher) {
  if (!cipher) return std::nullopt;
  return crypto_error(crypto::CryptoError::InvalidFormat);
}

Result<transport::Bytes, DatagramError> seal_datagram(OutgoingDatagram& d, transport::SessionId session,
                                                     std::optional<protocol::PeerId> own, crypto::CipherState* cipher) {
  // Stamping: only media and audio headers, and only once the own peer id is known.
  bool stamped = false;
  if (own && *own != 0 && d.header && (d.header->type == DatagramType::Media || d.header->type == DatagramType::Audio)) {
    const protocol::PeerId claimed = d.header->media.peer_id;
    if (claimed != *own) {
      if (claimed != 0) return Err(DatagramError{DatagramError::ForeignSender, foreign_sender_message(claimed, *own)});
      d.header->media.peer_id = *own;
      stamped = true;
    }
  }

  const std::size_t prefix = session.prefix_size();
  std::vector<std::uint8_t> out;
  // Stamping grows the header by at most the width of a peer id.
  out.reserve(prefix + d.body.size() + 5 + (cipher ? crypto::kDatagramOverhead : 0));
  out.resize(prefix);
  session.write_prefix(out.data());

  // The head (type byte and header) goes in first; the content follows it,
  // copied or encrypted straight from the application's buffer.
  protocol::ByteView content = d.body;
  if (stamped) {
    protocol::ByteWriter w(out);
    (void)d.header->serialize(w);  // into a growable buffer: cannot fail
    content = d.body.subspan(d.head);
  } else if (d.header) {
    out.insert(out.end(), d.body.begin(), d.body.begin() + static_cast<std::ptrdiff_t>(d.head));
    content = d.body.subspan(d.head);
  }
  const std::size_t head = out.size() - prefix;

  if (!cipher) {
    out.insert(out.end(), content.begin(), content.end());
    return transport::Bytes(std::move(out));
  }
  // The header as read serves the cipher for media, audio and socket datagrams; others
  // (unknown kinds, unreadable headers) the cipher measures itself.
  const bool measured = d.header && d.header->type != DatagramType::Unknown;
  if (!measured) content = d.body;  // unchanged: never stamped
  out.resize(prefix + (measured ? head : 0) + content.size() + crypto::kDatagramOverhead);
  const crypto::MutableByteView room(out.data() + prefix, out.size() - prefix);
  std::optional<crypto::CryptoResult<std::size_t>> n;
  try {
    n = cipher->with([&](crypto::CipherImpl& impl) {
      return measured ? impl.encrypt_datagram(crypto::ByteView(out.data() + prefix, head), content, room)
                      : impl.encrypt_datagram(content, room);
    });
  } catch (...) {
  }
  if (!n) return Err(DatagramError{DatagramError::CipherUnusable, "cipher state is unusable after an earlier failure"});
  if (!*n) return Err(crypto_error(n->error()));
  out.resize(prefix + **n);
  return transport::Bytes(std::move(out));
}

Result<IncomingDatagram, DatagramDrop> open_datagram(const transport::Bytes& wire, transport::SessionId session,
                                                     crypto::CipherState* cipher) {
  const protocol::ByteView all(wire.data(), wire.size());
  auto body = session.open(all);
  if (!body) return Err(DatagramDrop{"its prefix is cut off or names another session"});
  auto read = protocol::Datagram::read(*body);
  if (!read) return Err(DatagramDrop{read.error().message()});
  IncomingDatagram in{std::move(read.value()), wire};
  const auto* media = in.datagram.header.media_header();
  // Media datagrams travel unchanged; socket datagrams are never sealed.
  if (!cipher || !media || in.datagram.header.type == DatagramType::Media) return in;
  const std::size_t prefix = all.size() - body->size();
  std::vector<std::uint8_t> out(all.size());
  std::memcpy(out.data(), all.data(), prefix);
  std::optional<crypto::CryptoResult<std::size_t>> n;
  try {
    n = cipher->with([&](crypto::CipherImpl& impl) {
      return impl.decrypt_datagram(media->peer_id, *body, crypto::MutableByteView(out.data() + prefix, body->size()));
    });
  } catch (...) {
  }
  if (!n) return Err(DatagramDrop{"the cipher is unusable"});
  if (!*n) return Err(DatagramDrop{std::string(crypto::error_message(n->error()))});
  out.resize(prefix + **n);
  in.bytes = transport::Bytes(std::move(out));
  return in;
}

}  // namespace velk::room
