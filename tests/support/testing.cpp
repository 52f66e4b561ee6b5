/*
 * Supports tests of the bitmap library with failure injection, bitmap builders and readers, and
 * cross-checks against Pillow and ImageMagick. A typical check builds a bitmap with MakeDib, has
 * the library write it, lets the peers decode the file to PPM, loads that with ReadPnm and
 * compares it through CompareDib. Colours are 0xRRGGBB and y counts from the top, except in
 * FromRows and StoredRows, which use the bitmap's bottom-up order. The peers run through the
 * shell, so paths and arguments pass through Quote and RunCommand. The list of temporary
 * directories and the abort script are process-wide state shared by the tests.
 */
#include "support/testing.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/internal.h"

namespace tt {

int RunCommand(const std::string &cmd, std::string *output);
std::string Quote(const std::string &s);

namespace {
void TIV_CALL QuietProgress(int, int) {}
int TIV_CALL NeverAbort(int) { return 0; }
}  // namespace

// Puts back the library settings an earlier test may have changed, including a callback installed
// by ScriptAbort. The live handle count is taken last, so TearDown measures only what the test
// itself leaves behind.
void LeakCheckedTest::SetUp() {
  TivSetHugeMemory(0);
  TivSetLastError(0);
  SetProgressFunc(QuietProgress);
  SetAbortFunc(NeverAbort);
  tiv_test::FailAllocAfter(0);
  liveAtStart_ = tiv_test::LiveHandles();
}

void LeakCheckedTest::TearDown() {
  // A test that stopped early may have left a failure armed; it must not carry over into the next
  // test.
  tiv_test::FailAllocAfter(0);
  EXPECT_EQ(tiv_test::LiveHandles(), liveAtStart_) << "memory handles left behind";
  TivSetHugeMemory(0);
}

// Runs op again and again, failing its first allocation, then its second, and so on, until a round
// finishes with no failure injected. An operation that makes 3 allocations fails in rounds 1 to 3
// and runs untouched in round 4, so the result is 4. release must free whatever op returned, in
// failed rounds too, because the handle count is compared after each round.
int WalkAllocationFailures(const std::function<long()> &op, const std::function<void(long, bool)> &check,
                           const std::function<void(long)> &release, int limit) {
  long before = tiv_test::LiveHandles();
  for (int n = 1; n <= limit; ++n) {
    tiv_test::FailAllocAfter(n);
    long r = op();
    // Read before disarming, which may reset the flag. Disarming then comes before check and
    // release, so that their own allocations cannot be the ones that fail.
    bool injected = tiv_test::FailTriggered();
    tiv_test::FailAllocAfter(0);
    check(r, injected);
    release(r);
    EXPECT_EQ(tiv_test::LiveHandles(), before) << "leak with allocation " << n << " failing";
    if (!injected) return n;
  }
  // Reached only when every round up to limit still had a failure injected, so the fully
  // successful run was never seen.
  ADD_FAILURE() << "operation still allocating after " << limit << " allocations";
  return limit;
}

// The check for operations that return a handle: an injected failure must give 0 and the memory
// error, and an undisturbed run a handle and no error. The last error has to be cleared before the
// operation, as WalkDibAllocationFailures does.
void ExpectHandleUnlessOutOfMemory(long result, bool injected) {
  if (injected) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(TivGetLastError(), TIV_ERR_MEMORY);
  } else {
    EXPECT_NE(result, 0);
    EXPECT_EQ(TivGetLastError(), 0);
  }
}

int WalkDibAllocationFailures(const std::function<MOXHANDLE()> &make) {
  return WalkAllocationFailures(
      [&] {
        // Cleared in each round, or the memory error of the previous round would still be there
        // when the successful run is checked.
        TivSetLastError(0);
        return static_cast<long>(make());
      },
      ExpectHandleUnlessOutOfMemory,
      [](long r) {
        if (r) MoxMemFree(static_cast<MOXHANDLE>(r));
      });
}

// For operations that return a status instead of a handle: code is expected when an allocation
// failed and 0 otherwise. There is nothing to release.
int WalkWriteAllocationFailures(const std::function<long()> &write, long code) {
  return WalkAllocationFailures(
      write, [code](long r, bool injected) { EXPECT_EQ(r, injected ? code : 0); }, [](long) {});
}

