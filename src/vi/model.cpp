/*
 * Loads a gzip-compressed tar archive of denoising network weights into a shared immutable Model.
 * load_model inflates the archive, collects regular files by base name and parses config.ini into
 * SignalParams, accepting only the parameter values the networks are built for. It derives ERB
 * band widths and checks that they cover the spectrum, then parses the three tensor files and
 * checks that each holds every expected tensor with the expected element count. Any failure
 * returns an error string instead of a model, and each success increments a process-wide counter
 * that model_load_count reads.
 */
#include "vi/model.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <sstream>

namespace velk::vi {
namespace {

// Relaxed atomic: only a count, with no ordering against other data.
std::atomic<std::uint64_t> g_loads{0};

Result<std::vector<std::uint8_t>, std::string> gunzip(std::span<const std::uint8_t> in) {
  z_stream zs{};
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Err(std::string("gzip: cannot initialise"));
  std::vector<std::uint8_t> out;
  // Starts at the larger of twice the input and 64 KiB, and doubles whenever the output fills.
  out.resize(std::max<std::size_t>(in.size() * 2, 1 << 16));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (true) {
    if (zs.total_out == out.size()) out.resize(out.size() * 2);
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    // Z_BUF_ERROR means no progress; once the input is used up no more can come, so the loop
    // stops.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  out.resize(zs.total_out);
  inflateEnd(&zs);
  // Anything short of stream end, including running out of input early, is reported as an error.
  if (rc != Z_STREAM_END) return Err(std::string("gzip: corrupt or truncated archive"));
  return out;
}

// Regular files of a ustar archive by base name.
Result<std::map<std::string, std::string>, std::string> untar(const std::vector<std::uint8_t>& tar) {
  std::map<std::string, std::string> files;
  std::size_t pos = 0;
  // Walks 512-byte headers; a header starting with NUL ends the archive.
  while (pos + 512 <= tar.size()) {
    const char* h = reinterpret_cast<const char*>(tar.data() + pos);
    if (h[0] == '\0') break;
    std::string name(h, strnlen(h, 100));
    // The ustar prefix field, when set, is joined in front of the name.
    std::string prefix(h + 345, strnlen(h + 345, 155));
    if (!prefix.empty()) name = prefix + "/" + name;
    std::uint64_t size = 0;
    // Octal size field, e.g. "1750" gives 1000.
    for (int i = 124; i < 136 && h[i] != '\0' && h[i] != ' '; ++i) {
      if (h[i] < '0' || h[i] > '7') return Err(std::string("tar: bad member size"));
      size = size * 8 + static_cast<std::uint64_t>(h[i] - '0');
    }
    pos += 512;
    // Checked against the bytes left, so the member copy stays inside the buffer.
    if (size > tar.size() - pos) return Err(std::string("tar: truncated member ") + name);
    char type = h[156];
    // Only regular files are kept; other types are skipped, but their data still advances pos.
    if (type == '0' || type == '\0') {
      auto slash = name.rfind('/');
      // Keyed by base name, so a later file with the same base name replaces an earlier one.
      files[slash == std::string::npos ? name : name.substr(slash + 1)] =
          std::string(reinterpret_cast<const char*>(tar.data() + pos), size);
    }
    // Data is padded to a 512 multiple, e.g. 1000 bytes advance 1024.
    pos += (size + 511) / 512 * 512;
  }
  return files;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// section -> key -> value
std::map<std::string, std::map<std::string, std::string>> parse_ini(const std::string& text) {
  std::map<std::string, std::map<std::string, std::string>> ini;
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    line = trim(line);
    // Lines starting with # or ; are comments.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Keys before any section header go under the empty section name; a repeated key keeps its
    // last value.
    ini[section][trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return ini;
}

Result<SignalParams, std::string> parse_params(const std::string& text) {
  auto ini = parse_ini(text);
  SignalParams p;
  auto get = [&](const char* sec, const char* key, auto& out) -> bool {
    auto s = ini.find(sec);
    if (s == ini.end()) return false;
    auto k = s->second.find(key);
    if (k == s->second.end()) return false;
    try {
      // stoi and stof throw on text that is not a number, and the catch reports that as a missing
      // key.
      if constexpr (std::is_same_v<std::decay_t<decltype(out)>, int>) {
        out = std::stoi(k->second);
      } else {
        out = std::stof(k->second);
      }
    } catch (...) {
      return false;
    }
    return true;
  };
  // Short-circuits at the first missing or unparsable key.
  bool ok = get("df", "sr", p.sr) && get("df", "fft_size", p.fft_size) && get("df", "hop_size", p.hop_size) &&
            get("df", "nb_erb", p.nb_erb) && get("df", "nb_df", p.nb_df) && get("df", "norm_tau", p.norm_tau) &&
            get("df", "lsnr_max", p.lsnr_max) && get("df", "lsnr_min", p.lsnr_min) &&
            get("df", "min_nb_erb_freqs", p.min_nb_erb_freqs) && get("df", "df_order", p.df_order) &&
            get("df", "df_lookahead", p.df_lookahead) && get("deepfilternet", "conv_lookahead", p.conv_lookahead);
  if (!ok) return Err(std::string("config.ini: missing or invalid [df] parameter"));
  // The networks are built for these values; anything else cannot be run.
  if (p.fft_size != 960 || p.hop_size != p.fft_size / 2 || p.nb_erb != 32 || p.nb_df != 96 || p.df_order != 5 ||
      p.df_lookahead != 2 || p.conv_lookahead != 2 || p.sr <= 0 || p.norm_tau <= 0.0f)
    return Err(std::string("config.ini: unsupported model parameters"));
  return p;
}

Result<TensorMap, std::string> parse_tensors(const std::string& name, const std::string& blob) {
  TensorMap map;
  std::size_t pos = 0;
  // Compares against the bytes left, which cannot wrap because pos never passes blob.size().
  auto need = [&](std::size_t n) { return blob.size() - pos >= n; };
  auto u32 = [&]() {
    std::uint32_t v;
    // Reads four bytes in host byte order.
    std::memcpy(&v, blob.data() + pos, 4);
    pos += 4;
    return v;
  };
  // Layout: "VIW1", u32 count, then per tensor a u16 name length, the name, a u8 rank, rank u32
  // dims and 4 bytes per element.
  if (!need(8) || blob.compare(0, 4, "VIW1") != 0) return Err(name + ": not a network file");
  pos = 4;
  std::uint32_t count = u32();
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!need(2)) return Err(name + ": truncated");
    std::uint16_t len;
    std::memcpy(&len, blob.data() + pos, 2);
    pos += 2;
    // The name plus the rank byte that follows it.
    if (!need(len + 1u)) return Err(name + ": truncated");
    std::string key = blob.substr(pos, len);
    pos += len;
    std::uint8_t rank = static_cast<std::uint8_t>(blob[pos++]);
    if (rank > 6 || !need(4u * rank)) return Err(name + ": truncated");
    Tensor t;
    std::size_t n = 1;
    for (int d = 0; d < rank; ++d) {
      t.dims.push_back(u32());
      n *= t.dims.back();
      // Checked after each dimension; a rank-0 tensor has one element.
      if (n > (1u << 26)) return Err(name + ": tensor too large");
    }
    if (!need(n * 4)) return Err(name + ": truncated");
    t.data.resize(n);
    std::memcpy(t.data.data(), blob.data() + pos, n * 4);
    pos += n * 4;
    // emplace keeps the first tensor of a repeated name.
    map.emplace(std::move(key), std::move(t));
  }
  return map;
}

// Expected element counts of every tensor the runner reads.
struct Expect {
  const char* name;
  std::size_t size;
};

constexpr Expect kEnc[] = {
    {"erb_conv0.w", 64 * 9}, {"erb_conv0.b", 64},
    {"erb_conv1.dw.w", 64 * 3}, {"erb_conv1.pw.w", 64 * 64}, {"erb_conv1.pw.b", 64},
    {"erb_conv2.dw.w", 64 * 3}, {"erb_conv2.pw.w", 64 * 64}, {"erb_conv2.pw.b", 64},
    {"erb_conv3.dw.w", 64 * 3}, {"erb_conv3.pw.w", 64 * 64}, {"erb_conv3.pw.b", 64},
    {"df_conv0.g.w", 64 * 9}, {"df_conv0.pw.w", 64 * 64}, {"df_conv0.pw.b", 64},
    {"df_conv1.dw.w", 64 * 3}, {"df_conv1.pw.w", 64 * 64}, {"df_conv1.pw.b", 64},
    {"df_fc_emb.w", 32 * 96 * 16}, {"emb_gru.linear_in.w", 16 * 32 * 16}, {"emb_gru.linear_out.w", 16 * 16 * 32},
    {"emb_gru.gru0.wt", 256 * 768}, {"emb_gru.gru0.rt", 256 * 768}, {"emb_gru.gru0.b", 1536},
    {"lsnr_fc.w", 512}, {"lsnr_fc.b", 1}, {"lsnr.scale_offset", 2},
};
constexpr Expect kErbDec[] = {
    {"emb_gru.linear_in.w", 16 * 32 * 16}, {"emb_gru.linear_out.w", 16 * 16 * 32},
    {"emb_gru.gru0.wt", 256 * 768}, {"emb_gru.gru0.rt", 256 * 768}, {"emb_gru.gru0.b", 1536},
    {"emb_gru.gru1.wt", 256 * 768}, {"emb_gru.gru1.rt", 256 * 768}, {"emb_gru.gru1.b", 1536},
    {"conv3p.w", 64}, {"conv3p.b", 64}, {"convt3.dw.w", 64 * 3}, {"convt3.pw.w", 64 * 64}, {"convt3.pw.b", 64},
    {"conv2p.w", 64}, {"conv2p.b", 64}, {"convt2.dw.w", 64 * 3}, {"convt2.pw.w", 64 * 64}, {"convt2.pw.b", 64},
    {"conv1p.w", 64}, {"conv1p.b", 64}, {"convt1.dw.w", 64 * 3}, {"convt1.pw.w", 64 * 64}, {"convt1.pw.b", 64},
    {"conv0p.w", 64}, {"conv0p.b", 64}, {"conv0_out.w", 64 * 3}, {"conv0_out.b", 1},
};
constexpr Expect kDfDec[] = {
    {"df_gru.linear_in.w", 8 * 64 * 32}, {"df_skip.w", 16 * 32 * 16}, {"df_out.w", 16 * 16 * 60},
    {"df_gru.gru0.wt", 256 * 768}, {"df_gru.gru0.rt", 256 * 768}, {"df_gru.gru0.b", 1536},
    {"df_gru.gru1.wt", 256 * 768}, {"df_gru.gru1.rt", 256 * 768}, {"df_gru.gru1.b", 1536},
    {"df_convp.g.w", 10 * 32 * 5}, {"df_convp.pw.w", 10 * 10}, {"df_convp.pw.b", 10},
};

template <std::size_t N>
Result<bool, std::string> check(const std::string& name, const TensorMap& map, const Expect (&want)[N]) {
  // Only listed names are checked; extra tensors in the map are allowed.
  for (const auto& e : want) {
    auto it = map.find(e.name);
    if (it == map.end()) return Err(name + ": no tensor " + e.name);
    if (it->second.size() != e.size) return Err(name + ": tensor " + e.name + " has the wrong size");
  }
  return true;
}

float freq2erb(float f) { return 9.265f * std::log1p(f / (24.7f * 9.265f)); }
float erb2freq(float e) { return 24.7f * 9.265f * (std::exp(e / 9.265f) - 1.0f); }

}  // namespace

// Splits the fft_size/2 + 1 bins into nb_bands bands equally spaced on the ERB scale; e.g. sr
// 48000 and fft_size 960 give 50 Hz bins and a Nyquist edge at bin 480.
std::vector<int> erb_band_widths(int sr, int fft_size, int nb_bands, int min_nb_freqs) {
  const float nyq = static_cast<float>(sr / 2);
  const float freq_width = static_cast<float>(sr) / static_cast<float>(fft_size);
  const float erb_low = freq2erb(0.0f), erb_high = freq2erb(nyq);
  const float step = (erb_high - erb_low) / static_cast<float>(nb_bands);
  std::vector<int> widths(nb_bands);
  int prev = 0, over = 0;
  for (int i = 1; i <= nb_bands; ++i) {
    float f = erb2freq(erb_low + static_cast<float>(i) * step);
    // Upper edge of band i, in bins.
    int fb = static_cast<int>(std::round(f / freq_width));
    int nb = fb - prev - over;
    // A band narrower than min_nb_freqs is widened and the excess is taken from the next band
    // through over, e.g. an edge gap of 1 with minimum 2 gives width 2 and over 1.
    if (nb < min_nb_freqs) {
      over = min_nb_freqs - nb;
      nb = min_nb_freqs;
    } else {
      over = 0;
    }
    widths[i - 1] = nb;
    prev = fb;
  }
  // The edges end at the bin below Nyquist, so the last band also takes the Nyquist bin.
  widths[nb_bands - 1] += 1;  // the Nyquist bin
  int total = 0;
  for (int w : widths) total += w;
  int too_large = total - (fft_size / 2 + 1);
  // Widened small bands can push the total past fft_size/2 + 1, and the last band absorbs the
  // excess, e.g. 483 for 481 bins cuts it by 2.
  if (too_large > 0) widths[nb_bands - 1] -= too_large;
  return widths;
}

Result<std::shared_ptr<const Model>, std::string> load_model(std::span<const std::uint8_t> archive) {
  auto tar = gunzip(archive);
  if (!tar) return Err(tar.error());
  auto files = untar(*tar);
  if (!files) return Err(files.error());
  // All four members must be present before anything is parsed.
  for (const char* need : {"config.ini", "enc.opl", "erb_dec.opl", "df_dec.opl"})
    if (!files->count(need)) return Err(std::string("model archive has no ") + need);
  auto params = parse_params(files->at("config.ini"));
  if (!params) return Err(params.error());
  auto model = std::make_shared<Model>();
  model->params = *params;
  model->erb_widths = erb_band_widths(params->sr, params->fft_size, params->nb_erb, params->min_nb_erb_freqs);
  {
    int total = 0;
    for (int w : model->erb_widths) {
      // Trimming can leave the last band empty or negative, so every width is checked here.
      if (w <= 0) return Err(std::string("config.ini: empty ERB band"));
      total += w;
    }
    if (total != params->fft_size / 2 + 1) return Err(std::string("config.ini: ERB bands do not cover the spectrum"));
  }
  auto enc = parse_tensors("enc.opl", files->at("enc.opl"));
  if (!enc) return Err(enc.error());
  auto erb = parse_tensors("erb_dec.opl", files->at("erb_dec.opl"));
  if (!erb) return Err(erb.error());
  auto df = parse_tensors("df_dec.opl", files->at("df_dec.opl"));
  if (!df) return Err(df.error());
  // Shapes are checked only after all three files have parsed.
  if (auto r = check("enc.opl", *enc, kEnc); !r) return Err(r.error());
  if (auto r = check("erb_dec.opl", *erb, kErbDec); !r) return Err(r.error());
  if (auto r = check("df_dec.opl", *df, kDfDec); !r) return Err(r.error());
  model->enc = std::move(*enc);
  model->erb_dec = std::move(*erb);
  model->df_dec = std::move(*df);
  g_loads.fetch_add(1, std::memory_order_relaxed);
  // Handed out as pointer to const, so callers share it read-only.
  return std::shared_ptr<const Model>(std::move(model));
}

std::uint64_t model_load_count() { return g_loads.load(std::memory_order_relaxed); }

}  // namespace velk::vi
