// Metadata through exiv2: the EXIF orientation of a file.
#include <exiv2/exiv2.hpp>

#include "tool.h"

namespace tivtool {

int ExifOrientation(const std::string &path) {
  // exiv2 reports through exceptions and its own log; the tool says what
  // matters itself, and a file without readable metadata is upright.
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  try {
    auto image = Exiv2::ImageFactory::open(path);
    if (!image.get()) return 1;
    image->readMetadata();
    Exiv2::ExifData &exif = image->exifData();
    auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (it == exif.end()) return 1;
    long v = it->toLong();
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
  } catch (...) {
    return 1;
  }
}

const char *OrientationName(int orientation) {
  static const char *names[] = {"upright",          "mirrored left to right", "turned 180 degrees",
                                "mirrored top to bottom", "mirrored along the diagonal", "to be turned 90 degrees clockwise",
                                "mirrored along the other diagonal", "to be turned 90 degrees anticlockwise"};
  return orientation >= 1 && orientation <= 8 ? names[orientation - 1] : "unknown";
}

}  // namespace tivtool
