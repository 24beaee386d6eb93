// Per-datagram cost of end-to-end encryption against raw Nettle AES-256-GCM on the same sizes.
// The raw baseline sets the nonce, hashes the same authenticated data and seals/opens the same
// content with a key schedule made once; ours adds the header walk, the framing, the peer table
// lookup and the replay window. The ratios are printed at the end of the run.
#include <benchmark/benchmark.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crypto/cipher.hpp"
#include "crypto/crypto.hpp"
#include "room/datagram_filter.hpp"

namespace {

using namespace velk::crypto;

constexpr uint32_t kPeer = 7;
constexpr size_t kBatch = 4096;

MasterKeyRef bench_master() {
  MasterKey::KeyBytes k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 3 + 1);
  return MasterKey::from_bytes(k);
}

OwnKey::Material bench_material() {
  OwnKey::Material m{};
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i ^ 0x5A);
  return m;
}

// An audio datagram after its prefix with a payload of n bytes: type, peer id, one position,
// the content map (two uint32 fields and the payload).
Bytes voice_datagram(size_t n) {
  Bytes d{0x01, 0xCE, 0, 0, 0, 7, 0x91, 0x94, 0x01, 0x10, 0xD0, 0xE0, 0x30, 0x83, 0x01, 0xCE, 0, 0, 7, 8,
          0x02, 0xCE, 0x11, 0x22, 0x33, 0x44, 0x04};
  if (n <= 0xFF) {
    d.push_back(0xC4);
    d.push_back(static_cast<uint8_t>(n));
  } else {
    d.push_back(0xC5);
    d.push_back(static_cast<uint8_t>(n >> 8));
    d.push_back(static_cast<uint8_t>(n));
  }
  for (size_t i = 0; i < n; ++i) d.push_back(static_cast<uint8_t>(i * 31));
  return d;
}

// Header of voice_datagram plus the encrypted-content prefix, as authenticated data.
constexpr size_t kAadSize = 13 + 8 + 3;

struct RawGcm {
  gcm_aes256_ctx ctx;
  RawGcm() {
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
    gcm_aes256_set_key(&ctx, key);
  }
};

