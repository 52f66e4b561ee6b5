// What a file's header says, read without decoding a pixel: size, the depth
// the file itself stores, resolution, frames. For info, where formats are
// simple enough to read their headers here.
#include <cstdio>
#include <cstring>
#include <string>

#include "tool.h"

namespace tivtool {

namespace {

// These four readers assemble values byte by byte, so the host's byte order and the pointer's
// alignment do not matter. For the bytes 34 12 hex, Le16 gives 0x1234 and Be16 gives 0x3412.
uint32_t Le16(const unsigned char *p) { return p[0] | (p[1] << 8); }
uint32_t Le32(const unsigned char *p) { return Le16(p) | (Le16(p + 2) << 16); }
uint32_t Be16(const unsigned char *p) { return (p[0] << 8) | p[1]; }
uint32_t Be32(const unsigned char *p) { return (Be16(p) << 16) | Be16(p + 2); }

std::string Palette(unsigned bits, unsigned entries) {
  char buf[64];
  snprintf(buf, sizeof buf, "%u bit%s, palette of %u", bits, bits == 1 ? "" : "s", entries);
  return buf;
}

std::string Bits(unsigned bits, const char *what) {
  char buf[64];
  snprintf(buf, sizeof buf, "%u bits%s%s", bits, *what ? ", " : "", what);
  return buf;
}

// The inch case rounds to nearest: 72 / 0.0254 is 2834.6, plus 0.5 and cut gives 2835. 28 per
// centimetre gives 2800. Other units give 0, which Resolution reports as not given when both axes
// have it.
int32_t PerMetre(unsigned value, unsigned unit) {  // unit: 1 per inch, 2 per centimetre
  return unit == 1 ? static_cast<int32_t>(value / 0.0254 + 0.5) : unit == 2 ? static_cast<int32_t>(value * 100) : 0;
}

bool Png(FILE *f, HeaderFacts &h) {
  unsigned char b[33];
  // The 33 bytes are the 8-byte signature and the whole IHDR chunk: 8 of length and type, 13 of
  // data, 4 of checksum. The chunk walk below relies on the file standing right after them.
  if (fread(b, 1, 33, f) != 33 || memcmp(b + 12, "IHDR", 4) != 0) return false;
  h.width = Be32(b + 16);
  h.height = Be32(b + 20);
  const unsigned depth = b[24], type = b[25];
  // Samples per pixel for each colour type, with 0 marking an unknown one. Type 6 at 8 bits makes
  // 4 x 8 = 32 bits per pixel; a palette pixel is a single index.
  const unsigned channels = type == 0 ? 1 : type == 2 ? 3 : type == 3 ? 1 : type == 4 ? 2 : type == 6 ? 4 : 0;
  if (!channels) return false;
  h.bitsPerPixel = static_cast<int>(depth * channels);
  h.bitsPerSample = static_cast<int>(depth);
  const char *kind = type == 0 ? "grey" : type == 2 ? "RGB" : type == 3 ? "palette" : type == 4 ? "grey with alpha"
                                                                                            : "RGB with alpha";
  char buf[64];
  snprintf(buf, sizeof buf, "%u bit%s per sample, %s", depth, depth == 1 ? "" : "s", kind);
  h.depth = buf;
  h.alpha = type == 4 || type == 6;
  // pHYs comes before the image data; a bounded walk of the chunks.
  for (int i = 0; i < 64; ++i) {
    unsigned char c[8];
    if (fread(c, 1, 8, f) != 8) break;
    const uint32_t len = Be32(c);
    // The length limit also keeps len + 4 within a 32-bit long for the seek below.
    if (memcmp(c + 4, "IDAT", 4) == 0 || len > (1u << 30)) break;
    if (memcmp(c + 4, "pHYs", 4) == 0 && len == 9) {
      unsigned char p[9];
      // Unit 1 already means pixels per metre, so PerMetre is not needed. Unit 0 gives only the
      // pixel's shape and is passed over.
      if (fread(p, 1, 9, f) == 9 && p[8] == 1) {
        h.xPpm = static_cast<int32_t>(Be32(p));
        h.yPpm = static_cast<int32_t>(Be32(p + 4));
      }
      break;
    }
    // Skips the data and its 4-byte checksum. A seek past the end may succeed, but then the next
    // fread comes up short and ends the walk.
    if (fseek(f, static_cast<long>(len) + 4, SEEK_CUR) != 0) break;
  }
  return h.width > 0 && h.height > 0;
}

bool Jpeg(FILE *f, HeaderFacts &h) {
  unsigned char m[4];
  if (fread(m, 1, 2, f) != 2 || m[0] != 0xFF || m[1] != 0xD8) return false;
  for (int i = 0; i < 512; ++i) {
    int c;
    // Moves to the next FF, then the second loop passes over fill bytes, leaving the marker code
    // in c.
    while ((c = fgetc(f)) != EOF && c != 0xFF) {
    }
    while (c == 0xFF) c = fgetc(f);
    // Once the scan or the end of the image is reached, no frame header has turned up to give a
    // size.
    if (c == EOF || c == 0xD9 || c == 0xDA) return false;
    if (fread(m, 1, 2, f) != 2) return false;
    const uint32_t len = Be16(m);
    if (len < 2) return false;
    // A segment's length counts its own two bytes. Those and the 14 read here make 16, hence the
    // test and the later seek of len - 16.
    if (c == 0xE0 && len >= 16) {
      unsigned char a[14];
      if (fread(a, 1, 14, f) != 14) return false;
      if (memcmp(a, "JFIF\0", 5) == 0) {
        h.xPpm = PerMetre(Be16(a + 8), a[7]);
        h.yPpm = PerMetre(Be16(a + 10), a[7]);
      }
      if (fseek(f, static_cast<long>(len) - 16, SEEK_CUR) != 0) return false;
      continue;
    }
    // Frame headers use C0 to CF, except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // coding conditions). Height is stored before width.
    if (c >= 0xC0 && c <= 0xCF && c != 0xC4 && c != 0xC8 && c != 0xCC) {
      unsigned char s[6];
      if (fread(s, 1, 6, f) != 6) return false;
      h.height = Be16(s + 1);
      h.width = Be16(s + 3);
      const unsigned components = s[5];
      h.bitsPerPixel = static_cast<int>(s[0] * components);
      char buf[64];
      snprintf(buf, sizeof buf, "%u bits per sample, %s", s[0],
               components == 1 ? "grey" : components == 3 ? "colour" : components == 4 ? "CMYK" : "other");
      h.depth = buf;
      return h.width > 0 && h.height > 0;
    }
    if (fseek(f, static_cast<long>(len) - 2, SEEK_CUR) != 0) return false;
  }
  return false;
}

bool Bmp(FILE *f, HeaderFacts &h) {
  unsigned char b[54] = {};
  size_t n = fread(b, 1, sizeof b, f);
  // The 14-byte file header plus the shortest info header, 12 bytes, makes 26. The longer form
  // needs 50 bytes, up to the end of the palette count at offset 46.
  if (n < 26 || b[0] != 'B' || b[1] != 'M') return false;
  const uint32_t size = Le32(b + 14);
  unsigned bits, entries = 0;
  if (size == 12) {
    h.width = Le16(b + 18);
    h.height = Le16(b + 20);
    bits = Le16(b + 24);
  } else {
    if (n < 50) return false;
    h.width = static_cast<int32_t>(Le32(b + 18));
    const int32_t height = static_cast<int32_t>(Le32(b + 22));
    // A negative height marks rows stored top down; only the size counts here, so -480 becomes
    // 480.
    h.height = height < 0 ? -height : height;
    bits = Le16(b + 28);
    h.xPpm = static_cast<int32_t>(Le32(b + 38));
    h.yPpm = static_cast<int32_t>(Le32(b + 42));
    entries = Le32(b + 46);
  }
  h.bitsPerPixel = static_cast<int>(bits);
  // A palette count of zero stands for the full table, so 4 bits give 16 entries.
  h.depth = bits <= 8 ? Palette(bits, entries ? entries : 1u << bits) : Bits(bits, "");
  return h.width > 0 && h.height > 0 && bits > 0 && bits <= 32;
}

bool Gif(FILE *f, HeaderFacts &h) {
  unsigned char b[13];
  if (fread(b, 1, 13, f) != 13 || memcmp(b, "GIF", 3) != 0) return false;
  h.width = Le16(b + 6);
  h.height = Le16(b + 8);
  // The low three bits hold the table's bit count less one: flags F7 hex give 7 + 1 = 8 bits and,
  // as the top bit is set, a palette of 256.
  const unsigned bits = (b[10] & 7) + 1;
  h.bitsPerPixel = static_cast<int>(bits);
  h.depth = b[10] & 0x80 ? Palette(bits, 1u << bits) : Bits(bits, "frame palettes only");
  return h.width > 0 && h.height > 0;
}

bool Pcx(FILE *f, HeaderFacts &h) {
  unsigned char b[128];
  if (fread(b, 1, 128, f) != 128 || b[0] != 0x0A) return false;
  // The header stores inclusive corners, so 0 to 639 is 640 wide. The signed subtraction lets
  // reversed corners come out at zero or below and fail the final test.
  h.width = static_cast<int32_t>(Le16(b + 8)) - static_cast<int32_t>(Le16(b + 4)) + 1;
  h.height = static_cast<int32_t>(Le16(b + 10)) - static_cast<int32_t>(Le16(b + 6)) + 1;
  h.xPpm = PerMetre(Le16(b + 12), 1);
  h.yPpm = PerMetre(Le16(b + 14), 1);
  const unsigned bits = b[3], planes = b[65];
  h.bitsPerPixel = static_cast<int>(bits * planes);
  char buf[64];
  // A single plane holds the index whole, while 1-bit planes give one bit of it each, so 4 planes
  // mean 16 colours. The rest is taken as direct colour: 3 planes of 8 make 24 bits.
  if (planes == 1 && bits <= 8)
    h.depth = Palette(bits, 1u << bits);
  else if (bits == 1 && planes <= 4)
    h.depth = Palette(planes, 1u << planes) + " (" + std::to_string(planes) + " bit planes)";
  else {
    snprintf(buf, sizeof buf, "%u bits (%u planes of %u)%s", bits * planes, planes, bits, planes == 4 ? ", alpha" : "");
    h.depth = buf;
  }
  h.alpha = planes == 4 && bits == 8;
  return h.width > 0 && h.height > 0 && bits > 0 && planes > 0;
}

bool Tga(FILE *f, HeaderFacts &h) {
  unsigned char b[18];
  if (fread(b, 1, 18, f) != 18) return false;
  // Bit 3 marks run-length packing, so types 9, 10 and 11 fold into 1, 2 and 3.
  const unsigned type = b[2] & ~8u;
  if (type != 1 && type != 2 && type != 3) return false;
  h.width = Le16(b + 12);
  h.height = Le16(b + 14);
  const unsigned bits = b[16];
  h.bitsPerPixel = static_cast<int>(bits);
  h.depth = type == 1 ? Palette(bits, Le16(b + 5)) : Bits(bits, type == 3 ? "grey" : (b[17] & 15) ? "alpha" : "");
  h.alpha = type == 2 && (b[17] & 15);
  return h.width > 0 && h.height > 0;
}

bool Wbmp(FILE *f, HeaderFacts &h) {
  int type = fgetc(f), fix = fgetc(f);
  if (type != 0 || fix == EOF || (fix & 0x9F)) return false;
  uint32_t v[2];
  for (uint32_t &x : v) {
    x = 0;
    int c, k = 0;
    do {
      c = fgetc(f);
      // Each byte carries seven bits, and its high bit says another follows: 81 00 hex is 128. The
      // limit of four bytes, 28 bits, keeps the result positive as an int32_t.
      if (c == EOF || ++k > 4) return false;
      x = (x << 7) | (c & 0x7F);
    } while (c & 0x80);
  }
  h.width = static_cast<int32_t>(v[0]);
  h.height = static_cast<int32_t>(v[1]);
  h.bitsPerPixel = 1;
  h.depth = "1 bit, black and white";
  return h.width > 0 && h.height > 0;
}

bool Psd(FILE *f, HeaderFacts &h) {
  unsigned char b[26];
  if (fread(b, 1, 26, f) != 26 || memcmp(b, "8BPS", 4) != 0) return false;
  const unsigned channels = Be16(b + 12), depth = Be16(b + 22), mode = Be16(b + 24);
  h.height = static_cast<int32_t>(Be32(b + 14));
  h.width = static_cast<int32_t>(Be32(b + 18));
  h.bitsPerPixel = static_cast<int>(channels * depth);
  h.bitsPerSample = static_cast<int>(depth);
  static const char *modes[] = {"bitmap", "grey", "indexed", "RGB", "CMYK", "", "", "multichannel", "duotone", "Lab"};
  char buf[80];
  snprintf(buf, sizeof buf, "%u bit%s per sample, %u channels, %s", depth, depth == 1 ? "" : "s", channels,
           mode < 10 ? modes[mode] : "other mode");
  h.depth = buf;
  return h.width > 0 && h.height > 0;
}

}  // namespace

// Chooses a reader by format id and returns false for a format without one. h is cleared just
// before the reader runs, and a reader can fill part of it before failing, so h is meaningful only
// after true.
bool ReadHeader(const std::string &path, const Format &f, HeaderFacts &h) {
  bool (*read)(FILE *, HeaderFacts &) = nullptr;
  switch (f.id) {
    case 2: read = Bmp; break;
    case 4: read = Jpeg; break;
    case 8: read = Gif; break;
    case 16: read = Pcx; break;
    case 32: read = Psd; break;
    case 64: read = Png; break;
    case 1024: read = Tga; break;
    case 32768: read = Wbmp; break;
    default: return false;
  }
  FILE *file = fopen(path.c_str(), "rb");
  if (!file) return false;
  h = HeaderFacts{};
  const bool ok = read(file, h);
  fclose(file);
  return ok;
}

}  // namespace tivtool
