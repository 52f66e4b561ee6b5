// Preview images of a raw file: the TIFF directory walk and the decoders.
#include "components/nkbrowse/previews.h"

#include <jpeglib.h>
#include <setjmp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace nkbrowse {

namespace {

// Also the longest list of sub-IFD offsets accepted from one directory; a longer list is ignored
// whole, not cut.
constexpr int kMaxIfds = 32;
constexpr uint32_t kMaxEntries = 1024;
constexpr uint32_t kMaxStrips = 16384;
constexpr uint64_t kMaxPreviewBytes = 256u << 20;  // decoded or stored
constexpr uint32_t kMaxSide = 65535;

struct Reader {
  FILE *f;
  uint64_t size;
  bool big;  // "MM" byte order

  bool Read(uint64_t at, void *out, uint64_t n) const {
    // Subtracting after the first test avoids wrap-around, which at + n could suffer for large
    // values. A read ending exactly at the end of the file passes: size 100, at 92, n 8.
    if (at > size || n > size - at) return false;
    if (::fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0) return false;
    return std::fread(out, 1, n, f) == n;
  }
  uint16_t U16(const uint8_t *p) const { return big ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]); }
  uint32_t U32(const uint8_t *p) const {
    // Each byte is widened before its shift, because a byte of 0x80 or more moved up 24 bits does
    // not fit a signed int.
    return big ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
               : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
  }
};

struct Tag {
  uint16_t type = 0;
  uint32_t count = 0;
  // Kept as raw bytes because the meaning depends on type and count: either the values themselves
  // or the file offset where they start.
  uint8_t value[4] = {};  // the entry's value field
  bool present = false;
};

