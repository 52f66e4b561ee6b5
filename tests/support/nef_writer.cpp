// Builds Nikon raw files in the layout of a camera's uncompressed NEF.
#include "support/nef_writer.h"

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tt {

namespace {

uint32_t Next(uint32_t &s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

void Put32(std::string &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Append16(std::string &b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>(v >> 8));
}
void Append32(std::string &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// One IFD being built: entries are laid out when the IFD is placed, their
// out-of-line values right after it. Offsets are relative to `base` (0 for
// the file itself, the maker note's own header for its IFD).
struct Entry {
  uint16_t tag, type;
  uint32_t count;
  std::string data;  // value bytes (little-endian)
  int patch = -1;    // index of a later fix-up that fills a 4-byte offset
};

struct Ifd {
  std::vector<Entry> entries;
  void Short(uint16_t tag, std::vector<uint16_t> v) {
    Entry e{tag, 3, static_cast<uint32_t>(v.size()), {}};
    for (uint16_t x : v) Append16(e.data, x);
    entries.push_back(e);
  }
  void Long(uint16_t tag, std::vector<uint32_t> v) {
    Entry e{tag, 4, static_cast<uint32_t>(v.size()), {}};
    for (uint32_t x : v) Append32(e.data, x);
    entries.push_back(e);
  }
  void Ascii(uint16_t tag, const std::string &s) {
    Entry e{tag, 2, static_cast<uint32_t>(s.size() + 1), s};
    e.data.push_back('\0');
    entries.push_back(e);
  }
  void Rational(uint16_t tag, std::vector<std::pair<uint32_t, uint32_t>> v) {
    Entry e{tag, 5, static_cast<uint32_t>(v.size()), {}};
    for (auto [n, d] : v) {
      Append32(e.data, n);
      Append32(e.data, d);
    }
    entries.push_back(e);
  }
  void Bytes(uint16_t tag, uint16_t type, const std::string &bytes) {
    entries.push_back(Entry{tag, type, static_cast<uint32_t>(bytes.size()), bytes});
  }
  // Writes the IFD at the end of out (offsets relative to base) with its
  // values, next-IFD 0; returns the file positions of each entry's value
  // field so offsets can be filled in later.
  std::vector<size_t> Place(std::string &out, size_t base) {
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.tag < b.tag; });
    const size_t start = out.size();
    Append16(out, static_cast<uint16_t>(entries.size()));
    std::vector<size_t> valueAt;
    for (const Entry &e : entries) {
      Append16(out, e.tag);
      Append16(out, e.type);
      Append32(out, e.count);
      valueAt.push_back(out.size());
      Append32(out, 0);
    }
    Append32(out, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry &e = entries[i];
      if (e.data.size() <= 4) {
        for (size_t k = 0; k < e.data.size(); ++k) out[valueAt[i] + k] = e.data[k];
      } else {
        if (out.size() & 1) out.push_back('\0');
        Put32(out, valueAt[i], static_cast<uint32_t>(out.size() - base));
        out += e.data;
      }
    }
    (void)start;
    return valueAt;
  }
  size_t IndexOf(uint16_t tag) const {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].tag == tag) return i;
    return SIZE_MAX;
  }
};

std::string EncodeJpeg(const std::vector<uint8_t> &rgb, int width, int height) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char *mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  for (int y = 0; y < height; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[static_cast<size_t>(y) * width * 3]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char *>(mem), size);
  free(mem);
  return out;
}

std::vector<uint8_t> Picture(int width, int height, uint32_t seed) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = static_cast<uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
      p[1] = static_cast<uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
      p[2] = static_cast<uint8_t>((x * 7 + y * 13 + seed * 31) & 0xFF);
    }
  return rgb;
}

}  // namespace

