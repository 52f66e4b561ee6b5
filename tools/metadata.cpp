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

}  // namespace tivtool
