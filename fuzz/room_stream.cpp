// The room stream as the service sends it: arbitrary bytes cut into arrivals, framed with the
// room's bounded framer and unpacked as the room's reader does; each event's JSON form, the
// room filter over it (with the cipher's incoming hooks as its RPC filter) and the cipher's
// hooks on what the service relays (user data and messages of any peer id named in the event)
// and on the event text. The framing must not depend on how the bytes arrived, no frame may
// exceed the bound, and every JSON text must be valid UTF-8 (the filter's also valid JSON).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "crypto/cipher.hpp"
#include "protocol/codec.hpp"
#include "protocol/value.hpp"
#include "room/filter.hpp"

#include <nlohmann/json.hpp>

using namespace velk;

namespace {

constexpr std::size_t kBound = 4096;  // small, so that the fuzzer reaches it

struct NoCallbacks final : crypto::RoomCallbacks {
  crypto::CryptoResult<void> set_user_data(uint32_t, crypto::ByteView) override { return {}; }
  void resend_user_data() override {}
};

// The cipher's incoming hooks as the room filter's RPC filter (as a password room has it).
struct CipherHooks final : room::RpcFilter {
  crypto::CipherImpl* cipher = nullptr;
  std::optional<protocol::Bytes> outgoing_user_data(protocol::ByteView d) override { return protocol::Bytes(d.begin(), d.end()); }
  std::optional<protocol::Bytes> outgoing_message(protocol::ByteView d) override { return protocol::Bytes(d.begin(), d.end()); }
  std::optional<protocol::Bytes> incoming_user_data(protocol::PeerId peer, protocol::ByteView d) override {
    if (!cipher) return protocol::Bytes(d.begin(), d.end());
    auto r = cipher->incoming_user_data(peer, d);
    if (!r) return std::nullopt;
    return std::move(r.value());
  }
  std::optional<protocol::Bytes> incoming_message(protocol::PeerId peer, protocol::ByteView d) override {
    if (!cipher) return protocol::Bytes(d.begin(), d.end());
    auto r = cipher->incoming_message(peer, d);
    if (!r) return std::nullopt;
    return std::move(r.value());
  }
};

// The room's side of the filter: a hello, an own peer id and a count of dropped events.
struct FakeRoom final : room::FilterRoomState {
  protocol::api::HelloRoom hello;
  protocol::PeerId own = 0;
  std::uint64_t dropped = 0;
  void edit_hello(const std::function<void(protocol::api::HelloRoom&)>& edit) override { edit(hello); }
  void set_own_peer_id(protocol::PeerId id) override { own = id; }
  void count_dropped_event() override { ++dropped; }
};

// The cipher's incoming hooks on every bin value of the event's first field map, with the
// peer id the map names (as the room's filter hands user data and messages over).
void through_cipher(crypto::CipherImpl& cipher, const msgpack::object& event, const std::string& text) {
  if (event.type == msgpack::type::MAP && event.via.map.size > 0 && event.via.map.ptr[0].val.type == msgpack::type::MAP) {
    const auto& fields = event.via.map.ptr[0].val.via.map;
    std::uint32_t peer = 0;
    for (std::uint32_t i = 0; i < fields.size; ++i)
      if (fields.ptr[i].val.type == msgpack::type::POSITIVE_INTEGER) peer = static_cast<std::uint32_t>(fields.ptr[i].val.via.u64);
    for (std::uint32_t i = 0; i < fields.size; ++i) {
      const auto& v = fields.ptr[i].val;
      if (v.type != msgpack::type::BIN) continue;
      crypto::ByteView bytes(reinterpret_cast<const std::uint8_t*>(v.via.bin.ptr), v.via.bin.size);
      (void)cipher.incoming_user_data(peer, bytes);
      (void)cipher.incoming_message(peer, bytes);
      std::vector<std::uint8_t> out(bytes.size());
      (void)cipher.decrypt_datagram(peer, bytes, crypto::MutableByteView(out));
    }
  }
  cipher.on_event(text);
}

struct Run {
  std::vector<protocol::Bytes> frames;
  bool failed = false;
};

Run feed(protocol::ByteView in, std::size_t step, crypto::CipherImpl* cipher) {
  Run out;
  auto hooks = std::make_shared<CipherHooks>();
  hooks->cipher = cipher;
  auto state = std::make_shared<FakeRoom>();
  room::RoomFilter filter(hooks, state);
  protocol::StreamBuffer buffer;
  protocol::MsgPackBytesDecoder decoder(kBound);
  for (std::size_t i = 0; i < in.size() && !out.failed; i += step) {
    buffer.append(in.subspan(i, std::min(step, in.size() - i)));
    for (;;) {
      auto frame = decoder.decode(buffer);
      if (!frame) {
        out.failed = true;
        break;
      }
      if (!frame.value()) break;
      if (frame.value()->size() > kBound) std::abort();
      out.frames.emplace_back(frame.value()->begin(), frame.value()->end());
      auto value = protocol::unpack_value(*frame.value(), protocol::kDefaultMaxDepth);
      if (!value) continue;
      if (auto filtered = filter.filter_incoming(value.value().get())) {
        if (!protocol::is_valid_utf8(*filtered)) std::abort();
        if (nlohmann::json::parse(*filtered, nullptr, false).is_discarded()) std::abort();
        if (cipher) cipher->on_event(*filtered);
      }
      auto json = protocol::msgpack_to_json(value.value().get());
      if (!json) continue;
      const std::string text = json->dump(-1, ' ', false, protocol::Json::error_handler_t::replace);
      if (!protocol::is_valid_utf8(text)) std::abort();
      if (cipher) through_cipher(*cipher, value.value().get(), text);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 97;
  protocol::ByteView in(data + 1, size - 1);

  Run whole = feed(in, in.size() ? in.size() : 1, nullptr);
  // One cipher for the run (making one derives a key): its peer table only holds what the
  // inputs could authenticate, which without the password is nothing.
  static NoCallbacks callbacks;
  static auto cipher = [] {
    crypto::MasterKey::KeyBytes key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 11 + 3);
    return crypto::CipherImpl::create(callbacks, crypto::MasterKey::from_bytes(key));
  }();
  Run split = feed(in, step, cipher ? &*cipher : nullptr);
  if (whole.frames != split.frames || whole.failed != split.failed) std::abort();
  return 0;
}
