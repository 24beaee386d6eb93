#include "crypto/utils.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace velk::crypto {

Nonce make_nonce(uint32_t counter, DataKind kind) noexcept {
  Nonce n{};
  n[0] = static_cast<uint8_t>(counter);
  n[1] = static_cast<uint8_t>(counter >> 8);
  n[2] = static_cast<uint8_t>(counter >> 16);
  n[3] = static_cast<uint8_t>(counter >> 24);
  n[5] = static_cast<uint8_t>(static_cast<uint8_t>(kind) + 1);
  return n;
}

// ---- Reader --------------------------------------------------------------------

bool Reader::peek(uint8_t& b) const noexcept {
  if (pos_ >= data_.size()) return false;
  b = data_[pos_];
  return true;
}

bool Reader::read_be(size_t n, uint64_t& v) noexcept {
  if (remaining() < n) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += n;
  return true;
}

CryptoResult<MsgpackInt> Reader::read_int() noexcept {
  uint8_t m;
  if (!peek(m)) return Err(CryptoError::InvalidFormat);
  const size_t start = pos_;
  MsgpackInt r;
  if (m <= 0x7F) {
    ++pos_;
    r.bits = m;
    return r;
  }
  if (m >= 0xE0) {
    ++pos_;
    r.negative = true;
    r.bits = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(m)));
    return r;
  }
  size_t width = 0;
  bool is_signed = false;
  switch (m) {
    case 0xCC: width = 1; break;
    case 0xCD: width = 2; break;
    case 0xCE: width = 4; break;
    case 0xCF: width = 8; break;
    case 0xD0: width = 1; is_signed = true; break;
    case 0xD1: width = 2; is_signed = true; break;
    case 0xD2: width = 4; is_signed = true; break;
    case 0xD3: width = 8; is_signed = true; break;
    default: return Err(CryptoError::InvalidFormat);
  }
  ++pos_;
  uint64_t v;
  if (!read_be(width, v)) {
    pos_ = start;
    return Err(CryptoError::InvalidFormat);
  }
  if (is_signed) {
    const unsigned shift = static_cast<unsigned>(64 - 8 * width);
    const int64_t s = static_cast<int64_t>(v << shift) >> shift;  // sign-extend
    r.negative = s < 0;
    r.bits = static_cast<uint64_t>(s);
  } else {
    r.bits = v;
  }
  return r;
}

CryptoResult<uint64_t> Reader::read_uint() noexcept {
  const size_t start = pos_;
  auto r = read_int();
  if (!r) return Err(r.error());
  if (r->negative) {
    pos_ = start;
    return Err(CryptoError::InvalidFormat);
  }
  return r->bits;
}

CryptoResult<uint32_t> Reader::read_len_header(uint8_t fix_lo, uint8_t fix_hi, uint8_t m16, uint8_t m32) noexcept {
  uint8_t m;
  if (!peek(m)) return Err(CryptoError::InvalidFormat);
  const size_t start = pos_;
  if (m >= fix_lo && m <= fix_hi) {
    ++pos_;
    return static_cast<uint32_t>(m - fix_lo);
  }
  size_t width;
  if (m == m16) width = 2;
  else if (m == m32) width = 4;
  else return Err(CryptoError::InvalidFormat);
  ++pos_;
  uint64_t v;
  if (!read_be(width, v)) {
    pos_ = start;
    return Err(CryptoError::InvalidFormat);
  }
  return static_cast<uint32_t>(v);
}

CryptoResult<uint32_t> Reader::read_array_header() noexcept { return read_len_header(0x90, 0x9F, 0xDC, 0xDD); }
CryptoResult<uint32_t> Reader::read_map_header() noexcept { return read_len_header(0x80, 0x8F, 0xDE, 0xDF); }

CryptoResult<uint32_t> Reader::read_bin_header() noexcept {
  uint8_t m;
  if (!peek(m)) return Err(CryptoError::InvalidFormat);
  size_t width;
  switch (m) {
    case 0xC4: width = 1; break;
    case 0xC5: width = 2; break;
    case 0xC6: width = 4; break;
    default: return Err(CryptoError::InvalidFormat);
  }
  const size_t start = pos_;
  ++pos_;
  uint64_t v;
  if (!read_be(width, v)) {
    pos_ = start;
    return Err(CryptoError::InvalidFormat);
  }
  return static_cast<uint32_t>(v);
}

