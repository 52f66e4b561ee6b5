// The goals table: each row times one task done by the library and by a
// peer (or the floor) doing the same work, in rounds that alternate which
// side goes first. Warm: both sides in this process after a first untimed
// call. Cold: each call the first of a fresh process (this program run with
// --cold ROW SIDE). Medians of the rounds; lossy rows carry PSNR against the
// source. Peak memory rows compare the growth of the resident set of a fresh
// process over one load.
#include <FreeImage.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

// /dev/shm is held in memory on Linux, which keeps disk speed out of the timings; /tmp is the
// fallback when it is not writable.
const std::string kDir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
// Names depend on the user and not on the process, because a cold child must arrive at the same
// paths as the parent that wrote the files.
std::string Path(const char *name) { return kDir + "/tiv_goals_" + std::to_string(getuid()) + "_" + name; }

// A made-up photograph: smooth shapes, edges and a little noise, B,G,R.
std::vector<uint8_t> Photo(int w, int h) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3);
  uint32_t seed = 7;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const double u = x / static_cast<double>(w), v = y / static_cast<double>(h);
      // The top three bits give 0..7, so the noise runs from -4 to 3.
      const int n = static_cast<int>(seed >> 29) - 4;
      // A disc around (0.5, 0.4) in relative coordinates, radius about 0.22. It adds 60 to blue
      // and takes 60 from red, which gives a hard edge in two channels and none in green.
      const double edge = (u - 0.5) * (u - 0.5) + (v - 0.4) * (v - 0.4) < 0.05 ? 60 : 0;
      uint8_t *q = &p[(static_cast<size_t>(y) * w + x) * 3];
      // Clamping comes before the cast, since shading, edge and noise together can leave the range
      // of a byte.
      q[0] = static_cast<uint8_t>(std::clamp(110 + 80 * std::sin(6 * u + 2 * v) + edge + n, 0.0, 255.0));
      q[1] = static_cast<uint8_t>(std::clamp(120 + 70 * std::cos(5 * v - 3 * u) + n, 0.0, 255.0));
      q[2] = static_cast<uint8_t>(std::clamp(100 + 90 * std::sin(9 * u * v + 1) - edge + n, 0.0, 255.0));
    }
  return p;
}

// Bands of one colour 64 rows high: what run-length coders are for.
std::vector<uint8_t> Flat(int w, int h) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t *q = &p[(static_cast<size_t>(y) * w + x) * 3];
      // Blue and red depend on the band and green on the half, so a row is just two runs. Rows
      // 64..127 have blue 37 and red 11; in band 46 blue is 1702, which wraps to 166.
      q[0] = static_cast<uint8_t>(y / 64 * 37);
      q[1] = static_cast<uint8_t>(x < w / 2 ? 40 : 200);
      q[2] = static_cast<uint8_t>(y / 64 * 11);
    }
  return p;
}

double PsnrBgr(const uint8_t *a, const uint8_t *b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
  // Identical buffers would divide by zero below, so they count as infinite.
  if (se == 0) return INFINITY;
  // n counts channel bytes, not pixels. A mean squared error of 1 gives about 48.13 dB.
  return 10 * std::log10(255.0 * 255.0 * n / se);
}

// Top-down B,G,R pixels of a 24-bit DIB.
std::vector<uint8_t> DibBgr(MOXHANDLE h) {
  std::vector<uint8_t> out;
  // A zero handle, such as a failed load returns, yields an empty vector. The handle stays with
  // the caller.
  if (!h) return out;
  tiv::HandleLock lk(h);
  const auto *bi = tiv::DibHeader(lk.get());
  const int w = bi->biWidth, ht = bi->biHeight;
  const uint32_t stride = tiv::DibRowSizeUnchecked(w, 24);
  out.resize(static_cast<size_t>(w) * ht * 3);
  // Copies row by row to turn the picture over and to drop any padding at the row ends: output row
  // 0 comes from stored row ht - 1. The result can be compared byte for byte with Photo's output.
  for (int y = 0; y < ht; ++y)
    std::memcpy(&out[static_cast<size_t>(y) * w * 3], tiv::DibPixels(lk.get()) + static_cast<size_t>(ht - 1 - y) * stride,
                static_cast<size_t>(w) * 3);
  return out;
}

// ---- peers --------------------------------------------------------------