// Runs a reader on bytes held in memory, starting at offset at. If end is given, it receives the
// distance from at to where the reader left the stream: with at 10 and a final position of 50 it
// gets 40. The reader must not close the stream, which is still used afterwards. The const_cast is
// sound because mode "rb" never writes to the buffer.
MOXHANDLE LoadFromBytes(const std::string &bytes, const std::function<MOXHANDLE(FILE *)> &read, size_t at,
                        long *end) {
  FILE *f = fmemopen(const_cast<char *>(bytes.data()), bytes.size(), "rb");
  EXPECT_NE(f, nullptr) << "no in-memory stream";
  if (!f) return 0;
  if (at) std::fseek(f, static_cast<long>(at), SEEK_SET);
  const MOXHANDLE h = read(f);
  if (end) *end = std::ftell(f) - static_cast<long>(at);
  std::fclose(f);
  return h;
}

std::vector<std::string> &TempDirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

namespace {
// Replaces the X characters of tmpl in place, so tmpl must be a writable array. If no directory
// can be made, the result is /tmp itself, which is deliberately not added to the list, since
// everything on the list is deleted at exit.
std::string MakeTempDir(char *tmpl) {
  char *d = mkdtemp(tmpl);
  if (!d) return "/tmp";
  // The handler is registered once, with the first directory. Calling TempDirs() here also
  // constructs the list before atexit runs, and exit work is undone in reverse order, so the list
  // still exists when the handler walks it.
  if (TempDirs().empty())
    std::atexit([] {
      for (auto &dir : TempDirs()) RunCommand("rm -rf " + Quote(dir));
    });
  TempDirs().push_back(d);
  return d;
}
}  // namespace

std::string TempDir() {
  char tmpl[] = "/tmp/tivtest.XXXXXX";
  return MakeTempDir(tmpl);
}

std::string DotlessTempDir() {
  // Differs from TempDir only in the dash, which keeps a dot out of the directory name.
  char tmpl[] = "/tmp/tivtest-XXXXXX";
  return MakeTempDir(tmpl);
}

std::string ReadFileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the whole stream from its start, wherever the position was, and leaves it at the end.
// The stream must be readable; the flush is needed before reading what was just written to it.
std::string StreamBytes(FILE *f) {
  std::string bytes;
  std::fflush(f);
  std::rewind(f);
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  return bytes;
}

void WriteFileBytes(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Makes one shell word of s. Nothing is special inside single quotes except the quote itself, so
// each one closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string Quote(const std::string &s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'')
      r += "'\\''";
    else
      r += c;
  }
  return r + "'";
}

