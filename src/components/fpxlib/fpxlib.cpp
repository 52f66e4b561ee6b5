// The FlashPix toolkit component: reads and writes FlashPix 1.0 files in a
// structured-storage container (libgsf). Reading keeps one row of decoded
// tiles (uncompressed, single colour or JPEG) of the full resolution at a
// time; writing keeps the image and makes every sub-resolution down to one
// tile when the image is closed, with uncompressed tiles.
#include <gsf/gsf.h>
#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "external/fpx_toolkit.h"

#define FPX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

enum Status : int32_t { kOk = 0, kError = 1, kMemory = 2, kBadFile = 3, kBadArgument = 4, kUnsupported = 5 };

// Zero means no limit. Open reads the value once for an image, so a change affects only images
// opened afterwards.
std::atomic<size_t> g_memoryLimit{0};
std::once_flag g_gsfReady;
// FPX_InitSystem may be called repeatedly or from several threads; call_once makes gsf_init run a
// single time.
void StartGsf() { std::call_once(g_gsfReady, [] { gsf_init(); }); }

// Builds the value byte by byte, least significant first, whatever the host's order. The top byte
// is widened to unsigned before the shift, because 0x80 or more shifted by 24 does not fit an int.
uint32_t U32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
void Put32(std::string &s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Put16(std::string &s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}

// Class ids of the container's storages and streams.
const uint8_t kImageViewClass[16] = {0x00, 0x67, 0x61, 0x56, 0x54, 0xC1, 0xCE, 0x11,
                                     0x85, 0x53, 0x00, 0xAA, 0x00, 0xA1, 0xF9, 0x5B};
const uint8_t kImageObjectClass[16] = {0x00, 0x60, 0x61, 0x56, 0x54, 0xC1, 0xCE, 0x11,
                                       0x85, 0x53, 0x00, 0xAA, 0x00, 0xA1, 0xF9, 0x5B};
const uint8_t kResolutionClass[16] = {0x00, 0x61, 0x61, 0x56, 0x54, 0xC1, 0xCE, 0x11,
                                      0x85, 0x53, 0x00, 0xAA, 0x00, 0xA1, 0xF9, 0x5B};
const uint8_t kSubimageClass[16] = {0x00, 0x01, 0x01, 0x00, 0x54, 0xC1, 0xCE, 0x11,
                                    0x85, 0x53, 0x00, 0xAA, 0x00, 0xA1, 0xF9, 0x5B};
const uint8_t kImageContentsFormat[16] = {0x00, 0x64, 0x61, 0x56, 0x54, 0xC1, 0xCE, 0x11,
                                          0x85, 0x53, 0x00, 0xAA, 0x00, 0xA1, 0xF9, 0x5B};
const uint8_t kSummaryFormat[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                                    0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};

constexpr uint32_t kVtI2 = 2, kVtUi4 = 19, kVtBlob = 65;
constexpr uint32_t kPropResolutions = 0x01000000, kPropWidth = 0x01000002, kPropHeight = 0x01000003;
// The resolution sits in bits 16 to 23 and the attribute below them: resolution 2, attribute 1
// gives 0x02020001. Open refuses more than 64 resolutions, so the number stays within its byte.
uint32_t SubimageProp(uint32_t res, uint32_t what) { return 0x02000000u | (res << 16) | what; }
uint32_t JpegTablesProp(uint32_t index) { return 0x03000001u | (index << 16); }
// Channel colours: the colour space in bits 16-30, the channel in bits 0-14.
constexpr uint32_t kSpaceMono = 1, kSpaceYcc = 2, kSpaceRgb = 3, kChannelOpacity = 0x7FFE;

// ---- property sets ---------------------------------------------------------

struct Property {
  // The value pointer refers into the string handed to ParsePropertySet, so that string must
  // outlive the properties and stay unchanged.
  uint32_t id, type;
  const uint8_t *value;  // after the type word
  size_t size;           // bytes available from value
};

// The first section's properties; false when the stream is not a property
// set or any offset points outside it.
bool ParsePropertySet(const std::string &s, std::vector<Property> &out) {
  const uint8_t *b = reinterpret_cast<const uint8_t *>(s.data());
  // The 48 bytes are a 28-byte header and the first section's entry, a 16-byte format id followed
  // by the section's offset at byte 44.
  if (s.size() < 48 || b[0] != 0xFE || b[1] != 0xFF || U32(b + 24) < 1) return false;
  const uint32_t at = U32(b + 44);
  // Leaves room for the section's size and count words. The subtraction cannot wrap, since at
  // least 48 bytes are known to be there.
  if (at > s.size() - 8) return false;
  // A declared size beyond the end of the stream is cut to what is left, so a check against size
  // is also a check against the string.
  const uint32_t size = std::min<uint64_t>(U32(b + at), s.size() - at), count = U32(b + at + 4);
  // Dividing instead of multiplying keeps a huge count from overflowing: a section of 48 bytes has
  // room for at most (48 - 8) / 8 = 5 entries.
  if (size < 8 || count > (size - 8) / 8) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t id = U32(b + at + 8 + 8 * i), off = U32(b + at + 12 + 8 * i);
    // Offsets count from the start of the section. One below 8 would point into the size and count
    // words, and the type word needs four bytes before the end.
    if (off > size - 4 || off < 8) return false;
    // The size recorded here runs to the end of the section, not to the next property, so whoever
    // reads a value must check its own length against it.
    out.push_back({id, U32(b + at + off), b + at + off + 4, size - off - 4});
  }
  return true;
}
// With duplicate ids the first one wins. The result points into the vector and is null when the id
// is absent.
const Property *Find(const std::vector<Property> &ps, uint32_t id) {
  for (const Property &p : ps)
    if (p.id == id) return &p;
  return nullptr;
}
bool GetU32(const std::vector<Property> &ps, uint32_t id, uint32_t &v) {
  const Property *p = Find(ps, id);
  // Type 3 is taken as well as kVtUi4, and its four bytes are read as unsigned too.
  if (!p || p->size < 4 || (p->type != kVtUi4 && p->type != 3)) return false;
  v = U32(p->value);
  return true;
}
bool GetBlob(const std::vector<Property> &ps, uint32_t id, const uint8_t *&data, uint32_t &size) {
  const Property *p = Find(ps, id);
  if (!p || p->type != kVtBlob || p->size < 4) return false;
  size = U32(p->value);
  // The length word comes from the file and is checked against the bytes behind it. The data is
  // not copied; it stays in the property set's string.
  if (size > p->size - 4) return false;
  data = p->value + 4;
  return true;
}