std::vector<uint16_t> NefRawSamples(const NefSpec &spec) {
  std::vector<uint16_t> v(static_cast<size_t>(spec.width) * spec.height);
  const uint32_t maxv = (1u << spec.bits) - 1;
  uint32_t s = spec.seed * 2654435761u + 7;
  for (int y = 0; y < spec.height; ++y)
    for (int x = 0; x < spec.width; ++x) {
      // A lit scene: smooth gradients per colour site, an edge and noise,
      // kept well inside the sensor range.
      const double fx = static_cast<double>(x) / spec.width, fy = static_cast<double>(y) / spec.height;
      const int site = (y & 1) * 2 + (x & 1);  // R G / G B
      double level = 0.12 + 0.45 * (site == 0 ? fx : site == 3 ? fy : 0.5 * (fx + fy));
      if (x > spec.width / 2 && y > spec.height / 3) level += 0.2;
      level += ((Next(s) & 0xFFF) / 4096.0 - 0.5) * 0.04;
      if (level < 0) level = 0;
      if (level > 0.98) level = 0.98;
      v[static_cast<size_t>(y) * spec.width + x] = static_cast<uint16_t>(std::lround(level * maxv));
    }
  return v;
}

std::vector<uint8_t> NefThumbPixels(const NefSpec &spec) { return Picture(spec.thumbWidth, spec.thumbHeight, spec.seed); }

std::string NefPreviewJpeg(const NefSpec &spec) {
  if (spec.previewWidth <= 0) return {};
  return EncodeJpeg(Picture(spec.previewWidth, spec.previewHeight, spec.seed + 1), spec.previewWidth,
                    spec.previewHeight);
}

