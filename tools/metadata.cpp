// Metadata through exiv2: the EXIF orientation of a file, what metadata a
// file holds, and carrying EXIF, ICC and XMP from one file to another.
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

std::string MetadataKinds(const std::string &path) {
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  try {
    auto image = Exiv2::ImageFactory::open(path);
    if (!image.get()) return "";
    image->readMetadata();
    std::string kinds;
    auto add = [&](const char *k) { kinds += (kinds.empty() ? "" : ", ") + std::string(k); };
    if (!image->exifData().empty()) add("EXIF");
    if (image->iccProfileDefined()) add("ICC profile");
    if (!image->xmpData().empty()) add("XMP");
    return kinds;
  } catch (...) {
    return "";
  }
}

bool CopyMetadata(const std::string &from, const std::string &to, bool upright) {
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  try {
    auto src = Exiv2::ImageFactory::open(from);
    auto dst = Exiv2::ImageFactory::open(to);
    if (!src.get() || !dst.get()) return false;
    src->readMetadata();
    dst->readMetadata();
    Exiv2::ExifData exif = src->exifData();
    // The picture is written upright when it was turned; what stays of the
    // camera's preview would no longer match.
    if (upright && exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation")) != exif.end())
      exif["Exif.Image.Orientation"] = static_cast<uint16_t>(1);
    dst->setExifData(exif);
    dst->setXmpData(src->xmpData());
    if (src->iccProfileDefined()) dst->setIccProfile(*src->iccProfile(), false);
    dst->writeMetadata();
    return true;
  } catch (...) {
    return false;
  }
}

const char *OrientationName(int orientation) {
  static const char *names[] = {"upright",          "mirrored left to right", "turned 180 degrees",
                                "mirrored top to bottom", "mirrored along the diagonal", "to be turned 90 degrees clockwise",
                                "mirrored along the other diagonal", "to be turned 90 degrees anticlockwise"};
  return orientation >= 1 && orientation <= 8 ? names[orientation - 1] : "unknown";
}

}  // namespace tivtool