// A property set stream of one section.
std::string PropertySet(const uint8_t format[16], const std::vector<std::pair<uint32_t, std::string>> &values) {
  std::string body;
  std::string table;
  // Value offsets count from the section start, past the size and count words and 8 bytes for each
  // table entry. With three values the first one lies at 8 + 24 = 32.
  uint32_t off = 8 + 8 * static_cast<uint32_t>(values.size());
  for (const auto &v : values) {
    Put32(table, v.first);
    Put32(table, off + static_cast<uint32_t>(body.size()));
    // Values are padded with zeros to a multiple of four, so each offset stays aligned: the 6-byte
    // code page value takes 8 bytes.
    body += v.second;
    while (body.size() % 4) body += '\0';
  }
  std::string s;
  // The fields from here to the section offset add up to 2 + 2 + 4 + 16 + 4 + 16 + 4 = 48 bytes,
  // which is why that offset is written as 48.
  Put16(s, 0xFFFE);
  Put16(s, 0);
  Put32(s, 0x00020005);
  s.append(16, '\0');
  Put32(s, 1);
  s.append(reinterpret_cast<const char *>(format), 16);
  Put32(s, 48);
  Put32(s, off + static_cast<uint32_t>(body.size()));
  Put32(s, static_cast<uint32_t>(values.size()));
  return s + table + body;
}
std::string U32Value(uint32_t v) {
  std::string s;
  Put32(s, kVtUi4);
  Put32(s, v);
  return s;
}

// ---- reading ---------------------------------------------------------------

bool ReadAll(GsfInput *in, std::string &out, size_t limit) {
  const gsf_off_t size = gsf_input_size(in);
  // The limit is tested before the resize, so a stream's declared size cannot force a larger
  // allocation.
  if (size < 0 || static_cast<uint64_t>(size) > limit) return false;
  out.resize(static_cast<size_t>(size));
  // gsf_input_seek returns TRUE on failure, hence the comparison with FALSE. An empty stream
  // counts as read.
  return size == 0 || (gsf_input_seek(in, 0, G_SEEK_SET) == FALSE &&
                       gsf_input_read(in, static_cast<size_t>(size), reinterpret_cast<guint8 *>(&out[0])) != nullptr);
}

// The caller owns the returned reference. Null means that dir is not a storage or has no child of
// that name.
GsfInput *Child(GsfInput *dir, const char *name) {
  return GSF_IS_INFILE(dir) ? gsf_infile_child_by_name(GSF_INFILE(dir), name) : nullptr;
}

// Owns one reference and drops it at the end of the scope, so the early returns in Open need no
// cleanup of their own.
struct GObjectRef {
  void *p = nullptr;
  ~GObjectRef() {
    if (p) g_object_unref(p);
  }
};

// The manager must stay the first member, because JpegFail turns libjpeg's pointer to it back into
// a pointer to the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};
// libjpeg requires that error_exit does not return, and its default ends the process. The jump
// lands in DecodeTile, whose frame is still active while libjpeg runs.
void JpegFail(j_common_ptr c) { longjmp(reinterpret_cast<JpegError *>(c->err)->jump, 1); }
void JpegQuiet(j_common_ptr, int) {}
void JpegNoMessage(j_common_ptr) {}

// Rounds to the nearest integer by adding a half before truncating: 135.84 becomes 136. The limits
// are applied first, so the cast stays within 0 to 255.
uint8_t Clamp(double v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v + 0.5)); }

}  // namespace

