#include "platform/ocr.h"

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace keldrin::ocr {

namespace {

// Hooks are white with a dark outline or shadow. Only pixels this bright in every channel count as
// text, which leaves the text black on white whatever the background was: read as it is, a busy
// picture turns into thousands of shapes that take the recogniser minutes and read as nonsense.
constexpr int kNearWhite = 200;
// A frame more than this share near-white is a bright picture, where the outline shows the text.
constexpr double kBrightShare = 0.5;
// A frame full of small detail can keep the recogniser busy for minutes; a hook never needs that.
constexpr int kDeadlineMs = 60000;

struct PixFree {
  void operator()(Pix* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<Pix, PixFree>;

// Black where the frame is near-white, white elsewhere; `share` gets the near-white part.
PixPtr near_white(Pix* frame, double& share) {
  PixPtr rgb(pixConvertTo32(frame));
  share = 0;
  if (!rgb) return nullptr;
  const l_int32 w = pixGetWidth(rgb.get()), h = pixGetHeight(rgb.get());
  PixPtr out(pixCreate(w, h, 8));
  if (!out || w <= 0 || h <= 0) return nullptr;
  const l_int32 in_wpl = pixGetWpl(rgb.get()), out_wpl = pixGetWpl(out.get());
  l_uint32* in = pixGetData(rgb.get());
  l_uint32* dst = pixGetData(out.get());
  std::uint64_t white = 0;
  for (l_int32 y = 0; y < h; ++y) {
    l_uint32* row = in + static_cast<std::ptrdiff_t>(y) * in_wpl;
    l_uint32* line = dst + static_cast<std::ptrdiff_t>(y) * out_wpl;
    for (l_int32 x = 0; x < w; ++x) {
      l_int32 r = 0, g = 0, b = 0;
      extractRGBValues(row[x], &r, &g, &b);
      const bool text = r >= kNearWhite && g >= kNearWhite && b >= kNearWhite;
      white += text;
      SET_DATA_BYTE(line, x, text ? 0 : 255);
    }
  }
  share = static_cast<double>(white) / (static_cast<double>(w) * h);
  return out;
}

class Tesseract final : public Reader {
 public:
  bool load() override {
    if (loaded_) return true;
    api_ = std::make_unique<tesseract::TessBaseAPI>();
    // The library's own chatter (missing data, guessed resolution) is no message for the user.
    api_->SetVariable("debug_file", "/dev/null");
    if (api_->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
      api_.reset();
      return false;
    }
    // Hooks are short lines scattered over a picture, so no page layout is assumed.
    api_->SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
    loaded_ = true;
    return true;
  }

  std::optional<std::string> read(const std::string& image) override {
    if (!loaded_) return std::nullopt;
    PixPtr frame(pixRead(image.c_str()));
    if (!frame) return {};
    double share = 0;
    PixPtr mask = near_white(frame.get(), share);
    if (!mask) return {};
    std::optional<std::string> out = "";
    if (share <= kBrightShare) {
      out = lines(mask.get());
    } else {
      // On a bright picture the near-white background reaches the edges, while the letters are
      // kept apart from it by their outline.
      PixPtr bits(pixThresholdToBinary(mask.get(), 128));
      PixPtr letters(bits ? pixRemoveBorderConnComps(bits.get(), 8) : nullptr);
      if (letters) out = lines(letters.get());
    }
    api_->Clear();
    return out;
  }

 private:
  std::optional<std::string> lines(Pix* pix) {
    // The recogniser's worker threads spin while they wait for each other. On a machine already busy
    // (a producer's, with the studio open) a frame then takes minutes instead of a second, so they
    // are only as many as there are idle cores. The setting is the calling thread's own.
    omp_set_dynamic(1);
    api_->SetImage(pix);
    api_->SetSourceResolution(70);
    tesseract::ETEXT_DESC monitor;
    monitor.set_deadline_msecs(kDeadlineMs);
    if (api_->Recognize(&monitor) != 0) return std::nullopt;
    std::string out;
    std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
    if (!it) return out;
    do {
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      if (!text) continue;
      std::string_view line(text.get());
      while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\f')) line.remove_suffix(1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\f')) line.remove_prefix(1);
      if (line.empty()) continue;
      if (!out.empty()) out += '\n';
      out += line;
    } while (it->Next(tesseract::RIL_TEXTLINE));
    return out;
  }

  std::unique_ptr<tesseract::TessBaseAPI> api_;
  bool loaded_ = false;
};

}  // namespace

std::unique_ptr<Reader> tesseract() { return std::make_unique<Tesseract>(); }

}  // namespace keldrin::ocr