// libjpeg-turbo fed the DIB's rows as BGR, the way its documentation shows.
bool LibjpegEncode(MOXHANDLE dib, const char *path, int quality) {
  tiv::HandleLock lk(dib);
  const auto *bi = tiv::DibHeader(lk.get());
  const int w = bi->biWidth, h = bi->biHeight;
  const uint32_t stride = tiv::DibRowSizeUnchecked(w, 24);
  FILE *f = std::fopen(path, "wb");
  if (!f) return false;
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // libjpeg's standard error manager ends the process on a fatal error, so the calls below return
  // no status to test.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  // This colour space is a libjpeg-turbo extension that takes the bitmap's byte order directly. It
  // must be set before jpeg_set_defaults, which derives the file's colour space from it.
  c.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // next_scanline counts from the top while the bitmap is stored from the bottom, so scanline 0
    // is read from row h - 1.
    JSAMPROW row = tiv::DibPixels(lk.get()) + static_cast<size_t>(h - 1 - c.next_scanline) * stride;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // Buffered data may reach the file only on closing, so the result of fclose decides success.
  return std::fclose(f) == 0;
}

// libjpeg-turbo decoding to BGR rows into a fresh block.
bool LibjpegDecode(const char *path, std::vector<uint8_t> *keep = nullptr) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return false;
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  // The output format has to be chosen after the header is read and before decompression starts;
  // output_width and output_height are settled by the start call.
  d.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&d);
  const size_t row = static_cast<size_t>(d.output_width) * 3;
  uint8_t *out = static_cast<uint8_t *>(std::malloc(row * d.output_height));
  while (d.output_scanline < d.output_height) {
    JSAMPROW r = out + row * d.output_scanline;
    jpeg_read_scanlines(&d, &r, 1);
  }
  // The timed calls pass no keep, so this extra copy is made for the quality checks alone and
  // stays out of the measurements.
  if (keep) keep->assign(out, out + row * d.output_height);
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  std::fclose(f);
  // Marks the pixels as used, so that the optimiser cannot treat the decoding as dead work.
  benchmark::DoNotOptimize(out);
  std::free(out);
  return true;
}

// Expects one index per pixel, top row first, and a palette of 256 entries, as the map is built
// with that fixed count.
bool GiflibEncode(const char *path, const std::vector<uint8_t> &indices, const std::vector<GifColorType> &pal, int w,
                  int h) {
  int e = 0;
  GifFileType *gif = EGifOpenFileName(path, false, &e);
  if (!gif) return false;
  gif->SWidth = w;
  gif->SHeight = h;
  gif->SColorResolution = 8;
  gif->SColorMap = GifMakeMapObject(256, pal.data());
  SavedImage img{};
  img.ImageDesc.Width = w;
  img.ImageDesc.Height = h;
  // The cast is needed because the field is not const; GifMakeSavedImage copies from the buffer
  // and leaves it unchanged.
  img.RasterBits = const_cast<uint8_t *>(indices.data());
  SavedImage *s = GifMakeSavedImage(gif, &img);
  const bool ok = s && EGifSpew(gif) == GIF_OK;
  return ok;
}

// The floor for a BMP save: the same amount of data in three writes with no conversion. Apart from
// the two signature letters the 14-byte file header stays zero, as the file serves for timing and
// is not read back.
bool PlainWrite(const char *path, MOXHANDLE dib) {
  tiv::HandleLock lk(dib);
  const size_t size = lk.header()->biSizeImage;
  FILE *f = std::fopen(path, "wb");
  if (!f) return false;
  uint8_t head[54] = {'B', 'M'};
  std::fwrite(head, 1, 14, f);
  std::fwrite(lk.bytes(), 1, 40, f);
  std::fwrite(tiv::DibPixels(lk.get()), 1, size, f);
  return std::fclose(f) == 0;
}

// The floor for a load: one allocation of the file's size and one fread into it. The block comes
// from MoxMemAlloc and is freed here, so allocation and release are in the time. A short read
// counts as failure.
bool ReadFloor(const char *path) {
  const long size = bench::FileSize(path);
  FILE *f = std::fopen(path, "rb");
  if (!f || size < 0) return false;
  MOXHANDLE h = MoxMemAlloc(MOX_MEM_MOVEABLE, static_cast<uint32_t>(size));
  void *p = MoxMemLock(h);
  const bool ok = p && std::fread(p, 1, static_cast<size_t>(size), f) == static_cast<size_t>(size);
  MoxMemUnlock(h);
  MoxMemFree(h);
  std::fclose(f);
  return ok;
}