// One struct serves both directions, and writing decides which group of fields is in use. The
// caller holds it as a handle until FPX_CloseImage deletes it.
struct FpxImage {
  bool writing = false;
  // reading
  GsfInfile *file = nullptr;
  GsfInput *data = nullptr;
  uint32_t width = 0, height = 0, tileW = 0, tileH = 0, across = 0, down = 0, channels = 0, space = 0;
  // Position of the opacity channel among the interleaved channels, or -1 when there is none.
  int alpha = -1;
  std::vector<uint32_t> tiles;  // offset, size, compression, subtype per tile
  // JPEG table streams with their index, which DecodeTile matches against the top byte of a tile's
  // subtype.
  std::vector<std::pair<uint32_t, std::string>> tables;
  std::vector<uint8_t> band;  // one row of tiles, channels interleaved, width wide
  // Tile row now held in band; -1 when its contents are not valid, as before the first load and
  // after a failed one.
  int64_t bandRow = -1;
  std::vector<uint8_t> tile;
  // writing
  std::string name;
  uint16_t uncalibrated = 1;
  // The whole image, channels interleaved and rows without padding. Save moves it away, so an
  // image can be saved only once.
  std::vector<uint8_t> pixels;
  uint32_t rowsWritten = 0;
  uint16_t quality = 0;

  ~FpxImage() {
    if (data) g_object_unref(data);
    if (file) g_object_unref(file);
  }

  int32_t Open(const char *fileName);
  int32_t LoadBand(uint32_t ty);
  bool DecodeTile(uint32_t index, uint8_t *out);
  int32_t Save();
};

// Goes from the container to the property set, which gives the number of resolutions and the
// channel colours, and then to the header of the largest resolution, which gives the tile table.
// No pixel is decoded here. After a failure the object may be partly filled and is only fit to be
// deleted.
int32_t FpxImage::Open(const char *fileName) {
  GError *err = nullptr;
  GsfInput *in = gsf_input_stdio_new(fileName, &err);
  if (err) g_error_free(err), err = nullptr;
  if (!in) return kBadFile;
  file = gsf_infile_msole_new(in, &err);
  // The container object holds its own reference to the input, so ours is dropped whether or not
  // the container could be opened.
  g_object_unref(in);
  if (err) g_error_free(err);
  if (!file) return kBadFile;
  GObjectRef store{Child(GSF_INPUT(file), "Data Object Store 000001")};
  if (!store.p) return kBadFile;
  GObjectRef contents{Child(GSF_INPUT(store.p), "\005Image Contents")};
  std::string set;
  std::vector<Property> props;
  if (!contents.p || !ReadAll(GSF_INPUT(contents.p), set, 1 << 24) || !ParsePropertySet(set, props)) return kBadFile;
  uint32_t resolutions = 0, w = 0, h = 0;
  if (!GetU32(props, kPropResolutions, resolutions) || resolutions < 1 || resolutions > 64) return kBadFile;
  // Resolutions are numbered from the smallest up, so with five of them the full image is in
  // "Resolution 0004".
  const uint32_t top = resolutions - 1;
  // The size recorded for the largest resolution is preferred, and the image-wide size is the
  // fallback. Whichever is used must later equal the size in the tile header.
  if (!GetU32(props, SubimageProp(top, 0), w) || !GetU32(props, SubimageProp(top, 1), h)) {
    if (!GetU32(props, kPropWidth, w) || !GetU32(props, kPropHeight, h)) return kBadFile;
  }
  const uint8_t *colour = nullptr;
  uint32_t colourSize = 0;
  // The blob holds one word, the channel count at byte 4 and then a 4-byte colour for each channel
  // from byte 8, so three channels need 20 bytes.
  if (!GetBlob(props, SubimageProp(top, 2), colour, colourSize) || colourSize < 8) return kBadFile;
  channels = U32(colour + 4);
  if (channels < 1 || channels > 4 || colourSize < 8 + 4 * channels) return kBadFile;
  for (uint32_t c = 0; c < channels; ++c) {
    // The top bit is the uncalibrated flag that Save also sets, and it is masked off: 0x80030001
    // becomes space 3, channel 1.
    const uint32_t v = U32(colour + 8 + 4 * c) & 0x7FFFFFFFu;
    if ((v & 0x7FFF) == kChannelOpacity)
      alpha = static_cast<int>(c);
    else
      space = v >> 16;
  }
  space &= 0x7FFF;
  if (space != kSpaceMono && space != kSpaceYcc && space != kSpaceRgb) return kUnsupported;
  // Table indices may have gaps, so every possible one is tried. The bytes are copied because the
  // property set's string ends with this method.
  for (uint32_t t = 0; t < 256; ++t) {
    const uint8_t *tb = nullptr;
    uint32_t ts = 0;
    if (GetBlob(props, JpegTablesProp(t), tb, ts)) tables.emplace_back(t, std::string(reinterpret_cast<const char *>(tb), ts));
  }
  char resName[32];
  std::snprintf(resName, sizeof resName, "Resolution %04u", top);
  GObjectRef res{Child(GSF_INPUT(store.p), resName)};
  if (!res.p) return kBadFile;
  GObjectRef header{Child(GSF_INPUT(res.p), "Subimage 0000 Header")};
  data = Child(GSF_INPUT(res.p), "Subimage 0000 Data");
  std::string hs;
  // The smallest header is the 28-byte prefix plus nine 4-byte fields, 64 bytes in all.
  if (!header.p || !data || !ReadAll(GSF_INPUT(header.p), hs, 1 << 26) || hs.size() < 64) return kBadFile;
  const uint8_t *hb = reinterpret_cast<const uint8_t *>(hs.data());
  width = U32(hb + 32);
  height = U32(hb + 36);
  const uint32_t count = U32(hb + 40);
  tileW = U32(hb + 44);
  tileH = U32(hb + 48);
  const uint32_t stored = U32(hb + 52), tableAt = U32(hb + 56), entry = U32(hb + 60);
  // The side limits also protect the arithmetic below: width + tileW - 1 stays within 32 bits, and
  // a tile is at most 1024 x 1024 x 4 bytes. An entry needs 16 bytes for the four words read from
  // it.
  if (width != w || height != h || width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF ||
      tileW == 0 || tileH == 0 || tileW > 1024 || tileH > 1024 || stored != channels || entry < 16)
    return kBadFile;
  // Rounds up, so a partly filled tile counts: a width of 130 with 64-pixel tiles gives 3 across,
  // the last one holding 2 columns.
  across = (width + tileW - 1) / tileW;
  down = (height + tileH - 1) / tileH;
  if (static_cast<uint64_t>(across) * down != count) return kBadFile;
  // The table offset counts from the end of the 28-byte prefix. Save writes 36, which puts the
  // table at byte 64, directly behind the nine fields.
  const uint64_t tableStart = 28ull + tableAt;
  if (tableStart > hs.size() || (hs.size() - tableStart) / entry < count) return kBadFile;
  // One row of tiles must fit in the memory the caller allows.
  const uint64_t bandBytes = static_cast<uint64_t>(across) * tileW * tileH * channels;
  const size_t limit = g_memoryLimit.load();
  if (limit && bandBytes > limit) return kMemory;
  tiles.resize(static_cast<size_t>(count) * 4);
  for (uint32_t i = 0; i < count; ++i)
    for (int k = 0; k < 4; ++k) tiles[4 * i + k] = U32(hb + tableStart + static_cast<uint64_t>(i) * entry + 4 * k);
  band.resize(static_cast<size_t>(bandBytes));
  tile.resize(static_cast<size_t>(tileW) * tileH * channels);
  return kOk;
}