// Returns the exit status, or -1 if the command could not be started or did not exit normally.
// Only standard output is captured, so callers who want error text add 2>&1. The output is read to
// its end before pclose, as a child blocked on a full pipe would never finish.
int RunCommand(const std::string &cmd, std::string *output) {
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (output) *output = out;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Returns the path the shell finds for name. A missing tool fails the test but does not stop it,
// so callers must check for an empty result.
std::string RequireTool(const std::string &name) {
  std::string out;
  if (RunCommand("command -v " + Quote(name) + " 2>/dev/null", &out) != 0 || out.empty()) {
    ADD_FAILURE() << "peer tool '" << name << "' is not installed (run scripts/setup.sh)";
    return "";
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Prefers the test's own data directory. The fallback path is returned without checking that it
// exists.
std::string DataPath(const std::string &name) {
  std::string local = std::string(TIV_TEST_DATA) + "/" + name;
  struct stat st;
  if (stat(local.c_str(), &st) == 0) return local;
  return std::string(TIV_SOURCE_DIR) + "/../shared/samples/" + name;
}

// Allocates header, colour table and pixels as one block. Zeroed memory supplies the fields not
// set here, such as biCompression, and black or index 0 pixels. With bits 0 the rows are sized as
// for 8 bits, while the header still says 0.
MOXHANDLE BlankDib(int width, int height, int bits, uint32_t clrUsed, int32_t ppm) {
  const uint32_t row = tiv::DibRowSizeUnchecked(width, bits ? bits : 8);
  MOXHANDLE h = MoxMemAlloc(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, 40 + 4 * clrUsed + row * height);
  auto *bi = tiv::DibHeader(MoxMemLock(h));
  bi->biSize = 40;
  bi->biWidth = width;
  bi->biHeight = height;
  bi->biPlanes = 1;
  bi->biBitCount = static_cast<uint16_t>(bits);
  bi->biSizeImage = row * height;
  bi->biXPelsPerMeter = bi->biYPelsPerMeter = ppm;
  bi->biClrUsed = clrUsed;
  MoxMemUnlock(h);
  return h;
}

// Writes one pixel into row r. Depths 1 and 4 only OR bits in, so the row must start zeroed and
// each pixel be written once. The leftmost pixel takes the highest bits: at 1 bit, x = 3 sets 0x10
// in byte 0. Deeper pixels are stored low byte first, so 0xRRGGBB lands as B, G, R.
void PutPixel(uint8_t *r, int x, int bits, uint32_t v) {
  switch (bits) {
    case 1:
      if (v & 1) r[x / 8] |= 0x80 >> (x % 8);
      break;
    case 4:
      r[x / 2] |= (x % 2) ? (v & 15) : ((v & 15) << 4);
      break;
    case 8:
      r[x] = static_cast<uint8_t>(v);
      break;
    case 16:
      r[2 * x] = v & 0xFF;
      r[2 * x + 1] = (v >> 8) & 0xFF;
      break;
    case 24:
    case 32: {
      const int bpp = bits / 8;
      r[bpp * x] = v & 0xFF;
      r[bpp * x + 1] = (v >> 8) & 0xFF;
      r[bpp * x + 2] = (v >> 16) & 0xFF;
      if (bpp == 4) r[4 * x + 3] = static_cast<uint8_t>(v >> 24);
      break;
    }
  }
}

// Calls value(x, y) with y counted from the top and stores the result as a palette index up to 8
// bits, or as a colour at 24. The palette is ignored above 8 bits.
MOXHANDLE MakeDib(int width, int height, int bits, const std::vector<uint32_t> &palette,
                  const std::function<uint32_t(int, int)> &value, int32_t ppm) {
  uint32_t entries = bits <= 8 ? static_cast<uint32_t>(palette.size()) : 0;
  uint32_t row = tiv::DibRowSizeUnchecked(width, bits);
  MOXHANDLE h = BlankDib(width, height, bits, entries, ppm);
  auto *p = static_cast<uint8_t *>(MoxMemLock(h));
  tiv::DibHeader(p)->biClrImportant = entries;
  for (uint32_t i = 0; i < entries; ++i) {
    uint32_t c = palette[i];
    p[40 + 4 * i] = c & 0xFF;
    p[41 + 4 * i] = (c >> 8) & 0xFF;
    p[42 + 4 * i] = (c >> 16) & 0xFF;
    p[43 + 4 * i] = 0;
  }
  uint8_t *px = p + 40 + 4 * entries;
  // At other depths value is never called and the pixels stay zero.
  const bool packed = bits == 1 || bits == 4 || bits == 8 || bits == 24;  // the depths this builder fills
  for (int y = 0; packed && y < height; ++y) {
    // Rows are stored bottom-up: with height 4, the top row y = 0 goes to stored row 3.
    uint8_t *r = px + static_cast<size_t>(height - 1 - y) * row;
    for (int x = 0; x < width; ++x) PutPixel(r, x, bits, value(x, y));
  }
  MoxMemUnlock(h);
  return h;
}

// rows[0] is the bottom row, as in memory; the lambda undoes MakeDib's flip. The width comes from
// rows[0], so no other row may be shorter. No rows at all give a 0 x 0 bitmap.
MOXHANDLE FromRows(const Rows &rows, int bits, const std::vector<uint32_t> &palette, int32_t ppm) {
  int h = static_cast<int>(rows.size());
  int w = h ? static_cast<int>(rows[0].size()) : 0;
  return MakeDib(w, h, bits, palette, [&](int x, int yTop) { return rows[h - 1 - yTop][x]; }, ppm);
}

// The reverse of FromRows, for the depths DibPixel reads.
Rows StoredRows(MOXHANDLE dib) {
  DibInfo info = GetInfo(dib);
  Rows rows(info.height, std::vector<uint32_t>(info.width));
  for (int y = 0; y < info.height; ++y)
    for (int x = 0; x < info.width; ++x) rows[y][x] = DibPixel(dib, x, info.height - 1 - y);
  return rows;
}

void ExpectDibHeader(const TivBitmapInfoHeader *bi, int32_t width, int32_t height, int bits, uint32_t sizeImage,
                     int32_t xPpm, int32_t yPpm, uint32_t clrUsed) {
  EXPECT_EQ(bi->biSize, 40u);
  EXPECT_EQ(bi->biWidth, width);
  EXPECT_EQ(bi->biHeight, height);
  EXPECT_EQ(bi->biPlanes, 1);
  EXPECT_EQ(bi->biBitCount, bits);
  EXPECT_EQ(bi->biCompression, 0u);
  EXPECT_EQ(bi->biSizeImage, sizeImage);
  EXPECT_EQ(bi->biXPelsPerMeter, xPpm);
  EXPECT_EQ(bi->biYPelsPerMeter, yPpm);
  EXPECT_EQ(bi->biClrUsed, clrUsed);
}

// A handle that cannot be locked gives a default-constructed DibInfo.
DibInfo GetInfo(MOXHANDLE dib) {
  DibInfo i;
  tiv::HandleLock lk(dib);
  if (!lk) return i;
  i.width = lk.header()->biWidth;
  i.height = lk.header()->biHeight;
  i.bits = lk.header()->biBitCount;
  i.clrUsed = lk.header()->biClrUsed;
  return i;
}

// Returns the palette index up to 8 bits and 0xRRGGBB at 24; other depths read as 0. The bit order
// mirrors PutPixel. x and y are not checked and must lie inside the bitmap.
uint32_t DibPixel(MOXHANDLE dib, int x, int y) {
  tiv::HandleLock lk(dib);
  const auto *bi = lk.header();
  uint32_t row = tiv::DibRowSizeUnchecked(bi->biWidth, bi->biBitCount);
  const uint8_t *r = tiv::DibPixels(lk.get()) + static_cast<size_t>(bi->biHeight - 1 - y) * row;
  switch (bi->biBitCount) {
    case 1:
      return (r[x / 8] >> (7 - x % 8)) & 1;
    case 4:
      return (x % 2) ? (r[x / 2] & 15) : (r[x / 2] >> 4);
    case 8:
      return r[x];
    case 24:
      return r[3 * x] | (r[3 * x + 1] << 8) | (r[3 * x + 2] << 16);
  }
  return 0;
}

std::vector<uint8_t> DibIndices(MOXHANDLE dib) {
  DibInfo i = GetInfo(dib);
  std::vector<uint8_t> v;
  for (int y = 0; y < i.height; ++y)
    for (int x = 0; x < i.width; ++x) v.push_back(static_cast<uint8_t>(DibPixel(dib, x, y)));
  return v;
}

// Table entries are stored as B, G, R and an unused byte, so 10 20 30 00 in hex gives 0x302010.
uint32_t TableEntry(MOXHANDLE dib, int i) {
  tiv::HandleLock lk(dib);
  const uint8_t *c = lk.bytes() + 40 + 4 * static_cast<size_t>(i);
  return (c[2] << 16) | (c[1] << 8) | c[0];
}

uint32_t DibColor(MOXHANDLE dib, int x, int y) {
  DibInfo i = GetInfo(dib);
  uint32_t v = DibPixel(dib, x, y);
  if (i.bits == 24) return v;
  return TableEntry(dib, static_cast<int>(v));
}

namespace {
// Reads the next decimal number of a PNM header, skipping white space and # comments. It also
// consumes the one character after the digits. After the last header number that is the single
// separator the format puts before the pixels, so the stream then stands on the first pixel byte.
bool NextToken(FILE *f, long &v) {
  int c;
  do {
    c = fgetc(f);
    if (c == '#')
      while (c != '\n' && c != EOF) c = fgetc(f);
  } while (c == ' ' || c == '\n' || c == '\r' || c == '\t');
  if (c == EOF) return false;
  v = 0;
  while (c >= '0' && c <= '9') {
    v = v * 10 + (c - '0');
    c = fgetc(f);
  }
  return true;
}
}  // namespace

// Accepts only binary grey (P5) and colour (P6) files with a maximum value of 255. Grey is spread
// over the three channels, 0x7F becoming 0x7F7F7F, so both kinds compare directly with DibColor.
// out is untouched on failure.
bool ReadPnm(const std::string &path, Raster &out) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char m[2];
  if (fread(m, 1, 2, f) != 2 || m[0] != 'P' || (m[1] != '5' && m[1] != '6')) {
    fclose(f);
    return false;
  }
  long w, h, maxv;
  if (!NextToken(f, w) || !NextToken(f, h) || !NextToken(f, maxv) || maxv != 255) {
    fclose(f);
    return false;
  }
  int ch = m[1] == '6' ? 3 : 1;
  std::vector<uint8_t> buf(static_cast<size_t>(w * h * ch));
  bool ok = fread(buf.data(), 1, buf.size(), f) == buf.size();
  fclose(f);
  if (!ok) return false;
  out.width = static_cast<int>(w);
  out.height = static_cast<int>(h);
  out.rgb.resize(static_cast<size_t>(w * h));
  for (size_t i = 0; i < out.rgb.size(); ++i) {
    if (ch == 3)
      out.rgb[i] = (buf[3 * i] << 16) | (buf[3 * i + 1] << 8) | buf[3 * i + 2];
    else
      out.rgb[i] = buf[i] * 0x010101u;
  }
  return true;
}

namespace {
std::vector<int> g_abortAnswers;
int g_abortQuestions = 0;
// Gives the scripted answers in order and then repeats the last one: {0, 0, 1} answers 0 twice and
// 1 from the third question on. An empty script must be handled first, as size() - 1 would wrap.
int TIV_CALL ScriptedAbort(int arg) {
  EXPECT_EQ(arg, 1);
  const size_t i = static_cast<size_t>(g_abortQuestions++);
  if (g_abortAnswers.empty()) return 0;
  return g_abortAnswers[std::min(i, g_abortAnswers.size() - 1)];
}
}  // namespace

void ScriptAbort(std::vector<int> answers) {
  g_abortAnswers = std::move(answers);
  g_abortQuestions = 0;
  SetAbortFunc(ScriptedAbort);
}

int AbortQuestions() { return g_abortQuestions; }

// Writes a 37 x 23 picture that exercises different kinds of content: 12 solid columns on the
// left, a gradient in the top 8 rows and noise below. The fixed seed makes the file identical on
// every run. The size is also spelled out in the header string, so the two must change together.
std::string SourcePpm(const std::string &dir, int gradientBlue) {
  const int w = 37, h = 23;
  std::string s = "P6\n37 23\n255\n";
  uint32_t seed = 5;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t r, g, b;
      if (x < 12) {
        r = 250, g = 20, b = 20;
      } else if (y < 8) {
        r = static_cast<uint8_t>(x * 6), g = static_cast<uint8_t>(y * 30), b = static_cast<uint8_t>(gradientBlue);
      } else {
        seed = seed * 1103515245u + 12345u;
        r = static_cast<uint8_t>(seed >> 16), g = static_cast<uint8_t>(seed >> 8), b = static_cast<uint8_t>(x * 7);
      }
      s += static_cast<char>(r);
      s += static_cast<char>(g);
      s += static_cast<char>(b);
    }
  const std::string path = dir + "/source.ppm";
  WriteFileBytes(path, s);
  return path;
}

// Decodes all (source, destination) pairs in a single Python run and returns one line per pair, in
// order: "ok", or "fail" with the reason. Line breaks within a reason are replaced in the script,
// as they would shift the answers of later files.
std::vector<std::string> PillowToPpm(const std::vector<std::pair<std::string, std::string>> &files) {
  const std::string py = RequireTool("/usr/bin/python3");
  if (py.empty()) return std::vector<std::string>(files.size(), "fail no python3");
  std::string cmd = py + " -W ignore -c " +
                    Quote("import sys\n"
                          "from PIL import Image\n"
                          "a = sys.argv[1:]\n"
                          "for src, dst in zip(a[0::2], a[1::2]):\n"
                          "    try:\n"
                          "        im = Image.open(src); im.load(); im.convert('RGB').save(dst, 'PPM'); print('ok')\n"
                          "    except Exception as e:\n"
                          "        print('fail', type(e).__name__, str(e).replace(chr(10), ' ')[:80])\n");
  for (const auto &f : files) cmd += " " + Quote(f.first) + " " + Quote(f.second);
  std::string out;
  EXPECT_EQ(RunCommand(cmd + " 2>&1", &out), 0) << out;
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  EXPECT_EQ(lines.size(), files.size()) << out;
  // Callers index the answers by file, so the list gets one entry per file even if the script
  // stopped early.
  lines.resize(files.size(), "fail no answer");
  return lines;
}

// options go in unquoted, so the shell can split them into several arguments, and follow the image
// so that they act on it once loaded. Depth 8 matters because ReadPnm refuses any maximum but 255.
bool MagickToPpm(const std::string &image, const std::string &ppm, const std::string &options) {
  const std::string convert = RequireTool("convert");
  if (convert.empty()) return false;
  std::string out;
  const std::string extra = options.empty() ? "" : " " + options;
  return RunCommand(convert + " " + Quote(image) + extra + " -depth 8 " + Quote("ppm:" + ppm) + " 2>&1", &out) == 0;
}

// Returns an empty string when size and all pixels match, otherwise a description of the first
// difference. Colours are compared, not palette indices, so the order of the colour table does not
// matter.
std::string CompareDib(MOXHANDLE dib, const Raster &r) {
  DibInfo i = GetInfo(dib);
  if (i.width != r.width || i.height != r.height) {
    std::ostringstream s;
    s << "size " << i.width << "x" << i.height << " vs " << r.width << "x" << r.height;
    return s.str();
  }
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) {
      uint32_t a = DibColor(dib, x, y), b = r.at(x, y);
      if (a != b) {
        std::ostringstream s;
        s << "pixel (" << x << "," << y << ") " << std::hex << a << " vs " << b;
        return s.str();
      }
    }
  return "";
}