CryptoResult<ByteView> Reader::take(size_t n) noexcept {
  if (remaining() < n) return Err(CryptoError::UnexpectedEnd);
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

CryptoResult<void> Reader::skip_objects(uint64_t n) noexcept {
  const size_t start = pos_;
  auto fail = [&]() -> CryptoResult<void> {
    pos_ = start;
    return Err(CryptoError::InvalidFormat);
  };
  auto skip_bytes = [&](uint64_t len) {
    if (remaining() < len) return false;
    pos_ += static_cast<size_t>(len);
    return true;
  };
  while (n > 0) {
    --n;
    uint8_t m;
    if (!peek(m)) return fail();
    ++pos_;
    uint64_t len = 0;
    bool ok = true;
    if (m <= 0x7F || m >= 0xE0) {
      // fixints
    } else if (m <= 0x8F) {
      n += 2ull * (m & 0x0F);
    } else if (m <= 0x9F) {
      n += (m & 0x0F);
    } else if (m <= 0xBF) {
      ok = skip_bytes(m & 0x1F);
    } else {
      switch (m) {
        case 0xC0: case 0xC2: case 0xC3: break;
        case 0xC1: return fail();
        case 0xC4: case 0xD9: ok = read_be(1, len) && skip_bytes(len); break;
        case 0xC5: case 0xDA: ok = read_be(2, len) && skip_bytes(len); break;
        case 0xC6: case 0xDB: ok = read_be(4, len) && skip_bytes(len); break;
        case 0xC7: ok = read_be(1, len) && skip_bytes(len + 1); break;
        case 0xC8: ok = read_be(2, len) && skip_bytes(len + 1); break;
        case 0xC9: ok = read_be(4, len) && skip_bytes(len + 1); break;
        case 0xCA: ok = skip_bytes(4); break;
        case 0xCB: ok = skip_bytes(8); break;
        case 0xCC: case 0xD0: ok = skip_bytes(1); break;
        case 0xCD: case 0xD1: ok = skip_bytes(2); break;
        case 0xCE: case 0xD2: ok = skip_bytes(4); break;
        case 0xCF: case 0xD3: ok = skip_bytes(8); break;
        case 0xD4: ok = skip_bytes(2); break;
        case 0xD5: ok = skip_bytes(3); break;
        case 0xD6: ok = skip_bytes(5); break;
        case 0xD7: ok = skip_bytes(9); break;
        case 0xD8: ok = skip_bytes(17); break;
        case 0xDC: ok = read_be(2, len); n += len; break;
        case 0xDD: ok = read_be(4, len); n += len; break;
        case 0xDE: ok = read_be(2, len); n += 2 * len; break;
        case 0xDF: ok = read_be(4, len); n += 2 * len; break;
        default: return fail();
      }
    }
    if (!ok) return fail();
  }
  return {};
}

// ---- Writer --------------------------------------------------------------------

void Writer::put(ByteView bytes) noexcept {
  if (!bytes.empty()) std::memcpy(out_.data() + pos_, bytes.data(), bytes.size());
  pos_ += bytes.size();
}

void Writer::put_tagged(uint8_t tag, uint64_t v, size_t bytes) noexcept {
  uint8_t* p = out_.data() + pos_;
  p[0] = tag;
  for (size_t i = 0; i < bytes; ++i) p[1 + i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
  pos_ += 1 + bytes;
}

void Writer::put_uint(uint64_t v) noexcept {
  if (v < 0x80) {
    out_[pos_++] = static_cast<uint8_t>(v);
  } else if (v <= 0xFF) {
    put_tagged(0xCC, v, 1);
  } else if (v <= 0xFFFF) {
    put_tagged(0xCD, v, 2);
  } else if (v <= 0xFFFFFFFFull) {
    put_uint32_form(static_cast<uint32_t>(v));
  } else {
    put_tagged(0xCF, v, 8);
  }
}

void Writer::put_uint32_form(uint32_t v) noexcept { put_tagged(0xCE, v, 4); }

void Writer::put_bin_header(uint32_t len) noexcept {
  if (len <= 0xFF) {
    put_tagged(0xC4, len, 1);
  } else if (len <= 0xFFFF) {
    put_tagged(0xC5, len, 2);
  } else {
    put_tagged(0xC6, len, 4);
  }
}

size_t uint_size(uint64_t v) noexcept {
  if (v < 0x80) return 1;
  if (v <= 0xFF) return 2;
  if (v <= 0xFFFF) return 3;
  if (v <= 0xFFFFFFFFull) return 5;
  return 9;
}

size_t bin_header_size(uint64_t len) noexcept {
  if (len <= 0xFF) return 2;
  if (len <= 0xFFFF) return 3;
  return 5;
}

// ---- headers -------------------------------------------------------------------

CryptoResult<HeaderResult> read_header(ByteView data, uint32_t count) noexcept {
  HeaderResult r{false, Reader(data)};
  if (data.size() < kEncryptedMessageMagic.size() ||
      std::memcmp(data.data(), kEncryptedMessageMagic.data(), kEncryptedMessageMagic.size()) != 0) {
    return r;
  }
  r.reader = Reader(data, kEncryptedMessageMagic.size());
  auto n = r.reader.read_array_header();
  if (!n || *n != count) return Err(CryptoError::InvalidFormat);
  r.encrypted = true;
  return r;
}

bool process_datagram_header(Reader& reader) noexcept {
  Reader r = reader;
  auto entries = r.read_map_header();
  if (!entries || *entries != 1) return false;
  if (r.remaining() == 0 || r.rest()[0] != 0x06) return false;
  (void)r.take(1);
  auto elems = r.read_array_header();
  if (!elems || *elems != 3) return false;
  auto magic = r.read_int();
  if (!magic || magic->negative || magic->bits != kDatagramMagic) return false;
  reader = r;
  return true;
}

CryptoResult<ByteView> read_bytes(Reader& reader) noexcept {
  const size_t start = reader.position();
  auto len = reader.read_bin_header();
  if (!len) return Err(len.error());
  auto bytes = reader.take(*len);
  if (!bytes) {
    reader = Reader(reader.data(), start);
    return Err(bytes.error());
  }
  return *bytes;
}

// ---- random source ---------------------------------------------------------------

namespace {

CryptoResult<void> fill_from_device(uint8_t* p, size_t n) noexcept {
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(CryptoError::RandomFailure);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      return Err(CryptoError::RandomFailure);
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  ::close(fd);
  return {};
}

std::atomic<int> failing_draws{0};

}  // namespace

void fail_next_random_draws(int n) noexcept { failing_draws.store(n); }

CryptoResult<void> fill_random(MutableByteView out) noexcept {
  for (int left = failing_draws.load(); left > 0;) {
    if (failing_draws.compare_exchange_weak(left, left - 1)) return Err(CryptoError::RandomFailure);
  }
  uint8_t* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) return fill_from_device(p, n);
      return Err(CryptoError::RandomFailure);
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

void secure_wipe(void* p, size_t n) noexcept {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

}  // namespace velk::crypto