// Decodes tile `index` into `out` (tileW x tileH, channels interleaved).
bool FpxImage::DecodeTile(uint32_t index, uint8_t *out) {
  const uint32_t offset = tiles[4 * index], size = tiles[4 * index + 1], kind = tiles[4 * index + 2],
                 subtype = tiles[4 * index + 3];
  const size_t bytes = static_cast<size_t>(tileW) * tileH * channels;
  if (kind == 1) {  // a single colour, its channel values in the subtype
    // The lowest byte is channel 0: with three channels, 0x00332211 fills the tile with 0x11,
    // 0x22, 0x33.
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(subtype >> (8 * (i % channels)));
    return true;
  }
  // Tile offsets count from the end of the stream's 28-byte header.
  const gsf_off_t streamSize = gsf_input_size(data);
  // Computed in 64 bits, so a large offset and size from the file cannot wrap past the check
  // against the stream's end.
  const uint64_t at = 28ull + offset;
  if (streamSize < 0 || at + size > static_cast<uint64_t>(streamSize)) return false;
  std::vector<uint8_t> raw(size);
  if (size && (gsf_input_seek(data, static_cast<gsf_off_t>(at), G_SEEK_SET) || !gsf_input_read(data, size, raw.data()))) return false;
  if (kind == 0) {
    // A tile with extra bytes is accepted and the rest ignored; one that is too short fails.
    if (size < bytes) return false;
    std::memcpy(out, raw.data(), bytes);
    return true;
  }
  if (kind != 2 || channels == 2 || channels == 4) return false;
  // The top byte selects the JPEG tables and the next one the colour conversion: 0x02010000 means
  // table 2 with conversion.
  const uint32_t tableIndex = subtype >> 24, convert = (subtype >> 16) & 0xFF;
  // Null when the file has no tables under that index; the tile's own stream must then carry them.
  const std::string *volatile const tablesData = [&]() -> const std::string * {
    for (const auto &t : tables)
      if (t.first == tableIndex) return &t.second;
    return nullptr;
  }();
  jpeg_decompress_struct c;
  JpegError e;
  c.err = jpeg_std_error(&e.mgr);
  e.mgr.error_exit = JpegFail;
  e.mgr.emit_message = JpegQuiet;
  e.mgr.output_message = JpegNoMessage;
  // Declared ahead of setjmp so that a jump back does not skip its destructor, which C++ leaves
  // undefined.
  std::vector<uint8_t> row;
  // Set before the first libjpeg call, since a failure in any of the calls below returns here with
  // 1. The decompressor is released and the tile reported as bad.
  if (setjmp(e.jump)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_create_decompress(&c);
  // The shared tables come as a JPEG stream without an image. Reading it first, with FALSE so that
  // a missing image is no error, leaves the tables in the decompressor for the tile that follows.
  if (tablesData && !tablesData->empty()) {
    jpeg_mem_src(&c, reinterpret_cast<const unsigned char *>(tablesData->data()),
                 static_cast<unsigned long>(tablesData->size()));
    jpeg_read_header(&c, FALSE);
  }
  jpeg_mem_src(&c, raw.data(), size);
  // The row buffer and the copies below are sized by channels, so the stream must have exactly
  // that many components.
  if (jpeg_read_header(&c, TRUE) != JPEG_HEADER_OK || c.num_components != static_cast<int>(channels)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  if (channels == 3) {
    // The file's flag decides here, overriding libjpeg's own guess. Without conversion the samples
    // pass through unchanged, and LoadBand still converts them when the image is Photo YCC.
    c.jpeg_color_space = convert ? JCS_YCbCr : JCS_RGB;
    c.out_color_space = JCS_RGB;
  }
  jpeg_start_decompress(&c);
  // A JPEG smaller than the tile leaves the rest of the tile zero instead of showing what the
  // buffer held before.
  std::memset(out, 0, bytes);
  row.resize(static_cast<size_t>(c.output_width) * channels);
  while (c.output_scanline < c.output_height) {
    JSAMPROW rows[1] = {row.data()};
    // Taken before the read, which advances output_scanline.
    const uint32_t y = c.output_scanline;
    // Rows below the tile's height are still read, though not copied, because
    // jpeg_finish_decompress treats unread rows as an error.
    jpeg_read_scanlines(&c, rows, 1);
    if (y < tileH)
      std::memcpy(out + static_cast<size_t>(y) * tileW * channels, row.data(),
                  std::min<size_t>(row.size(), static_cast<size_t>(tileW) * channels));
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return true;
}

// Fills band with tile row ty, which must be below down; the caller ensures this by dividing a
// valid y by tileH. Repeated calls for the same row return at once.
int32_t FpxImage::LoadBand(uint32_t ty) {
  if (bandRow == ty) return kOk;
  // Marked invalid before decoding starts, so a failure halfway cannot leave a mixed band that
  // passes for the old row.
  bandRow = -1;
  // The stride covers whole tiles, including the columns right of the image: 3 tiles of 64 give
  // 192 pixels for a width of 130. FPX_ReadImageRectangle uses the same stride.
  const size_t tileRow = static_cast<size_t>(tileW) * channels, bandStride = static_cast<size_t>(across) * tileRow;
  for (uint32_t tx = 0; tx < across; ++tx) {
    if (!DecodeTile(ty * across + tx, tile.data())) return kBadFile;
    for (uint32_t y = 0; y < tileH; ++y)
      std::memcpy(band.data() + y * bandStride + tx * tileRow, tile.data() + y * tileRow, tileRow);
  }
  if (space == kSpaceYcc) {
    // Photo YCC to RGB.
    for (size_t i = 0; i + channels <= band.size(); i += channels) {
      // All three inputs are read before the pixel is overwritten in place. A neutral pixel has
      // 156 and 137 in the colour channels: with 100 in the first, all three results are 135.84,
      // stored as 136.
      const double l = 1.3584 * band[i], c1 = 2.2179 * (band[i + 1] - 156.0), c2 = 1.8215 * (band[i + 2] - 137.0);
      band[i] = Clamp(l + c2);
      band[i + 1] = Clamp(l - 0.194 * c1 - 0.509 * c2);
      band[i + 2] = Clamp(l + c1);
    }
  }
  bandRow = ty;
  return kOk;
}

int32_t FpxImage::Save() {
  // The resolutions: the full image, then each half the size of the one
  // above, down to the first that fits in one tile.
  std::vector<std::vector<uint8_t>> levels;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  // Takes the pixels over without a copy; the image's own vector must not be used after this.
  levels.push_back(std::move(pixels));
  sizes.emplace_back(width, height);
  // The 64 is the tile side, the only one FPX_CreateImageByFilename accepts. An image of 200 x 100
  // gives three levels: 200 x 100, 100 x 50 and 50 x 25.
  while (std::max(sizes.back().first, sizes.back().second) > 64) {
    const uint32_t w = sizes.back().first, h = sizes.back().second, nw = (w + 1) / 2, nh = (h + 1) / 2;
    // Refers to an element of levels, so it must not be used after the push_back at the end of the
    // loop, which may move the elements.
    const std::vector<uint8_t> &src = levels.back();
    std::vector<uint8_t> dst(static_cast<size_t>(nw) * nh * channels);
    for (uint32_t y = 0; y < nh; ++y)
      for (uint32_t x = 0; x < nw; ++x)
        for (uint32_t c = 0; c < channels; ++c) {
          // On an odd side the last column or row is used twice: with w = 5 and x = 2, both x0 and
          // x1 are 4.
          const uint32_t x0 = 2 * x, y0 = 2 * y, x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
          auto at = [&](uint32_t px, uint32_t py) { return src[(static_cast<size_t>(py) * w + px) * channels + c]; };
          // The mean of four samples, rounded by the added 2: 10, 11, 11 and 11 give 45 / 4 = 11.
          dst[(static_cast<size_t>(y) * nw + x) * channels + c] =
              static_cast<uint8_t>((at(x0, y0) + at(x1, y0) + at(x0, y1) + at(x1, y1) + 2) / 4);
        }
    levels.push_back(std::move(dst));
    sizes.emplace_back(nw, nh);
  }
  const uint32_t resolutions = static_cast<uint32_t>(levels.size());
  std::string colour;
  Put32(colour, kVtBlob);
  // Length of what follows: two words and one for each channel, 20 bytes for RGB.
  Put32(colour, 8 + 4 * channels);
  Put32(colour, 1);
  Put32(colour, channels);
  const uint32_t flag = uncalibrated ? 0x80000000u : 0;
  // For uncalibrated RGB this gives 0x80030000, 0x80030001 and 0x80030002, the form Open takes
  // apart.
  for (uint32_t c = 0; c < channels; ++c) Put32(colour, flag | ((channels == 1 ? kSpaceMono : kSpaceRgb) << 16) | c);

  // The container is built in memory and written out at the end.
  GsfOutput *out = gsf_output_memory_new();
  if (!out) return kMemory;
  // The container writes into out, to which we keep our own reference, so the finished bytes can
  // still be read once the container is closed and released.
  GsfOutfile *ole = gsf_outfile_msole_new(out);
  if (!ole) {
    g_object_unref(out);
    return kMemory;
  }
  bool ok = gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(ole), kImageViewClass);
  // Writes one complete child stream. The child is closed and released even when the write failed,
  // and either failure makes the result false.
  auto stream = [&](GsfOutfile *dir, const char *childName, const std::string &bytes) {
    GsfOutput *s = gsf_outfile_new_child(dir, childName, FALSE);
    if (!s) return false;
    bool good = gsf_output_write(s, bytes.size(), reinterpret_cast<const guint8 *>(bytes.data()));
    good = gsf_output_close(s) && good;
    g_object_unref(s);
    return good;
  };
  std::vector<std::pair<uint32_t, std::string>> summary;
  std::string codepage;
  Put32(codepage, kVtI2);
  Put16(codepage, 1252);
  summary.emplace_back(1, codepage);
  ok = ok && stream(ole, "\005SummaryInformation", PropertySet(kSummaryFormat, summary));
  GsfOutput *storeOut = gsf_outfile_new_child(ole, "Data Object Store 000001", TRUE);
  GsfOutfile *store = storeOut ? GSF_OUTFILE(storeOut) : nullptr;
  ok = ok && store && gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(store), kImageObjectClass);
  std::vector<std::pair<uint32_t, std::string>> props;
  props.emplace_back(kPropResolutions, U32Value(resolutions));
  props.emplace_back(kPropWidth, U32Value(width));
  props.emplace_back(kPropHeight, U32Value(height));
  // Here r runs from the smallest resolution up while levels runs from the largest down: with
  // three levels, r = 0 takes element 2.
  for (uint32_t r = 0; r < resolutions; ++r) {
    const auto &sz = sizes[resolutions - 1 - r];
    props.emplace_back(SubimageProp(r, 0), U32Value(sz.first));
    props.emplace_back(SubimageProp(r, 1), U32Value(sz.second));
    props.emplace_back(SubimageProp(r, 2), colour);
    props.emplace_back(SubimageProp(r, 4), U32Value(r == resolutions - 1 ? 0 : 4));
  }
  ok = ok && stream(store, "\005Image Contents", PropertySet(kImageContentsFormat, props));
  // These 28 bytes begin both the header and the data stream, and they are the 28 that the reader
  // adds to each offset.
  std::string prefix;
  Put16(prefix, 0xFFFE);
  Put16(prefix, 0);
  Put32(prefix, 3);
  prefix.append(reinterpret_cast<const char *>(kSubimageClass), 16);
  Put32(prefix, 1);
  for (uint32_t r = 0; ok && r < resolutions; ++r) {
    const std::vector<uint8_t> &px = levels[resolutions - 1 - r];
    const uint32_t w = sizes[resolutions - 1 - r].first, h = sizes[resolutions - 1 - r].second;
    const uint32_t tw = (w + 63) / 64, th = (h + 63) / 64, tileBytes = 64 * 64 * channels;
    std::string header = prefix, body = prefix;
    // Nine words, 36 bytes. The second 36 places the tile table directly behind them, counted from
    // the end of the prefix, and 16 is the length of a table entry.
    for (uint32_t v : {36u, w, h, tw * th, 64u, 64u, channels, 36u, 16u}) Put32(header, v);
    std::string tileData(tileBytes, '\0');
    for (uint32_t ty = 0; ty < th; ++ty)
      for (uint32_t tx = 0; tx < tw; ++tx) {
        // Cleared for each tile, because a tile at the right or bottom edge is only partly filled
        // and would otherwise keep pixels of the one before.
        std::fill(tileData.begin(), tileData.end(), '\0');
        for (uint32_t y = 0; y < 64 && ty * 64 + y < h; ++y) {
          // The last tile across takes only what is left: 130 - 128 = 2 pixels for a width of 130.
          const uint32_t n = std::min<uint32_t>(64, w - tx * 64);
          std::memcpy(&tileData[static_cast<size_t>(y) * 64 * channels],
                      &px[(static_cast<size_t>(ty * 64 + y) * w + tx * 64) * channels], static_cast<size_t>(n) * channels);
        }
        // Must run before the tile is appended, so that the body's size is the tile's own offset:
        // 0 for the first tile, 12288 for the second in RGB. The third word, 0, marks it as
        // uncompressed.
        for (uint32_t v : {static_cast<uint32_t>(body.size() - 28), tileBytes, 0u, 0u}) Put32(header, v);
        body += tileData;
      }
    char resName[32];
    std::snprintf(resName, sizeof resName, "Resolution %04u", r);
    GsfOutput *resOut = gsf_outfile_new_child(store, resName, TRUE);
    ok = resOut && gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(resOut), kResolutionClass) &&
         stream(GSF_OUTFILE(resOut), "Subimage 0000 Header", header) &&
         stream(GSF_OUTFILE(resOut), "Subimage 0000 Data", body);
    if (resOut) {
      // The close stands on the left so that it runs after an earlier failure too. Streams are
      // closed before their storage, and storages before the container.
      ok = gsf_output_close(resOut) && ok;
      g_object_unref(resOut);
    }
  }
  if (storeOut) {
    ok = gsf_output_close(storeOut) && ok;
    g_object_unref(storeOut);
  }
  // Closing the container completes the bytes in out, so they must not be fetched earlier.
  ok = gsf_output_close(GSF_OUTPUT(ole)) && ok;
  g_object_unref(ole);
  // The target file is opened only now, so a failure while building the container leaves an
  // existing file untouched.
  if (ok) {
    const size_t size = static_cast<size_t>(gsf_output_size(out));
    const guint8 *bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(out));
    FILE *f = std::fopen(name.c_str(), "wb");
    ok = f && (size == 0 || std::fwrite(bytes, 1, size, f) == size);
    // fclose flushes the last buffered bytes, so its failure counts as a write error.
    if (f) ok = std::fclose(f) == 0 && ok;
  }
  g_object_unref(out);
  return ok ? kOk : kError;
}