uint32_t TypeSize(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

// The values of a SHORT or LONG tag (at most `limit` of them).
bool Integers(const Reader &r, const Tag &t, uint32_t limit, std::vector<uint32_t> &out) {
  out.clear();
  // A count over the limit fails instead of being cut, and it is tested before the allocation
  // below, so the limit also bounds the memory used.
  if (!t.present || (t.type != 3 && t.type != 4) || t.count == 0 || t.count > limit) return false;
  const uint32_t each = TypeSize(t.type);
  const uint64_t bytes = uint64_t(each) * t.count;
  std::vector<uint8_t> data(bytes);
  // One LONG or two SHORTs fit in the entry itself. Three SHORTs take 6 bytes, so the field then
  // holds their offset.
  if (bytes <= 4) {
    std::memcpy(data.data(), t.value, bytes);
  } else if (!r.Read(r.U32(t.value), data.data(), bytes)) {
    return false;
  }
  out.resize(t.count);
  for (uint32_t i = 0; i < t.count; ++i) out[i] = each == 2 ? r.U16(&data[i * 2]) : r.U32(&data[i * 4]);
  return true;
}

bool First(const Reader &r, const Tag &t, uint32_t &v) {
  std::vector<uint32_t> values;
  // On failure v keeps its old value; ReadFileFacts relies on this by loading v with the default
  // first.
  if (!Integers(r, t, kMaxStrips, values)) return false;
  v = values[0];
  return true;
}

double Rational(const Reader &r, const Tag &t) {
  // A RATIONAL takes 8 bytes and cannot fit in the entry, so the field is an offset. The result 0
  // covers a missing tag, a failed read and a zero denominator alike.
  if (!t.present || t.type != 5 || t.count < 1) return 0;
  uint8_t b[8];
  if (!r.Read(r.U32(t.value), b, 8)) return 0;
  const uint32_t n = r.U32(b), d = r.U32(b + 4);
  return d ? static_cast<double>(n) / d : 0;
}

// ---- JPEG through libjpeg; each call keeps its objects outside setjmp ----

struct JpegError {
  // Must stay the first member: JpegFail casts the jpeg_error_mgr pointer that libjpeg holds back
  // to the whole JpegError.
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// libjpeg requires error_exit not to return, and its default ends the process. The jump lands in
// RunJpeg, which releases the decompressor and returns false.
void JpegFail(j_common_ptr c) { longjmp(reinterpret_cast<JpegError *>(c->err)->jump, 1); }
void JpegQuiet(j_common_ptr) {}
void JpegQuietLevel(j_common_ptr, int) {}

struct JpegJob {
  const uint8_t *data;
  unsigned long size;
  // header results
  uint32_t width = 0, height = 0;
  // decode target (null: header only)
  uint8_t *out = nullptr;
  nk::AbortBridge abort = nullptr;
  // Tells a stop asked for by abort from a libjpeg error, since RunJpeg returns false for both.
  bool cancelled = false;
};

// Returns false on any libjpeg error. No object with a destructor lives here.
bool RunJpeg(JpegJob &job) {
  jpeg_decompress_struct c;
  JpegError err;
  c.err = jpeg_std_error(&err.mgr);
  // The handlers go in after jpeg_std_error, which fills the whole manager with defaults and would
  // overwrite them.
  err.mgr.error_exit = JpegFail;
  err.mgr.output_message = JpegQuiet;
  err.mgr.emit_message = JpegQuietLevel;
  // Armed before the first libjpeg call that can fail, as JpegFail needs a valid jump target from
  // then on.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, const_cast<unsigned char *>(job.data), job.size);
  jpeg_read_header(&c, TRUE);
  // libjpeg does not convert CMYK or YCCK to RGB, so these are refused at the header and never get
  // listed as previews.
  if ((c.num_components != 1 && c.num_components != 3) || c.jpeg_color_space == JCS_CMYK ||
      c.jpeg_color_space == JCS_YCCK || c.image_width > kMaxSide || c.image_height > kMaxSide) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  job.width = c.image_width;
  job.height = c.image_height;
  if (!job.out) {
    jpeg_destroy_decompress(&c);
    return true;
  }
  // Takes effect only between reading the header and starting the decoder. Grey images come out as
  // three equal bytes per pixel.
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  // The row addresses below assume width * 3 bytes per row, so any other output layout must stop
  // here.
  if (c.output_width != job.width || c.output_height != job.height || c.output_components != 3) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  while (c.output_scanline < c.output_height) {
    // Asks at row 0 and then every 64 rows, passing the rows done and the total; a nonzero answer
    // cancels.
    if (job.abort && (c.output_scanline & 63) == 0 &&
        job.abort(1, c.output_scanline, c.output_height) != 0) {
      job.cancelled = true;
      jpeg_destroy_decompress(&c);
      return false;
    }
    JSAMPROW row = job.out + static_cast<size_t>(c.output_scanline) * job.width * 3;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return true;
}

bool ReadPiece(const Reader &r, uint64_t offset, uint64_t length, std::vector<uint8_t> &out) {
  if (length == 0 || length > kMaxPreviewBytes) return false;
  out.resize(length);
  return r.Read(offset, out.data(), length);
}

void AddJpeg(const Reader &r, uint64_t offset, uint64_t length, std::vector<Preview> &list) {
  // Two tags or directories can point at the same stream. Testing the offset first also saves
  // reading it again.
  for (const Preview &p : list)
    if (p.kind == Preview::kJpeg && p.pieces[0].first == offset) return;
  std::vector<uint8_t> data;
  if (!ReadPiece(r, offset, length, data) || data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return;
  // With out left null, RunJpeg stops after the header. The preview's size thus comes from the
  // stream itself, not from the directory's width and height tags.
  JpegJob job{data.data(), static_cast<unsigned long>(data.size())};
  if (!RunJpeg(job) || job.width == 0 || job.height == 0) return;
  Preview p{Preview::kJpeg, job.width, job.height, {{offset, length}}};
  list.push_back(std::move(p));
}

void AddRgb(const Reader &r, uint32_t width, uint32_t height, const std::vector<uint32_t> &offsets,
            const std::vector<uint32_t> &counts, std::vector<Preview> &list) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return;
  const uint64_t need = uint64_t(width) * height * 3;
  if (need > kMaxPreviewBytes || offsets.size() != counts.size()) return;
  Preview p{Preview::kRgbStrips, width, height, {}};
  uint64_t have = 0;
  for (size_t i = 0; i < offsets.size() && have < need; ++i) {
    // Trims the strip that passes the end of the image. For 160 x 120, need is 57600, so two
    // strips of 30000 become pieces of 30000 and 27600.
    const uint64_t take = std::min<uint64_t>(counts[i], need - have);
    if (offsets[i] > r.size || take > r.size - offsets[i]) return;
    p.pieces.emplace_back(offsets[i], take);
    have += take;
  }
  // Strips that fall short drop the preview. Since need is above zero, reaching the next line also
  // means pieces[0] exists.
  if (have != need) return;
  for (const Preview &q : list)
    if (q.kind == Preview::kRgbStrips && q.pieces[0].first == p.pieces[0].first) return;
  list.push_back(std::move(p));
}

}  // namespace

FileFacts ReadFileFacts(FILE *f) {
  FileFacts facts;
  struct stat st;
  if (!f || ::fstat(::fileno(f), &st) != 0 || st.st_size < 8) return facts;
  Reader r{f, static_cast<uint64_t>(st.st_size), false};
  uint8_t head[8];
  if (!r.Read(0, head, 8)) return facts;
  // The two order bytes are equal, so they can be compared before the order is known; r.big must
  // be set before any U16 or U32 call.
  if (head[0] == 'M' && head[1] == 'M') {
    r.big = true;
  } else if (!(head[0] == 'I' && head[1] == 'I')) {
    return facts;
  }
  if (r.U16(head + 2) != 42) return facts;

  // Taken from the front and filled at the back, so directories are visited breadth first.
  std::vector<std::pair<uint32_t, int>> queue{{r.U32(head + 4), 0}};  // offset, depth
  std::vector<uint32_t> seen;
  bool first = true;
  while (!queue.empty() && static_cast<int>(seen.size()) < kMaxIfds) {
    const auto [at, depth] = queue.front();
    queue.erase(queue.begin());
    // Skipping visited offsets stops directories that link back to each other from looping.
    // Offsets below 8 would lie inside the file header.
    if (at < 8 || std::find(seen.begin(), seen.end(), at) != seen.end()) continue;
    seen.push_back(at);
    uint8_t nb[2];
    if (!r.Read(at, nb, 2)) continue;
    const uint32_t n = r.U16(nb);
    if (n == 0 || n > kMaxEntries) continue;
    // The 4 extra bytes hold the offset of the next directory, which follows the last 12-byte
    // entry; zero ends the chain.
    std::vector<uint8_t> entries(size_t(n) * 12 + 4);
    if (!r.Read(at + 2, entries.data(), entries.size())) continue;

    Tag subfile, width, height, bps, compression, photometric, offsets, spp, counts, planar, jpegAt, jpegLength,
        subIfds, xres, unit;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t *e = &entries[size_t(i) * 12];
      Tag t;
      t.type = r.U16(e + 2);
      t.count = r.U32(e + 4);
      std::memcpy(t.value, e + 8, 4);
      t.present = true;
      switch (r.U16(e)) {
        case 0x00FE: subfile = t; break;
        case 0x0100: width = t; break;
        case 0x0101: height = t; break;
        case 0x0102: bps = t; break;
        case 0x0103: compression = t; break;
        case 0x0106: photometric = t; break;
        case 0x0111: offsets = t; break;
        case 0x0115: spp = t; break;
        case 0x0117: counts = t; break;
        case 0x011A: xres = t; break;
        case 0x011C: planar = t; break;
        case 0x0128: unit = t; break;
        case 0x014A: subIfds = t; break;
        case 0x0201: jpegAt = t; break;
        case 0x0202: jpegLength = t; break;
        default: break;
      }
    }
    const uint32_t next = r.U32(&entries[size_t(n) * 12]);
    if (next) queue.emplace_back(next, depth);
    std::vector<uint32_t> subs;
    // Integers accepts only types 3 and 4, and type 13 has the same 4-byte layout as a LONG. The
    // depth test lets sub-IFDs nest two levels below IFD0; chained directories keep the depth of
    // the one before.
    if (depth < 2 && subIfds.present && subIfds.type == 13) subIfds.type = 4;  // IFD type
    if (depth < 2 && Integers(r, subIfds, kMaxIfds, subs))
      for (uint32_t s : subs) queue.emplace_back(s, depth + 1);

    // This is IFD0: if it could not be read, nothing else was queued and the loop has ended.
    if (first) {
      first = false;
      uint32_t u = 2;
      First(r, unit, u);
      const double x = Rational(r, xres);
      // Unit 2 is the inch, also assumed when the tag is missing, and 3 the centimetre: 100 per cm
      // gives 254 dpi. Other units give no resolution.
      const double dpi = u == 2 ? x : u == 3 ? x * 2.54 : 0;
      if (std::isfinite(dpi) && dpi > 0 && dpi < 1e6) facts.dpi = dpi;
    }

    // These values stand when a tag is missing or unreadable. A width or height left at 0 makes
    // AddRgb refuse the image.
    uint32_t comp = 1, phot = 0, w = 0, h = 0, samples = 1, plan = 1, sub = 0;
    First(r, compression, comp);
    First(r, photometric, phot);
    First(r, width, w);
    First(r, height, h);
    First(r, spp, samples);
    First(r, planar, plan);
    First(r, subfile, sub);
    (void)sub;
    uint32_t jat = 0, jlen = 0;
    // Handled before the strip tests, so a directory without usable strips can still supply a
    // JPEG.
    if (First(r, jpegAt, jat) && First(r, jpegLength, jlen)) AddJpeg(r, jat, jlen, facts.previews);

    std::vector<uint32_t> stripAt, stripLen, bits;
    const bool strips = Integers(r, offsets, kMaxStrips, stripAt) && Integers(r, counts, kMaxStrips, stripLen) &&
                        stripAt.size() == stripLen.size();
    if (!strips || phot == 32803 || phot == 34892) continue;  // raw data, not a preview
    // Only uncompressed, interleaved 8-bit RGB qualifies, because DecodePreview copies these
    // strips to the buffer unconverted.
    if (comp == 1 && phot == 2 && samples == 3 && plan == 1 && Integers(r, bps, 3, bits) &&
        std::all_of(bits.begin(), bits.end(), [](uint32_t b) { return b == 8; })) {
      AddRgb(r, w, h, stripAt, stripLen, facts.previews);
    } else if ((comp == 6 || comp == 7) && stripAt.size() == 1) {
      // Only a single strip is taken, since a kJpeg preview holds its whole stream in one piece.
      AddJpeg(r, stripAt[0], stripLen[0], facts.previews);
    }
  }
  // Orders by pixel count; previews of equal area stay in the order they were found.
  std::stable_sort(facts.previews.begin(), facts.previews.end(), [](const Preview &a, const Preview &b) {
    return uint64_t(a.width) * a.height < uint64_t(b.width) * b.height;
  });
  return facts;
}

int32_t DecodePreview(FILE *f, const Preview &p, uint8_t *buffer, uint64_t bufferSize, nk::AbortBridge abort) {
  struct stat st;
  if (!f || ::fstat(::fileno(f), &st) != 0) return nk::kDecodeFailed;
  const Reader r{f, static_cast<uint64_t>(st.st_size), false};
  const uint64_t need = uint64_t(p.width) * p.height * 3;
  // The size must match exactly, as rows are written without padding.
  if (bufferSize != need) return nk::kBadImage;
  if (p.kind == Preview::kRgbStrips) {
    uint64_t at = 0;
    for (const auto &[offset, length] : p.pieces) {
      // Asked once per strip, with bytes turned into rows: at width 160, 9600 bytes done is row
      // 20.
      if (abort && abort(1, static_cast<uint32_t>(at / 3 / p.width), p.height) != 0) return nk::kCancelled;
      // The first test keeps a strip from running past the end of buffer. After a failure or a
      // cancel, the strips already copied remain there.
      if (length > need - at || !r.Read(offset, buffer + at, length)) return nk::kDecodeFailed;
      at += length;
    }
    return at == need ? nk::kOk : nk::kDecodeFailed;
  }
  std::vector<uint8_t> data;
  if (!ReadPiece(r, p.pieces[0].first, p.pieces[0].second, data)) return nk::kDecodeFailed;
  JpegJob job{data.data(), static_cast<unsigned long>(data.size())};
  job.out = buffer;
  job.abort = abort;
  // The header was read when the file was opened; it must not have changed.
  JpegJob probe{data.data(), static_cast<unsigned long>(data.size())};
  // RunJpeg writes rows by the stream's own dimensions and knows nothing of bufferSize, so this
  // header-only pass must confirm them before job decodes into buffer.
  if (!RunJpeg(probe) || probe.width != p.width || probe.height != p.height) return nk::kDecodeFailed;
  if (!RunJpeg(job)) return job.cancelled ? nk::kCancelled : nk::kDecodeFailed;
  return nk::kOk;
}

}  // namespace nkbrowse
