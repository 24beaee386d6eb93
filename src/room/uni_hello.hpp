// The hello that opens every socket stream the room service pushes (who sent
// it, on which socket), read off the front of an incoming stream.
#pragma once

#include "protocol/api.hpp"
#include "protocol/codec.hpp"
#include "transport/webtransport.hpp"

#include <asio/awaitable.hpp>

#include <optional>

namespace velk::room {

struct UniHelloRead {
  protocol::api::UniHello hello;
  protocol::StreamBuffer buffered;  // bytes read after the hello
};

// The stream's hello and what was read past it; nullopt (logged) when the
// stream ends or its first message is not a hello.
asio::awaitable<std::optional<UniHelloRead>> read_uni_hello(transport::UniStream& stream);

}  // namespace velk::room