// ---- the calls ---------------------------------------------------------------

FPX_EXPORT int32_t FPX_InitSystem() {
  StartGsf();
  return kOk;
}
FPX_EXPORT int32_t FPX_ClearSystem() { return kOk; }
FPX_EXPORT int32_t TestVersion() { return 0x0100; }
FPX_EXPORT int32_t FPX_SetToolkitMemoryLimit(size_t *limit) {
  if (!limit) return kBadArgument;
  g_memoryLimit.store(*limit);
  return kOk;
}
FPX_EXPORT int32_t FPX_SetResampleMethod(int32_t) { return kOk; }

FPX_EXPORT int32_t FPX_OpenImageByFilename(const char *name, const char *storagePath, uint32_t *width,
                                           uint32_t *height, uint32_t *tileWidth, uint32_t *tileHeight,
                                           FpxColorSpace *space, FpxImage **image) {
  // A storage path inside the file is refused; only the image at the root of the container can be
  // opened.
  if (!name || storagePath || !width || !height || !tileWidth || !tileHeight || !space || !image)
    return kBadArgument;
  *image = nullptr;
  try {
    FpxImage *im = new (std::nothrow) FpxImage;
    if (!im) return kMemory;
    // On failure the caller's size and colour outputs stay as they were, and the image pointer is
    // null.
    const int32_t rc = im->Open(name);
    if (rc != kOk) {
      delete im;
      return rc;
    }
    *width = im->width;
    *height = im->height;
    *tileWidth = im->tileW;
    *tileHeight = im->tileH;
    std::memset(space, 0, sizeof *space);
    space->isUncalibrated = 1;
    space->numberOfComponents = static_cast<uint16_t>(im->channels);
    // Photo YCC images are also described as red, green and blue, because LoadBand has converted
    // them by the time they are read.
    for (uint32_t c = 0; c < im->channels; ++c)
      space->components[c] = {static_cast<int>(c) == im->alpha ? kFpxAlpha
                              : im->space == kSpaceMono    ? kFpxMonochrome
                                                           : kFpxRed + c,
                              kFpxUnsigned8};
    *image = im;
    return kOk;
  } catch (const std::bad_alloc &) {
    return kMemory;
  }
}

