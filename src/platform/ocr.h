#pragma once
#include <memory>
#include <optional>
#include <string>

// Text read off still images. An instance is used by one thread at a time; each thread that reads
// makes its own, so the language model is loaded once per instance and never shared.
namespace keldrin::ocr {

class Reader {
 public:
  virtual ~Reader() = default;

  // Loads the language data unless it is loaded already. False when it cannot be loaded; the next
  // call tries again, so data installed in the meantime is found.
  virtual bool load() = 0;

  // The text lines of the image file, one per line, in reading order, joined by "\n" with no line
  // feed at the end; blank lines are left out. Empty when the image holds no text or cannot be
  // read. None when the reading was cut short (it ran out of time) or the language data is not
  // loaded: worth trying again later.
  virtual std::optional<std::string> read(const std::string& image) = 0;
};

// Tesseract with its English data, found where the installed library looks for it
// (TESSDATA_PREFIX when set). Nothing is loaded before the first `load`.
std::unique_ptr<Reader> tesseract();

}  // namespace keldrin::ocr