// Turns a load result into the bool a row needs and releases it at once, so the release is part of
// the timed work; FreeFi does the same for FreeImage.
bool Free(MOXHANDLE h) {
  if (!h) return false;
  MoxMemFree(h);
  return true;
}
bool FreeFi(FIBITMAP *b) {
  if (!b) return false;
  FreeImage_Unload(b);
  return true;
}

// ---- the rows -----------------------------------------------------------

constexpr int kPhotoW = 3000, kPhotoH = 2000;  // 6 Mpx
constexpr int kBigW = 4000, kBigH = 3000;      // 12 Mpx
constexpr int kMidW = 1000, kMidH = 1000;      // 1 Mpx

// What every process makes before it times anything.
struct Inputs {
  // Nothing here exists until MakeImages has run; a cold process that only loads leaves it all
  // empty.
  MOXHANDLE photo = 0, big = 0, indexed = 0;
  FIBITMAP *fiBig = nullptr;  // the same 12 Mpx image as FreeImage holds it
  std::vector<uint8_t> photoBgr, indices;
  std::vector<GifColorType> palette;
};
// The row lambdas capture by value, but this is a global, so they read it when called. That is why
// Rows can run before MakeImages.
Inputs g;

void MakeImages() {
  g.photoBgr = Photo(kPhotoW, kPhotoH);
  g.photo = bench::DibFromBgr(g.photoBgr.data(), kPhotoW, kPhotoH, 3780);
  std::vector<uint8_t> big = Photo(kBigW, kBigH);
  g.big = bench::DibFromBgr(big.data(), kBigW, kBigH, 3780);
  {
    tiv::HandleLock lk(g.big);
    // The final FALSE says the rows are stored bottom-up, as they are in the bitmap. FreeImage
    // makes its own copy, so the lock can end with this block.
    g.fiBig = FreeImage_ConvertFromRawBits(tiv::DibPixels(lk.get()), kBigW, kBigH,
                                           static_cast<int>(tiv::DibRowSizeUnchecked(kBigW, 24)), 24, FI_RGBA_RED_MASK,
                                           FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK, FALSE);
  }
  // A 6x7x6 cube of the photograph, as a palette image and as giflib's rows.
  g.palette.resize(256);
  // The index is red * 42 + green * 6 + blue, with 6, 7 and 6 levels. Entry 251 has levels 5, 6
  // and 5, that is 255, 252, 255. Entries 252 to 255 stay zero and fill the table to the 256
  // giflib needs.
  for (int i = 0; i < 252; ++i)
    g.palette[i] = {static_cast<uint8_t>(i / 42 * 51), static_cast<uint8_t>(i / 6 % 7 * 42), static_cast<uint8_t>(i % 6 * 51)};
  g.indices.resize(static_cast<size_t>(kPhotoW) * kPhotoH);
  for (size_t i = 0; i < g.indices.size(); ++i) {
    const uint8_t *q = &g.photoBgr[i * 3];
    // Each channel is scaled to its number of levels. Grey 128 gives level 3 in all three, so 3 *
    // 42 + 3 * 6 + 3 = 147, whose colour is (153, 126, 153). The largest index is 251.
    g.indices[i] = static_cast<uint8_t>((q[2] * 6 / 256) * 42 + (q[1] * 7 / 256) * 6 + q[0] * 6 / 256);
  }
  g.indexed = tiv::CreateBlankDib(kPhotoW, kPhotoH, 8, 3780, 0);
  tiv::HandleLock lk(g.indexed);
  TivRgbQuad *t = tiv::DibColors(lk.get());
  for (int i = 0; i < 256; ++i) t[i] = TivRgbQuad{g.palette[i].Blue, g.palette[i].Green, g.palette[i].Red, 0};
  const uint32_t stride = tiv::DibRowSizeUnchecked(kPhotoW, 8);
  // The index rows run from the top and the bitmap's from the bottom, so each row goes to its
  // mirrored place.
  for (int y = 0; y < kPhotoH; ++y)
    std::memcpy(tiv::DibPixels(lk.get()) + static_cast<size_t>(kPhotoH - 1 - y) * stride,
                &g.indices[static_cast<size_t>(y) * kPhotoW], kPhotoW);
}

