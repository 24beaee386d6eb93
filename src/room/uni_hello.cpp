/*
 * Reads the stream's opening hello by alternating decode attempts with 4096-byte reads. Decoding
 * is tried first, so a read happens only while no whole frame is buffered, and whatever the
 * decoder leaves past the frame is returned with the hello.
 */
#include "room/uni_hello.hpp"

#include "util/log.hpp"

namespace velk::room {

asio::awaitable<std::optional<UniHelloRead>> read_uni_hello(transport::UniStream& stream) {
  protocol::StreamBuffer buffer;
  protocol::MsgPackBytesDecoder decoder;
  std::optional<std::string> failure;
  std::optional<protocol::api::UniHello> hello;
  while (!hello && !failure) {
    auto framed = decoder.decode(buffer);
    if (!framed) {
      failure = framed.error().message;
      break;
    }
    if (framed.value()) {
      auto decoded = protocol::api::UniHello::decode_msgpack(*framed.value());
      if (!decoded) failure = decoded.error().message;
      else hello = std::move(decoded.value());
      break;
    }
    auto chunk = co_await stream.read_chunk(4096);
    // A result with neither an error nor a chunk also ends the read as a failure.
    if (!chunk) failure = chunk.error().text();
    else if (!chunk.value()) failure = "failed to fill whole buffer";
    else buffer.append(protocol::ByteView(chunk.value()->data(), chunk.value()->size()));
  }
  if (!hello) {
    log::get("room")->warn("reading hello for new uni stream failed: {}", failure.value_or(""));
    co_return std::nullopt;
  }
  co_return UniHelloRead{std::move(*hello), std::move(buffer)};
}

}  // namespace velk::room