// Has ImageMagick or Pillow write src in each requested way, decodes each file with the peer that
// wrote it, and passes file and pixels to check. For ImageMagick, how is placed directly before
// the file name, so it must end in a space or a format prefix; for Pillow it is a Python
// expression on im. A failed step ends the whole walk.
void ForEachPeerWrittenFile(const std::string &dir, const std::string &src, const std::string &ext,
                            const std::vector<PeerWrite> &writes,
                            const std::function<void(size_t, const std::string &, const Raster &)> &check) {
  const std::string convert = RequireTool("convert");
  const std::string py = RequireTool("/usr/bin/python3");
  ASSERT_FALSE(convert.empty() || py.empty());
  std::vector<std::pair<std::string, std::string>> pillowDecode;
  std::vector<std::string> files;
  for (size_t i = 0; i < writes.size(); ++i) {
    const PeerWrite &w = writes[i];
    const std::string file = dir + "/v" + std::to_string(i) + "." + ext;
    std::string out;
    if (w.magick) {
      ASSERT_EQ(RunCommand(convert + " " + Quote(src) + " " + w.how + Quote(file) + " 2>&1", &out), 0)
          << w.name << ": " << out;
    } else {
      const std::string code =
          "from PIL import Image\nim = Image.open('" + src + "')\n(" + w.how + ").save('" + file + "')\n";
      ASSERT_EQ(RunCommand(py + " -c " + Quote(code) + " 2>&1", &out), 0) << w.name << ": " << out;
      pillowDecode.push_back({file, file + ".ppm"});
    }
    files.push_back(file);
  }
  const std::vector<std::string> pillowOk = PillowToPpm(pillowDecode);
  // pillowOk holds answers only for the files Pillow wrote, so it needs its own index: if files 1
  // and 3 are Pillow's, their answers are 0 and 1.
  size_t p = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(writes[i].name);
    const std::string ppm = files[i] + ".ppm";
    if (writes[i].magick) {
      ASSERT_TRUE(MagickToPpm(files[i], ppm)) << "convert could not decode " << files[i];
    } else {
      ASSERT_EQ(pillowOk[p++], "ok");
    }
    Raster decoded;
    ASSERT_TRUE(ReadPnm(ppm, decoded));
    check(i, files[i], decoded);
  }
}