// Files the loads read, written once by the parent.
void MakeFiles() {
  // Needs the images from MakeImages. The library writes every input file, and both sides of a row
  // that loads read the same one.
  TivDumpJpgFile(Path("photo.jpg").c_str(), g.photo, 90, 0);
  std::vector<uint8_t> flat = Flat(kBigW, kBigH);
  MOXHANDLE f = bench::DibFromBgr(flat.data(), kBigW, kBigH, 3780);
  TivDumpTgaFile(Path("flat.tga").c_str(), f, 1);
  MoxMemFree(f);
  TivDumpTgaFile(Path("big.tga").c_str(), g.big, 0);
  TivDumpPcxFile(Path("big.pcx").c_str(), g.big);
  TivDumpBmpFile(Path("big.bmp").c_str(), g.big, 0);
  std::vector<uint8_t> mid = Photo(kMidW, kMidH);
  MOXHANDLE m = bench::DibFromBgr(mid.data(), kMidW, kMidH, 3780);
  TivDumpBmpFile(Path("mid.bmp").c_str(), m, 0);
  MoxMemFree(m);
}

enum Kind { kTime, kMemory, kSpeedup };
struct Row {
  const char *work, *peer;
  Kind kind;
  double goal;  // ratio (ours / peer) at most this; for kSpeedup, peer / ours at least this
  // Both return false on failure, which Seconds reports as -1.
  std::function<bool()> ours, theirs;
  // Called after the timed rounds, so an encoder's check can read the files the last round left.
  std::function<std::string()> quality;  // empty when lossless
};

// A row's position is its identity: the parent passes the index and the child builds the list
// again, so the order must not depend on anything that differs between the two processes.
std::vector<Row> Rows() {
  const std::string jpg = Path("photo.jpg"), flat = Path("flat.tga"), bigTga = Path("big.tga"),
                    bigPcx = Path("big.pcx"), bigBmp = Path("big.bmp"), midBmp = Path("mid.bmp"),
                    outA = Path("out_a"), outB = Path("out_b");
  std::vector<Row> r;
  r.push_back({"JPEG encode q90, 6 Mpx photo", "libjpeg-turbo loop, BGR rows", kTime, 1.02,
               [=] { return TivDumpJpgFile(outA.c_str(), g.photo, 90, 0) == 0; },
               [=] { return LibjpegEncode(g.photo, outB.c_str(), 90); },
               [=] {
                 // Both outputs are decoded again and compared with the pixels the encoders were
                 // given, so the two figures show whether a time was gained by losing quality.
                 std::vector<uint8_t> a = DibBgr(TivLoadJpgFileThumbnail(outA.c_str(), 0, 0)), b;
                 LibjpegDecode(outB.c_str(), &b);
                 char s[64];
                 std::snprintf(s, sizeof s, "PSNR %.2f / %.2f dB", PsnrBgr(a.data(), g.photoBgr.data(), a.size()),
                               PsnrBgr(b.data(), g.photoBgr.data(), b.size()));
                 return std::string(s);
               }});
  r.push_back({"JPEG decode, 6 Mpx q90", "libjpeg-turbo loop, BGR out", kTime, 1.0,
               [=] { return Free(TivLoadJpgFileThumbnail(jpg.c_str(), 0, 0)); },
               [=] { return LibjpegDecode(jpg.c_str()); },
               [=] {
                 MOXHANDLE h = TivLoadJpgFileThumbnail(jpg.c_str(), 0, 0);
                 std::vector<uint8_t> a = DibBgr(h), b;
                 MoxMemFree(h);
                 LibjpegDecode(jpg.c_str(), &b);
                 return std::string(a == b ? "pixels identical" : "pixels differ");
               }});
  r.push_back({"Targa run-length load, flat 12 Mpx", "FreeImage", kTime, 0.8,
               [=] { return Free(TivLoadTgaFile(flat.c_str())); },
               [=] { return FreeFi(FreeImage_Load(FIF_TARGA, flat.c_str(), 0)); }, nullptr});
  r.push_back({"Targa load peak memory, 12 Mpx", "FreeImage", kMemory, 1.1,
               [=] { return Free(TivLoadTgaFile(bigTga.c_str())); },
               [=] { return FreeFi(FreeImage_Load(FIF_TARGA, bigTga.c_str(), 0)); }, nullptr});
  r.push_back({"PCX load peak memory, 12 Mpx", "FreeImage", kMemory, 1.1,
               [=] { return Free(TivLoadPcxFile(bigPcx.c_str())); },
               [=] { return FreeFi(FreeImage_Load(FIF_PCX, bigPcx.c_str(), 0)); }, nullptr});
  // FreeImage saves from its own bitmap made in MakeImages, so converting the image is not charged
  // to it.
  r.push_back({"BMP save, 12 Mpx", "FreeImage", kTime, 1.0,
               [=] { return TivDumpBmpFile(outA.c_str(), g.big, 0) == 0; },
               [=] { return FreeImage_Save(FIF_BMP, g.fiBig, outB.c_str(), 0) != 0; }, nullptr});
  r.push_back({"BMP save, 12 Mpx", "plain write of the bytes", kTime, 1.05,
               [=] { return TivDumpBmpFile(outA.c_str(), g.big, 0) == 0; },
               [=] { return PlainWrite(outB.c_str(), g.big); }, nullptr});
  r.push_back({"GIF encode, 6 Mpx photo in 252 colours", "giflib EGifSpew", kTime, 0.75,
               [=] { return TivDumpGifFile(outA.c_str(), g.indexed, 0, 0, 0) == 0; },
               [=] { return GiflibEncode(outB.c_str(), g.indices, g.palette, kPhotoW, kPhotoH); }, nullptr});
  // Here the peer is the library itself: a box of 0 x 0 asks for the full load, and the row shows
  // how much time the small box saves.
  r.push_back({"BMP box 160x120 from 12 Mpx", "our full load (speedup)", kSpeedup, 20,
               [=] { return Free(TivLoadBmpFileThumbnail(bigBmp.c_str(), 160, 120)); },
               [=] { return Free(TivLoadBmpFileThumbnail(bigBmp.c_str(), 0, 0)); }, nullptr});
  r.push_back({"BMP box 160x120 from 1 Mpx", "our full load (speedup)", kSpeedup, 2,
               [=] { return Free(TivLoadBmpFileThumbnail(midBmp.c_str(), 160, 120)); },
               [=] { return Free(TivLoadBmpFileThumbnail(midBmp.c_str(), 0, 0)); }, nullptr});
  r.push_back({"BMP full load, 1 Mpx", "read floor (fread into a block)", kTime, 1.15,
               [=] { return Free(TivLoadBmpFileThumbnail(midBmp.c_str(), 0, 0)); },
               [=] { return ReadFloor(midBmp.c_str()); }, nullptr});
  r.push_back({"BMP full load, 12 Mpx", "FreeImage", kTime, 1.0,
               [=] { return Free(TivLoadBmpFileThumbnail(bigBmp.c_str(), 0, 0)); },
               [=] { return FreeFi(FreeImage_Load(FIF_BMP, bigBmp.c_str(), 0)); }, nullptr});
  return r;
}