std::string NefFileBytes(const NefSpec &spec) {
  const std::vector<uint8_t> thumb = spec.thumbWidth > 0 ? NefThumbPixels(spec) : std::vector<uint8_t>();
  const std::string preview = NefPreviewJpeg(spec);
  const std::vector<uint16_t> raw = NefRawSamples(spec);

  // Maker note: "Nikon\0" version 2.10, then a TIFF header of its own;
  // offsets inside it are relative to that header. White balance as shot
  // (red and blue levels) in tag 0x000c.
  std::string maker("Nikon\0\x02\x10\0\0", 10);
  const size_t makerBase = maker.size();
  maker += std::string("II*\0\x08\0\0\0", 8);
  {
    Ifd mn;
    mn.Bytes(0x0001, 7, std::string("0210", 4));
    mn.Rational(0x000c, {{2015, 1000}, {1695, 1000}, {1, 1}, {1, 1}});
    mn.Place(maker, makerBase);
  }

  std::string out("II*\0\0\0\0\0", 8);
  // Pixel data first, so every IFD can name final offsets.
  const size_t thumbAt = out.size();
  out.append(reinterpret_cast<const char *>(thumb.data()), thumb.size());
  if (out.size() & 1) out.push_back('\0');
  const size_t previewAt = out.size();
  out += preview;
  if (out.size() & 1) out.push_back('\0');
  // 14-bit samples in 16-bit little-endian words; 12-bit samples packed,
  // two in three bytes, most significant bits first.
  const size_t rawAt = out.size();
  if (spec.bits == 12) {
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
      out.push_back(static_cast<char>(raw[i] >> 4));
      out.push_back(static_cast<char>((raw[i] & 0xF) << 4 | raw[i + 1] >> 8));
      out.push_back(static_cast<char>(raw[i + 1] & 0xFF));
    }
  } else {
    for (uint16_t v : raw) Append16(out, v);
  }
  const size_t rawBytes = out.size() - rawAt;

  // Sub-IFDs: the preview (if any) and the CFA data.
  std::vector<uint32_t> subOffsets;
  if (!preview.empty()) {
    Ifd p;
    p.Long(0x00FE, {1});
    p.Short(0x0103, {6});
    p.Long(0x0201, {static_cast<uint32_t>(previewAt)});
    p.Long(0x0202, {static_cast<uint32_t>(preview.size())});
    p.Short(0x0213, {2});
    if (out.size() & 1) out.push_back('\0');
    subOffsets.push_back(static_cast<uint32_t>(out.size()));
    p.Place(out, 0);
  }
  {
    Ifd r;
    r.Long(0x00FE, {0});
    r.Long(0x0100, {static_cast<uint32_t>(spec.width)});
    r.Long(0x0101, {static_cast<uint32_t>(spec.height)});
    r.Short(0x0102, {static_cast<uint16_t>(spec.bits)});
    r.Short(0x0103, {1});
    r.Short(0x0106, {32803});
    r.Long(0x0111, {static_cast<uint32_t>(rawAt)});
    r.Short(0x0115, {1});
    r.Long(0x0116, {static_cast<uint32_t>(spec.height)});
    r.Long(0x0117, {static_cast<uint32_t>(rawBytes)});
    r.Short(0x011C, {1});
    r.Short(0x828D, {2, 2});
    r.Bytes(0x828E, 1, std::string("\0\1\1\2", 4));
    r.Short(0x9217, {2});
    if (out.size() & 1) out.push_back('\0');
    subOffsets.push_back(static_cast<uint32_t>(out.size()));
    r.Place(out, 0);
  }

  // Exif IFD with the maker note.
  Ifd exif;
  exif.Rational(0x829A, {{1, 125}});
  exif.Rational(0x829D, {{56, 10}});
  exif.Short(0x8827, {200});
  exif.Ascii(0x9003, "2026:01:02 03:04:05");
  exif.Bytes(0x927C, 7, maker);
  if (out.size() & 1) out.push_back('\0');
  const size_t exifAt = out.size();
  exif.Place(out, 0);
  // The maker note's inner offsets are relative to its own header, which
  // now sits wherever Place put the blob: nothing to fix up.

  Ifd ifd0;
  ifd0.Long(0x00FE, {1});
  if (spec.thumbWidth > 0) {
    ifd0.Long(0x0100, {static_cast<uint32_t>(spec.thumbWidth)});
    ifd0.Long(0x0101, {static_cast<uint32_t>(spec.thumbHeight)});
    ifd0.Short(0x0102, {8, 8, 8});
    ifd0.Short(0x0103, {1});
    ifd0.Short(0x0106, {2});
    ifd0.Long(0x0111, {static_cast<uint32_t>(thumbAt)});
    ifd0.Short(0x0115, {3});
    ifd0.Long(0x0116, {static_cast<uint32_t>(spec.thumbHeight)});
    ifd0.Long(0x0117, {static_cast<uint32_t>(thumb.size())});
    ifd0.Short(0x011C, {1});
  }
  ifd0.Ascii(0x010F, "NIKON CORPORATION");
  ifd0.Ascii(0x0110, spec.model);
  ifd0.Short(0x0112, {1});
  if (spec.dpi > 0) {
    ifd0.Rational(0x011A, {{static_cast<uint32_t>(std::lround(spec.dpi * 100)), 100}});
    ifd0.Rational(0x011B, {{static_cast<uint32_t>(std::lround(spec.dpi * 100)), 100}});
    ifd0.Short(0x0128, {2});
  }
  ifd0.Ascii(0x0131, "Ver.1.00");
  ifd0.Ascii(0x0132, "2026:01:02 03:04:05");
  ifd0.Long(0x014A, subOffsets);
  ifd0.Long(0x8769, {static_cast<uint32_t>(exifAt)});
  ifd0.Bytes(0x9216, 1, std::string("\1\0\0\0", 4));
  if (out.size() & 1) out.push_back('\0');
  const size_t ifd0At = out.size();
  ifd0.Place(out, 0);
  Put32(out, 4, static_cast<uint32_t>(ifd0At));
  return out;
}

bool WriteNefFile(const std::string &path, const NefSpec &spec) {
  const std::string bytes = NefFileBytes(spec);
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace tt
