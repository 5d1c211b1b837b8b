#include "bounces/analyze.h"

#include <ebur128.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.h"
#include "bounces/truepeak.h"
#include "core/fileio.h"

namespace keldrin::bounces {
namespace {

constexpr int kReadBuffer = 65536;

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// The probe guesses from the name's extension first, so a name it can't read is left out and
// the content alone decides.
std::string probe_name(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return valid_utf8(std::string_view(path).substr(dot + 1)) ? path : std::string{};
}

struct File {
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

int read_file(void* opaque, std::uint8_t* buf, int size) {
  int fd = static_cast<File*>(opaque)->fd;
  for (;;) {
    ssize_t n = ::read(fd, buf, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
  int fd = static_cast<File*>(opaque)->fd;
  if (whence & AVSEEK_SIZE) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
  }
  off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

struct IoFree {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);  // the context may have replaced the buffer it was given
    avio_context_free(&io);
  }
};
struct FormatFree {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct MeterFree {
  void operator()(ebur128_state* m) const { ebur128_destroy(&m); }
};

double round1(double v) { return std::round(v * 10.0) / 10.0; }

// Everything one pass over the decoded frames keeps: the meter, the running waveform group and
// the frame count. Buffers are kept between frames and only ever grow.
class Measure {
 public:
  explicit Measure(int rate) : rate_(rate) {}
  ~Measure() { av_channel_layout_uninit(&swr_layout_); }
  Measure(const Measure&) = delete;
  Measure& operator=(const Measure&) = delete;

  Status take(const AVFrame& f) {
    int frames = f.nb_samples;
    int channels = f.ch_layout.nb_channels;
    if (frames <= 0 || channels <= 0) return {};
    // The decoder knows the rate better than the container (HE-AAC declares half of it).
    if (!seen_ && f.sample_rate > 0) rate_ = f.sample_rate;
    seen_ = true;

    const float* samples = nullptr;
    if (f.format == AV_SAMPLE_FMT_FLT) {
      samples = reinterpret_cast<const float*>(f.extended_data[0]);
    } else {
      if (auto s = convert(f); !s) return s;
      samples = buffer_.data();
    }

    // A meter that can't be made now is tried again with the next frame. The library's own
    // true peak is a scalar loop that cost four fifths of the measurement; ours runs the same
    // filter on the vector unit.
    if (!meter_) {
      meter_.reset(ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate_), EBUR128_MODE_I));
      meter_channels_ = channels;
      if (meter_) peak_.emplace(channels, rate_);
    }
    // A meter counts its channels once; a stream that changes its layout midway is measured
    // on the frames that fit.
    if (meter_ && channels == meter_channels_) {
      ebur128_add_frames_float(meter_.get(), samples, static_cast<std::size_t>(frames));
      peak_->add(samples, static_cast<std::size_t>(frames));
    }

    walk(samples, frames, channels);
    frames_ += static_cast<std::uint64_t>(frames);
    return {};
  }

  Result<Analysis> finish() {
    if (fill_ > 0) groups_.push_back(group_max_);
    if (frames_ == 0) return fail("no audio in the file");
    Analysis a;
    a.peaks = fold_peaks(groups_);
    a.duration = static_cast<double>(frames_) / rate_;
    if (meter_) {
      double loudness = 0;
      if (ebur128_loudness_global(meter_.get(), &loudness) == EBUR128_SUCCESS && std::isfinite(loudness))
        a.lufs = round1(loudness);
      double peak = 0;
      for (int c = 0; c < meter_channels_; ++c) peak = std::max(peak, peak_->peak(c));
      if (peak > 0) a.true_peak = round1(20.0 * std::log10(peak));
    }
    return a;
  }

 private:
  Status convert(const AVFrame& f) {
    auto format = static_cast<AVSampleFormat>(f.format);
    if (!swr_ || format != swr_format_ || av_channel_layout_compare(&f.ch_layout, &swr_layout_) != 0) {
      SwrContext* s = nullptr;
      auto* layout = const_cast<AVChannelLayout*>(&f.ch_layout);  // only read, whatever the signature says
      int err = swr_alloc_set_opts2(&s, layout, AV_SAMPLE_FMT_FLT, f.sample_rate, layout, format,
                                    f.sample_rate, 0, nullptr);
      if (err < 0) return fail(av_text(err));
      swr_.reset(s);
      if ((err = swr_init(s)) < 0) return fail(av_text(err));
      swr_format_ = format;
      av_channel_layout_uninit(&swr_layout_);
      av_channel_layout_copy(&swr_layout_, &f.ch_layout);
    }
    auto need = static_cast<std::size_t>(f.nb_samples) * static_cast<std::size_t>(f.ch_layout.nb_channels);
    if (buffer_.size() < need) buffer_.resize(need);
    auto* out = reinterpret_cast<std::uint8_t*>(buffer_.data());
    int got = swr_convert(swr_.get(), &out, f.nb_samples, const_cast<const std::uint8_t**>(f.extended_data),
                          f.nb_samples);
    if (got < 0) return fail(av_text(got));
    return {};
  }

  // The loudest absolute sample of every kGroupFrames frames, groups running on across frames.
  void walk(const float* s, int frames, int channels) {
    std::size_t left = static_cast<std::size_t>(frames);
    auto ch = static_cast<std::size_t>(channels);
    while (left > 0) {
      std::size_t n = std::min(left, kGroupFrames - fill_);
      float m = group_max_;
      for (std::size_t i = 0, end = n * ch; i < end; ++i) {
        float a = std::fabs(s[i]);
        m = a > m ? a : m;
      }
      group_max_ = m;
      s += n * ch;
      left -= n;
      fill_ += n;
      if (fill_ == kGroupFrames) {
        groups_.push_back(group_max_);
        group_max_ = 0;
        fill_ = 0;
      }
    }
  }