double Seconds(const std::function<bool()> &f) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!f()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long MaxRssKb() {
  // ru_maxrss is a high-water mark, in kilobytes on Linux, and does not fall when memory is freed.
  // A later load in the same process could hide beneath an earlier peak, hence the fresh
  // processes.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Takes a copy, so sorting leaves the caller's order alone. Seven values give the fourth; an even
// count gives the upper of the two middle ones, and an empty list gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One call in a fresh process: seconds, or kilobytes the resident set grew.
double Cold(const char *self, size_t row, int side, Kind kind) {
  // For row 3 and the peer's side the arguments are "--cold 3 1"; side 0 is the library.
  std::string cmd = std::string(self) + " --cold " + std::to_string(row) + " " + std::to_string(side);
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  double secs = -1, kb = -1;
  // The child prints seconds and kilobytes on one line. Unless both parse, both are set to -1, so
  // a half-read line is not used.
  if (std::fscanf(p, "%lf %lf", &secs, &kb) != 2) secs = kb = -1;
  pclose(p);
  return kind == kMemory ? kb : secs;
}

}  // namespace

int main(int argc, char **argv) {
  FreeImage_Initialise(FALSE);
  std::vector<Row> rows = Rows();
  // The child branch comes before any image or file is made, which keeps its memory use and caches
  // close to those of a new process.
  if (argc == 4 && std::strcmp(argv[1], "--cold") == 0) {
    // The index is checked by at(), which throws when there is no such row.
    const Row &r = rows.at(std::strtoul(argv[2], nullptr, 10));
    const bool ours = std::atoi(argv[3]) == 0;
    // Writers need their image; loads start from nothing, so that the
    // resident set measures the load alone.
    if (r.kind == kTime && (std::strstr(r.work, "encode") || std::strstr(r.work, "save"))) MakeImages();
    // Read after any images are made, so that their memory is not counted as growth.
    const long before = MaxRssKb();
    const double s = Seconds(ours ? r.ours : r.theirs);
    // Cold parses exactly these two numbers, so nothing else may be printed to standard output
    // before them.
    std::printf("%.9f %ld\n", s, MaxRssKb() - before);
    return 0;
  }
  // bench_goals [ROUNDS [WORK]]: WORK picks the rows whose work names it.
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 7;
  MakeImages();
  MakeFiles();
  std::printf("%-40s %-34s %10s %10s %8s %-4s %s\n", "work", "peer", "ratio cold", "ratio warm", "goal", "met",
              "quality / noise");
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row &r = rows[i];
    // Skipped rows keep their index, so the i handed to the child still names the right row.
    if (argc > 2 && !std::strstr(r.work, argv[2])) continue;
    // Index 0 holds the library's results and index 1 the peer's, the same numbering as side.
    std::vector<double> cold[2], warm[2], ratioWarm;
    for (int k = 0; k < rounds; ++k)
      for (int j = 0; j < 2; ++j) {
        // Round 0 runs sides 0, 1 and round 1 runs 1, 0, so neither side gains from regularly
        // going second.
        const int side = (j + k) % 2;
        cold[side].push_back(Cold(argv[0], i, side, r.kind));
      }
    if (r.kind != kMemory) {
      // Untimed first calls, so that page faults and one-time set-up do not fall into the first
      // warm round.
      r.ours();
      r.theirs();
      for (int k = 0; k < rounds; ++k) {
        double t[2];
        for (int j = 0; j < 2; ++j) {
          const int side = (j + k) % 2;
          t[side] = Seconds(side == 0 ? r.ours : r.theirs);
          warm[side].push_back(t[side]);
        }
        // Pairs the two times of one round, which shared the same machine conditions. These ratios
        // feed the noise figure alone; the warm column uses medians.
        ratioWarm.push_back(r.kind == kSpeedup ? t[1] / t[0] : t[0] / t[1]);
      }
    }
    // The fraction is turned over for speedup rows so that larger is better: medians of 2 ms and
    // 50 ms give 25, which meets a goal of 20.
    auto ratio = [&](std::vector<double> *v) {
      const double a = Median(v[0]), b = Median(v[1]);
      return r.kind == kSpeedup ? b / a : a / b;
    };
    const double rc = ratio(cold);
    // Memory rows have no warm runs; NAN fills the column, and the test for met leaves it out.
    const double rw = r.kind == kMemory ? NAN : ratio(warm);
    // Met when both columns meet the goal (memory: the cold one).
    auto meets = [&](double v) { return r.kind == kSpeedup ? v >= r.goal : v <= r.goal; };
    const bool met = meets(rc) && (r.kind == kMemory || meets(rw));
    // Noise: the spread of the warm per-round ratios (interquartile).
    std::sort(ratioWarm.begin(), ratioWarm.end());
    char noise[64] = "";
    // With seven rounds the sorted positions are 7 / 4 = 1 and 21 / 4 = 5, so the lowest and
    // highest ratios are left out.
    if (!ratioWarm.empty())
      std::snprintf(noise, sizeof noise, "rounds %.2f..%.2f", ratioWarm[ratioWarm.size() / 4],
                    ratioWarm[ratioWarm.size() * 3 / 4]);
    // This may decode whole images, so it runs after all timing of the row is done.
    std::string quality = r.quality ? r.quality() + "; " : "";
    char goal[16];
    std::snprintf(goal, sizeof goal, "%s%.2f", r.kind == kSpeedup ? ">=" : "<=", r.goal);
    std::printf("%-40s %-34s %10.2f %10.2f %8s %-4s %s%s\n", r.work, r.peer, rc, rw, goal, met ? "yes" : "no",
                quality.c_str(), r.kind == kMemory ? "peak resident growth, fresh processes" : noise);
    // Shows each row as soon as it is finished, even when the output goes to a pipe or file.
    std::fflush(stdout);
  }
  // These names must match those used in MakeFiles and Rows, or files stay behind in the shared
  // directory.
  for (const char *n : {"photo.jpg", "flat.tga", "big.tga", "big.pcx", "big.bmp", "mid.bmp", "out_a", "out_b"})
    std::remove(Path(n).c_str());
  return 0;
}
