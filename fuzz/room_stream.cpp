// The room stream as the service sends it: arbitrary bytes cut into arrivals, framed with the
// room's bounded framer, unpacked and passed through the room filter (without a cipher and with
// one), as the room's reader does; the cipher then sees each delivered event. Every delivered
// event must be valid UTF-8 JSON text with one event name, and the framing must not depend on
// how the bytes arrived.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/cipher.hpp"
#include "protocol/codec.hpp"
#include "protocol/value.hpp"
#include "room/crypto_filter.hpp"
#include "room/filter.hpp"

using namespace velk;

namespace {

struct NoCallbacks final : crypto::RoomCallbacks {
  crypto::CryptoResult<void> set_user_data(uint32_t, crypto::ByteView) override { return {}; }
  void resend_user_data() override {}
};

struct Run {
  std::vector<std::string> events;
  std::size_t frames = 0;
  bool failed = false;
};

Run feed(protocol::ByteView in, std::size_t step, const std::shared_ptr<room::RpcFilter>& rpc,
         const std::shared_ptr<crypto::CipherState>& cipher) {
  Run out;
  room::RoomFilter filter(rpc, std::weak_ptr<room::Room>{});
  protocol::StreamBuffer buffer;
  protocol::MsgPackBytesDecoder decoder(4096);  // a small bound, so that the fuzzer reaches it
  for (std::size_t i = 0; i < in.size() && !out.failed; i += step) {
    buffer.append(in.subspan(i, std::min(step, in.size() - i)));
    for (;;) {
      auto frame = decoder.decode(buffer);
      if (!frame) {
        out.failed = true;
        break;
      }
      if (!frame.value()) break;
      if (frame.value()->size() > 4096) std::abort();
      ++out.frames;
      auto value = protocol::unpack_value(*frame.value(), protocol::kDefaultMaxDepth);
      if (!value) continue;
      auto text = filter.filter_incoming(value.value().get());
      if (!text) continue;
      if (!protocol::is_valid_utf8(*text)) std::abort();
      auto j = nlohmann::json::parse(*text, nullptr, false);
      if (j.is_discarded() || !j.is_object() || j.empty()) std::abort();
      if (j.contains("RoomStatusChanged")) std::abort();  // only the library reports its status
      if (cipher) (void)cipher->with([&](crypto::CipherImpl& impl) { impl.on_event(*text); });
      out.events.push_back(std::move(*text));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 97;
  protocol::ByteView in(data + 1, size - 1);

  auto plain = std::make_shared<room::NoFilter>();
  Run whole = feed(in, in.size() ? in.size() : 1, plain, nullptr);
  Run split = feed(in, step, plain, nullptr);
  if (whole.frames != split.frames || whole.failed != split.failed || whole.events != split.events) std::abort();

  static NoCallbacks callbacks;
  crypto::MasterKey::KeyBytes key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 11 + 3);
  auto impl = crypto::CipherImpl::create(callbacks, crypto::MasterKey::from_bytes(key));
  if (!impl) return 0;
  auto state = std::make_shared<crypto::CipherState>(std::move(*impl));
  (void)feed(in, step, std::make_shared<room::CryptoRpcFilter>(state), state);
  return 0;
}