  int rate_;
  bool seen_ = false;
  std::unique_ptr<ebur128_state, MeterFree> meter_;
  int meter_channels_ = 0;
  std::optional<TruePeak> peak_;  // made with the meter, fed the same frames
  std::unique_ptr<SwrContext, SwrFree> swr_;
  AVSampleFormat swr_format_ = AV_SAMPLE_FMT_NONE;
  AVChannelLayout swr_layout_{};
  std::vector<float> buffer_;
  std::vector<float> groups_;
  float group_max_ = 0;
  std::size_t fill_ = 0;
  std::uint64_t frames_ = 0;
};

}  // namespace

std::vector<std::uint8_t> fold_peaks(std::span<const float> groups) {
  std::vector<std::uint8_t> out(kWaveformPoints, 0);
  std::size_t n = groups.size();
  if (n == 0) return out;
  for (std::size_t i = 0; i < kWaveformPoints; ++i) {
    std::size_t lo = std::min(i * n / kWaveformPoints, n - 1);
    std::size_t hi = std::min(std::max(lo + 1, (i + 1) * n / kWaveformPoints), n);
    float v = 0;
    for (std::size_t g = lo; g < hi; ++g) v = groups[g] > v ? groups[g] : v;
    double scaled = std::round(std::min(static_cast<double>(v), 1.0) * 255.0);
    out[i] = static_cast<std::uint8_t>(std::clamp(scaled, 0.0, 255.0));
  }
  return out;
}

std::string peaks_json(std::span<const std::uint8_t> peaks) {
  std::string s = "[";
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(peaks[i]);
  }
  s += ']';
  return s;
}

Result<Analysis> analyze(const std::string& path) {
  // Decoder chatter about damaged data would reach standard error; failures come back as values.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

  File file;
  // An export that became a FIFO (a stalled mount) would hold the worker in the open for good.
  auto opened = open_regular(path);
  if (!opened) return fail(opened.error());
  file.fd = *opened;

  auto* buf = static_cast<std::uint8_t*>(av_malloc(kReadBuffer));
  if (!buf) return fail(av_text(AVERROR(ENOMEM)));
  std::unique_ptr<AVIOContext, IoFree> io(
      avio_alloc_context(buf, kReadBuffer, 0, &file, read_file, nullptr, seek_file));
  if (!io) {
    av_free(buf);
    return fail(av_text(AVERROR(ENOMEM)));
  }

  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return fail(av_text(AVERROR(ENOMEM)));
  raw->pb = io.get();
  std::string name = probe_name(path);
  if (int err = avformat_open_input(&raw, name.c_str(), nullptr, nullptr); err < 0)
    return fail(fmt::format("can't read this file ({})", av_text(err)));  // frees `raw` itself
  std::unique_ptr<AVFormatContext, FormatFree> format(raw);

  int index = -1;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters* p = format->streams[i]->codecpar;
    if (index < 0 && p->codec_type == AVMEDIA_TYPE_AUDIO && p->codec_id != AV_CODEC_ID_NONE)
      index = static_cast<int>(i);
    else
      format->streams[i]->discard = AVDISCARD_ALL;
  }
  if (index < 0) return fail("no audio track");
  AVStream* stream = format->streams[index];

  // Raw streams (ADTS, for one) name their rate only in the frames; a look at the first ones
  // fills it in.
  if (stream->codecpar->sample_rate <= 0) avformat_find_stream_info(format.get(), nullptr);

  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return fail(av_text(AVERROR_DECODER_NOT_FOUND));
  std::unique_ptr<AVCodecContext, CodecFree> decoder(avcodec_alloc_context3(codec));
  if (!decoder) return fail(av_text(AVERROR(ENOMEM)));
  if (int err = avcodec_parameters_to_context(decoder.get(), stream->codecpar); err < 0)
    return fail(av_text(err));
  decoder->pkt_timebase = stream->time_base;
  if (int err = avcodec_open2(decoder.get(), codec, nullptr); err < 0) return fail(av_text(err));

  if (stream->codecpar->sample_rate <= 0) return fail("unknown sample rate");
  Measure measure(stream->codecpar->sample_rate);

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) return fail(av_text(AVERROR(ENOMEM)));

  // Takes every frame the decoder has ready. A damaged packet costs only its own audio.
  auto drain = [&]() -> Status {
    for (;;) {
      int err = avcodec_receive_frame(decoder.get(), frame.get());
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF || err == AVERROR_INVALIDDATA) return {};
      if (err < 0) return fail(av_text(err));
      auto taken = measure.take(*frame);
      av_frame_unref(frame.get());
      if (!taken) return taken;
    }
  };

  for (;;) {
    int err = av_read_frame(format.get(), packet.get());
    if (err == AVERROR_EOF || (err < 0 && avio_feof(format->pb))) break;
    if (err < 0) return fail(av_text(err));
    if (packet->stream_index != index) {
      av_packet_unref(packet.get());
      continue;
    }
    err = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (err < 0 && err != AVERROR_INVALIDDATA) return fail(av_text(err));
    if (auto s = drain(); !s) return std::unexpected(s.error());
  }
  // The decoder may still hold delayed frames.
  if (avcodec_send_packet(decoder.get(), nullptr) >= 0)
    if (auto s = drain(); !s) return std::unexpected(s.error());

  return measure.finish();
}

}  // namespace keldrin::bounces
