// Reads HTTP/3 frames off a receive stream without ever reading past the
// frame it yields, so the stream can be handed over raw afterwards.
#pragma once

#include "transport/frame.hpp"
#include "util/log.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace velk::transport {

// Stream: anything with `awaitable<Result<std::optional<Bytes>, E>> read_chunk(size_t max)`
// (nullopt at the end of the stream).
template <class Stream>
class BasicFrameReader {
 public:
  explicit BasicFrameReader(Stream stream) : stream_(std::move(stream)) {}

  // A frame, a frame error, or nullopt when the stream ended cleanly between frames.
  // Read errors end the stream like a clean end.
  asio::awaitable<std::optional<Result<Frame, FrameError>>> read() {
    std::size_t need = 2;
    for (;;) {
      while (chain_.size() < need) {
        auto chunk = co_await stream_.read_chunk(need - chain_.size());
        if (!chunk || !chunk.value()) {
          if (chain_.empty()) co_return std::nullopt;
          log::get("transport")->debug("unexpected end of stream, while reading h3 frame");
          co_return Result<Frame, FrameError>(Err(FrameError::incomplete(need)));
        }
        chain_.push(std::move(*chunk.value()));
      }
      Cursor c(chain_);
      auto r = Frame::decode(c);
      if (!r && r.error().kind == FrameError::Incomplete) {
        need = static_cast<std::size_t>(r.error().value);
        continue;
      }
      chain_.advance(c.consumed());
      co_return std::optional<Result<Frame, FrameError>>(std::move(r));
    }
  }

  // The stream back for raw use; nothing of a later frame has been read.
  Stream into_stream() && {
    chain_.clear();
    return std::move(stream_);
  }
  Stream& stream() { return stream_; }

 private:
  Stream stream_;
  BufferChain chain_;
};

}  // namespace velk::transport