// Both corners are inclusive, so x0 = 0 and x1 = width - 1 read full rows. Since the band stays
// loaded between calls, reading line by line from the top decodes each tile once.
FPX_EXPORT int32_t FPX_ReadImageRectangle(FpxImage *im, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                                          uint32_t resolution, const FpxImageDesc *desc) {
  if (!im || im->writing || !desc || x0 > x1 || y0 > y1 || x1 >= im->width || y1 >= im->height ||
      desc->numberOfComponents > 4)
    return kBadArgument;
  if (resolution != kFpxFullResolution) return kUnsupported;
  try {
    const size_t stride = static_cast<size_t>(im->across) * im->tileW * im->channels;
    for (uint32_t y = y0; y <= y1; ++y) {
      const int32_t rc = im->LoadBand(y / im->tileH);
      if (rc != kOk) return rc;
      const uint8_t *row = im->band.data() + (y % im->tileH) * stride;
      for (uint32_t k = 0; k < desc->numberOfComponents; ++k) {
        const FpxComponentDesc &d = desc->components[k];
        int channel = -1;
        if (d.colorType == kFpxAlpha) channel = im->alpha;
        else if (d.colorType == kFpxMonochrome && im->space == kSpaceMono) channel = 0;
        else if (d.colorType >= kFpxRed && d.colorType <= kFpxBlue && im->space != kSpaceMono)
          channel = static_cast<int>(d.colorType - kFpxRed);
        // Checked inside the row loop, so components before the refused one may already have been
        // written for the first row.
        if (channel < 0 || d.dataType != kFpxUnsigned8 || !d.data) return kUnsupported;
        // The buffer starts at the rectangle's corner (x0, y0), not at the image's origin, and
        // both strides are in bytes.
        uint8_t *out = d.data + static_cast<ptrdiff_t>(y - y0) * d.lineStride;
        for (uint32_t x = x0; x <= x1; ++x)
          out[static_cast<ptrdiff_t>(x - x0) * d.columnStride] = row[static_cast<size_t>(x) * im->channels + channel];
      }
    }
    return kOk;
  } catch (const std::bad_alloc &) {
    return kMemory;
  }
}