void BM_RawNettleEncrypt(benchmark::State& state) {
  const size_t content = static_cast<size_t>(state.range(0)) + 14;
  RawGcm g;
  std::vector<uint8_t> aad(kAadSize, 0x11), in(content, 0x22), out(content + kTagSize);
  uint32_t counter = 0;
  for (auto _ : state) {
    const Nonce nonce = make_nonce(++counter, DataKind::Datagram);
    gcm_aes256_set_iv(&g.ctx, nonce.size(), nonce.data());
    gcm_aes256_update(&g.ctx, aad.size(), aad.data());
    gcm_aes256_encrypt(&g.ctx, content, out.data(), in.data());
    gcm_aes256_digest(&g.ctx, kTagSize, out.data() + content);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_RawNettleDecrypt(benchmark::State& state) {
  const size_t content = static_cast<size_t>(state.range(0)) + 14;
  RawGcm g;
  std::vector<uint8_t> aad(kAadSize, 0x11), in(content, 0x22), sealed(content + kTagSize), out(content);
  const Nonce nonce = make_nonce(1, DataKind::Datagram);
  gcm_aes256_set_iv(&g.ctx, nonce.size(), nonce.data());
  gcm_aes256_update(&g.ctx, aad.size(), aad.data());
  gcm_aes256_encrypt(&g.ctx, content, sealed.data(), in.data());
  gcm_aes256_digest(&g.ctx, kTagSize, sealed.data() + content);
  for (auto _ : state) {
    uint8_t tag[kTagSize];
    gcm_aes256_set_iv(&g.ctx, nonce.size(), nonce.data());
    gcm_aes256_update(&g.ctx, aad.size(), aad.data());
    gcm_aes256_decrypt(&g.ctx, content, out.data(), sealed.data());
    gcm_aes256_digest(&g.ctx, kTagSize, tag);
    benchmark::DoNotOptimize(memeql_sec(tag, sealed.data() + content, kTagSize));
  }
}

void BM_EncryptDatagram(benchmark::State& state) {
  const auto master = bench_master();
  Encryption enc(OwnKey::with_keying_material(*master, bench_material()));
  const Bytes d = voice_datagram(static_cast<size_t>(state.range(0)));
  Bytes out(d.size() + kDatagramOverhead);
  for (auto _ : state) {
    auto n = enc.encrypt_datagram(d, MutableByteView(out));
    benchmark::DoNotOptimize(n);
  }
}

// Decrypts a batch of distinct datagrams (every counter once, as on the wire); the receiver
// is re-keyed outside the timing when the batch has been used up.
void BM_DecryptDatagram(benchmark::State& state) {
  const auto master = bench_master();
  Encryption enc(OwnKey::with_keying_material(*master, bench_material()));
  const Bytes announce = *enc.encrypt_user_data(Bytes{0xC0});
  const Bytes d = voice_datagram(static_cast<size_t>(state.range(0)));
  std::vector<Bytes> batch;
  for (size_t i = 0; i < kBatch; ++i) batch.push_back(*enc.encrypt_datagram(d));
  Bytes out(d.size() + kDatagramOverhead);
  auto dec = std::make_unique<Decryption>(master);
  (void)dec->decrypt_user_data(kPeer, announce);
  size_t i = 0;
  for (auto _ : state) {
    if (i == kBatch) {
      state.PauseTiming();
      dec = std::make_unique<Decryption>(master);
      (void)dec->decrypt_user_data(kPeer, announce);
      i = 0;
      state.ResumeTiming();
    }
    auto n = dec->decrypt_datagram(kPeer, batch[i++], MutableByteView(out));
    if (!n) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(n);
  }
}

// Encrypt and decrypt of one voice datagram, the full cost one packet adds end to end.
void BM_RoundTripDatagram(benchmark::State& state) {
  const auto master = bench_master();
  Encryption enc(OwnKey::with_keying_material(*master, bench_material()));
  Decryption dec(master);
  (void)dec.decrypt_user_data(kPeer, *enc.encrypt_user_data(Bytes{0xC0}));
  const Bytes d = voice_datagram(static_cast<size_t>(state.range(0)));
  Bytes sealed(d.size() + kDatagramOverhead), out(d.size() + kDatagramOverhead);
  for (auto _ : state) {
    auto n = enc.encrypt_datagram(d, MutableByteView(sealed));
    auto m = dec.decrypt_datagram(kPeer, ByteView(sealed.data(), *n), MutableByteView(out));
    if (!m) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(m);
  }
}

struct NoRoom : RoomCallbacks {
  CryptoResult<void> set_user_data(uint32_t, ByteView) override { return {}; }
  void resend_user_data() override {}
};

// A sender and a receiver of one room, the sender announced to the receiver as kPeer.
struct KeyedPair {
  NoRoom none;
  CipherState sender{std::move(*CipherImpl::create(none, bench_master()))};
  CipherState receiver{std::move(*CipherImpl::create(none, bench_master()))};
  KeyedPair() {
    const Bytes announce = sender.with([](CipherImpl& c) { return c.outgoing_user_data(Bytes{0xC0}); })->value_or(Bytes{});
    (void)receiver.with([&](CipherImpl& c) { return c.incoming_user_data(kPeer, announce); });
  }
};

// A voice datagram of `size` bytes behind session 0's one-byte prefix.
Bytes prefixed_voice_datagram(size_t size) {
  Bytes d{0x00};
  const Bytes body = voice_datagram(size);
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

// The cipher's share of a room's round trip: its state locked for each item, the session
// prefix kept, a new buffer per item.
void BM_CipherRoundTrip(benchmark::State& state) {
  KeyedPair pair;
  CipherState& sender = pair.sender;
  CipherState& receiver = pair.receiver;
  const Bytes d = prefixed_voice_datagram(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Bytes sealed(d.size() + kDatagramOverhead);
    sealed[0] = d[0];
    auto n = *sender.with([&](CipherImpl& c) {
      return c.encrypt_datagram(ByteView(d).subspan(1), MutableByteView(sealed).subspan(1));
    });
    sealed.resize(1 + *n);
    Bytes opened(sealed.size());
    opened[0] = sealed[0];
    auto m = *receiver.with([&](CipherImpl& c) {
      return c.decrypt_datagram(kPeer, ByteView(sealed).subspan(1), MutableByteView(opened).subspan(1));
    });
    if (!m) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(opened);
  }
}

// The whole round trip as a room makes it, through its datagram filter: the application's
// datagram read, sealed into a new buffer behind the session's prefix under the sender's
// cipher lock, then read and opened into a new buffer under the receiver's.
void BM_RoomFilterRoundTrip(benchmark::State& state) {
  KeyedPair pair;
  CipherState& sender = pair.sender;
  CipherState& receiver = pair.receiver;
  const Bytes d = prefixed_voice_datagram(static_cast<size_t>(state.range(0)));
  const velk::transport::SessionId session{};
  for (auto _ : state) {
    auto read = velk::room::OutgoingDatagram::read(ByteView(d));
    auto sealed = velk::room::seal_datagram(*read, session, std::nullopt, &sender);
    if (!sealed) state.SkipWithError("encryption failed");
    auto opened = velk::room::open_datagram(sealed.value(), session, &receiver);
    if (!opened) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(opened);
  }
}

void BM_RawNettleRoundTrip(benchmark::State& state) {
  const size_t content = static_cast<size_t>(state.range(0)) + 14;
  RawGcm g;
  std::vector<uint8_t> aad(kAadSize, 0x11), in(content, 0x22), sealed(content + kTagSize), out(content);
  uint32_t counter = 0;
  for (auto _ : state) {
    const Nonce nonce = make_nonce(++counter, DataKind::Datagram);
    gcm_aes256_set_iv(&g.ctx, nonce.size(), nonce.data());
    gcm_aes256_update(&g.ctx, aad.size(), aad.data());
    gcm_aes256_encrypt(&g.ctx, content, sealed.data(), in.data());
    gcm_aes256_digest(&g.ctx, kTagSize, sealed.data() + content);
    uint8_t tag[kTagSize];
    gcm_aes256_set_iv(&g.ctx, nonce.size(), nonce.data());
    gcm_aes256_update(&g.ctx, aad.size(), aad.data());
    gcm_aes256_decrypt(&g.ctx, content, out.data(), sealed.data());
    gcm_aes256_digest(&g.ctx, kTagSize, tag);
    benchmark::DoNotOptimize(memeql_sec(tag, sealed.data() + content, kTagSize));
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int n : {40, 160, 400, 1000}) b->Arg(n);
}

BENCHMARK(BM_RawNettleEncrypt)->Apply(sizes);
BENCHMARK(BM_EncryptDatagram)->Apply(sizes);
BENCHMARK(BM_RawNettleDecrypt)->Apply(sizes);
BENCHMARK(BM_DecryptDatagram)->Apply(sizes);
BENCHMARK(BM_RawNettleRoundTrip)->Apply(sizes);
BENCHMARK(BM_RoundTripDatagram)->Apply(sizes);
BENCHMARK(BM_CipherRoundTrip)->Apply(sizes);
BENCHMARK(BM_RoomFilterRoundTrip)->Apply(sizes);

// Console output plus, at the end, ours divided by the raw baseline of the same payload size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::pair<const char*, const char*> pairs[] = {{"BM_EncryptDatagram", "BM_RawNettleEncrypt"},
                                                         {"BM_DecryptDatagram", "BM_RawNettleDecrypt"},
                                                         {"BM_RoundTripDatagram", "BM_RawNettleRoundTrip"},
                                                         {"BM_CipherRoundTrip", "BM_RawNettleRoundTrip"},
                                                         {"BM_RoomFilterRoundTrip", "BM_RawNettleRoundTrip"}};
    std::printf("\nratio to raw Nettle AES-256-GCM (same content size, same run):\n");
    for (const auto& [ours, raw] : pairs) {
      for (int n : {40, 160, 400, 1000}) {
        const std::string suffix = "/" + std::to_string(n);
        auto a = times_.find(ours + suffix);
        auto b = times_.find(raw + suffix);
        if (a == times_.end() || b == times_.end() || b->second <= 0) continue;
        std::printf("  %-22s payload %4d: %.2fx (%.0f ns vs %.0f ns)\n", ours, n, a->second / b->second, a->second,
                    b->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