// Pillow must decode every file to the pixels of its bitmap; ImageMagick is asked only where the
// file's magick flag is set. Failures do not stop the loop, so one run reports on all files. The
// two decoders write to different names, so neither can be credited with the other's output.
void ExpectPeersShowOurPixels(const std::vector<OurFile> &files, const std::string &magickOptions) {
  std::vector<std::pair<std::string, std::string>> pillowDecode;
  for (const OurFile &f : files) pillowDecode.push_back({f.path, f.path + ".pil.ppm"});
  const std::vector<std::string> pillowOk = PillowToPpm(pillowDecode);
  for (size_t i = 0; i < files.size(); ++i) {
    const OurFile &f = files[i];
    SCOPED_TRACE(f.path);
    Raster pil, magick;
    EXPECT_EQ(pillowOk[i], "ok");
    if (pillowOk[i] == "ok" && ReadPnm(f.path + ".pil.ppm", pil))
      EXPECT_EQ(CompareDib(f.dib, pil), "") << "Pillow";
    else
      ADD_FAILURE() << "Pillow could not decode it";
    if (!f.magick) continue;
    if (MagickToPpm(f.path, f.path + ".im.ppm", magickOptions) && ReadPnm(f.path + ".im.ppm", magick))
      EXPECT_EQ(CompareDib(f.dib, magick), "") << "ImageMagick";
    else
      ADD_FAILURE() << "ImageMagick could not decode it";
  }
}

}  // namespace tt