FPX_EXPORT int32_t FPX_CreateImageByFilename(const char *name, uint32_t width, uint32_t height, uint32_t tileWidth,
                                             uint32_t tileHeight, FpxColorSpace space, FpxBackground,
                                             int32_t compressOption, FpxImage **image) {
  if (!name || !image || width == 0 || height == 0 || tileWidth != 64 || tileHeight != 64 ||
      (space.numberOfComponents != 1 && space.numberOfComponents != 3) || compressOption < 0 || compressOption > 2)
    return kBadArgument;
  *image = nullptr;
  const uint64_t bytes = static_cast<uint64_t>(width) * height * space.numberOfComponents;
  if (bytes > 0x7FFFFFFFu) return kMemory;
  try {
    FpxImage *im = new (std::nothrow) FpxImage;
    if (!im) return kMemory;
    im->writing = true;
    // Nothing is written to disk yet; Save uses the name when the image is closed.
    im->name = name;
    im->width = width;
    im->height = height;
    im->channels = space.numberOfComponents;
    im->uncalibrated = space.isUncalibrated;
    im->pixels.resize(static_cast<size_t>(bytes));
    *image = im;
    return kOk;
  } catch (const std::bad_alloc &) {
    return kMemory;
  }
}

FPX_EXPORT int32_t FPX_SetJPEGCompression(FpxImage *im, uint16_t quality) {
  if (!im || !im->writing) return kBadArgument;
  im->quality = quality;
  return kOk;
}

// Lines arrive from top to bottom, one for each call, and rowsWritten alone decides where a line
// goes. More lines than the height are refused.
FPX_EXPORT int32_t FPX_WriteImageLine(FpxImage *im, const FpxImageDesc *desc) {
  if (!im || !im->writing || !desc || im->rowsWritten >= im->height || desc->numberOfComponents != im->channels)
    return kBadArgument;
  uint8_t *row = im->pixels.data() + static_cast<size_t>(im->rowsWritten) * im->width * im->channels;
  for (uint32_t k = 0; k < desc->numberOfComponents; ++k) {
    const FpxComponentDesc &d = desc->components[k];
    uint32_t channel = 0;
    // The component's colour type picks the channel, so a caller may list blue first and the
    // stored order is still red, green, blue.
    if (im->channels == 3 && d.colorType >= kFpxRed && d.colorType <= kFpxBlue) channel = d.colorType - kFpxRed;
    else if (!(im->channels == 1 && d.colorType == kFpxMonochrome)) return kUnsupported;
    if (!d.data || d.dataType != kFpxUnsigned8) return kUnsupported;
    for (uint32_t x = 0; x < im->width; ++x)
      row[static_cast<size_t>(x) * im->channels + channel] = d.data[static_cast<ptrdiff_t>(x) * d.columnStride];
  }
  // Advanced only after all components are stored, so a refused line can be sent again.
  ++im->rowsWritten;
  return kOk;
}

// For a written image this is where the file is made, so the result tells whether saving worked.
// With lines missing it returns an error and creates no file. The handle is gone afterwards in
// either case.
FPX_EXPORT int32_t FPX_CloseImage(FpxImage *im) {
  if (!im) return kBadArgument;
  int32_t rc = kOk;
  if (im->writing) {
    try {
      rc = im->rowsWritten == im->height ? im->Save() : kError;
    } catch (const std::bad_alloc &) {
      rc = kMemory;
    }
  }
  delete im;
  return rc;
}
