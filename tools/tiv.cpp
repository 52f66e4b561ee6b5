// tiv: the command-line face of the image library. Uses only the public
// interface (tiv.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "font5x7.h"
#include "tiv.h"

namespace {

// ---- exit codes -----------------------------------------------------------

enum Exit {
  // Results of several files are combined with a plain maximum, so the numeric order is a ranking:
  // a missing file (2) and a failed read (5) together exit with 5, and an interruption (130)
  // outranks the rest. PrintMan repeats these numbers in its text.
  kOk = 0,
  kUsage = 1,
  kMissing = 2,
  kUnknownFormat = 3,
  kRefused = 4,
  kReadFailed = 5,
  kWriteFailed = 6,
  kInterrupted = 130,
};

// ---- formats as the library names them -----------------------------------

enum OptionBit : unsigned {
  kOptDepth = 1,
  kOptPalette = 2,
  kOptDither = 4,
  kOptQuality = 8,
  kOptCompress = 16,
  kOptInterlace = 32,
  kOptTransparent = 64,
  kOptProgressive = 128,
};

// One row of the format table. The id goes unchanged to the library's open and save calls and is
// also compared directly in the code (2 is BMP, 4 JPEG, 8 GIF, 64 PNG, 128 TIFF), so ids cannot be
// renumbered here. The layered member also makes InfoOne open the file as a layered record.
struct Format {
  const char *name;
  int id;
  const char *ext;                // default extension
  std::vector<const char *> exts;  // every extension that maps to it
  bool layered;                   // keeps layers when saved with --layered
  unsigned options;               // save options it uses
  bool readable = true;           // false: the library only writes it
};

// The table is built on the first call and lives until exit, so the Format pointers handed out by
// the lookups below stay valid.
const std::vector<Format> &Formats() {
  static const std::vector<Format> f = {
      {"KLF", 1, "klf", {"klf"}, true, kOptQuality},
      {"BMP", 2, "bmp", {"bmp", "dib", "rle"}, false, kOptDepth | kOptPalette | kOptDither},
      {"JPEG", 4, "jpg", {"jpg", "jpeg", "jif", "jfif"}, false, kOptQuality | kOptProgressive},
      {"GIF", 8, "gif", {"gif"}, false, kOptDepth | kOptPalette | kOptDither | kOptInterlace | kOptTransparent},
      {"PCX", 16, "pcx", {"pcx"}, false, 0},
      {"PSD", 32, "psd", {"psd"}, true, 0},
      {"PNG", 64, "png", {"png"}, false, 0},
      {"TIFF", 128, "tif", {"tif", "tiff"}, false, kOptCompress | kOptDepth},
      {"EPS", 256, "eps", {"eps"}, false, 0, false},
      {"PCD", 512, "pcd", {"pcd"}, false, 0},
      {"TGA", 1024, "tga", {"tga"}, false, kOptCompress},
      {"FPX", 2048, "fpx", {"fpx"}, false, kOptQuality},
      {"WMF", 4096, "wmf", {"wmf"}, false, 0},
      {"EMF", 8192, "emf", {"emf"}, false, 0},
      {"NEF", 16384, "nef", {"nef"}, false, 0},
      {"WBMP", 32768, "wbmp", {"wbmp"}, false, 0},
  };
  return f;
}

// The cast to unsigned char matters: tolower is undefined for negative values, which a plain char
// can hold for bytes above 127.
std::string Lower(std::string s) {
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// A dot counts only after the last slash: "a.b/c" has no extension, "dir/X.JPG" gives "jpg". The
// result is lower case without the dot, the form FormatByExtension compares with.
std::string Extension(const std::string &path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return Lower(path.substr(dot + 1));
}

std::string BaseName(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Expects a bare name from BaseName, as it does not look for a slash. One extension is removed, so
// "a.tar.gz" becomes "a.tar"; ".png" stays whole instead of becoming empty.
std::string StripExtension(const std::string &name) {
  size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

const Format *FormatByExtension(const std::string &ext) {
  for (const Format &f : Formats())
    for (const char *e : f.exts)
      if (ext == e) return &f;
  return nullptr;
}

// Accepts a format's name or one of its extensions in either case: "tif" and "TIFF" give the same
// row. Null means unknown.
const Format *FormatByName(const std::string &name) {
  std::string n = Lower(name);
  for (const Format &f : Formats()) {
    if (Lower(f.name) == n) return &f;
    for (const char *e : f.exts)
      if (n == e) return &f;
  }
  return nullptr;
}

// ---- messages and the progress bar ---------------------------------------

volatile sig_atomic_t g_interrupted = 0;
// The progress state is shared by the library callbacks, ClearBar and the code that names the
// task. g_tty is set once in main, g_task before the long reads and writes, and g_lastPercent is
// -1 while no percentage has been drawn.
bool g_tty = false;
bool g_quiet = false;
int g_spin = 0;
int g_lastPercent = -1;
std::string g_task;

// Erases the line only if a percentage or a spinner was drawn on a terminal, so redirected output
// gets no escape codes. Resetting both counters lets the next task start with the spinner and
// redraw a percentage equal to the last one.
void ClearBar() {
  if (g_tty && (g_lastPercent >= 0 || g_spin > 0)) fprintf(stderr, "\r\033[K");
  g_lastPercent = -1;
  g_spin = 0;
}

// Clears the progress line first, as the text would otherwise land on top of a half-drawn bar.
// Messages appear even with g_quiet set.
void Message(const char *fmt, ...) {
  ClearBar();
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "tiv: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
}

// The bar is 30 cells wide: 50 percent fills 15 and pads 15 blanks. A repeated percentage returns
// early to save redraws, and the first one drawn stops the spinner, which runs while g_lastPercent
// is below 0.
void TIV_CALL OnProgress(int percent, int) {
  if (!g_tty || g_quiet) return;
  percent = std::clamp(percent, 0, 100);
  if (percent == g_lastPercent) return;
  g_lastPercent = percent;
  int filled = percent * 30 / 100;
  fprintf(stderr, "\r%-32.32s [%.*s%*s] %3d%%", g_task.c_str(), filled, "==============================", 30 - filled, "",
          percent);
  fflush(stderr);
}

// The abort callback is asked regularly by every long operation: it answers
// Ctrl-C and drives an activity indicator where no percentage is reported.
int TIV_CALL OnAbortQuestion(int) {
  // A nonzero answer asks the library to give up. The flag is tested before the drawing conditions
  // so that an interruption also works without a terminal or with --quiet.
  if (g_interrupted) return 1;
  if (g_tty && !g_quiet && g_lastPercent < 0) {
    // Questions come every few rows; the indicator moves ten times a second.
    static long lastMs = -1000;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long ms = now.tv_sec * 1000L + now.tv_nsec / 1000000L;
    if (ms - lastMs >= 100) {
      lastMs = ms;
      static const char spin[] = "|/-\\";
      fprintf(stderr, "\r%-32.32s %c", g_task.c_str(), spin[g_spin++ % 4]);
      fflush(stderr);
    }
  }
  return 0;
}

// Does nothing but set a flag, since little else is allowed in a signal handler. The abort
// callback and the commands look at it later.
void OnSigint(int) { g_interrupted = 1; }

// ---- small DIB helpers (public layout only) -------------------------------

struct Dib {
  // Owns one library memory handle and frees it on destruction; 0 means none. Copying is deleted
  // because two owners would free the same handle twice.
  MOXHANDLE h = 0;
  Dib() = default;
  explicit Dib(MOXHANDLE x) : h(x) {}
  ~Dib() {
    if (h) MoxMemFree(h);
  }
  Dib(const Dib &) = delete;
  Dib &operator=(const Dib &) = delete;
  MOXHANDLE release() {
    MOXHANDLE x = h;
    h = 0;
    return x;
  }
};

// Keeps a handle's memory locked for the life of the object. A zero handle or a failed lock leaves
// p null, so callers test p before using hdr(). Declared after the handle's owner, it is destroyed
// first and so unlocks before the memory is freed.
struct Locked {
  MOXHANDLE h;
  uint8_t *p;
  explicit Locked(MOXHANDLE x) : h(x), p(static_cast<uint8_t *>(x ? MoxMemLock(x) : nullptr)) {}
  ~Locked() {
    if (p) MoxMemUnlock(h);
  }
  TivBitmapInfoHeader *hdr() const { return reinterpret_cast<TivBitmapInfoHeader *>(p); }
};

// Rows of a DIB are padded to a multiple of 4 bytes. A width of 5 at 24 bits is 120 bits: (120 +
// 31) / 32 = 4 words, or 16 bytes for 15 bytes of pixels.
uint32_t RowBytes(int width, int bits) { return static_cast<uint32_t>((static_cast<uint64_t>(width) * bits + 31) / 32 * 4); }

// Makes a bottom-up 24-bit image: a 40-byte header, no colour table, then the rows with their
// bytes set to fill. Returns 0 for a side below 1, a size too large or failed memory; otherwise
// the caller owns the handle.
MOXHANDLE NewDib24(int w, int h, uint8_t fill) {
  if (w < 1 || h < 1) return 0;
  uint32_t row = RowBytes(w, 24);
  // DIB sizes stay below 2 GiB; a huge sheet is refused, not wrapped around.
  if (static_cast<uint64_t>(row) * static_cast<uint64_t>(h) > 0x7FFFFFFFu - 40) return 0;
  MOXHANDLE d = MoxMemAlloc(MOX_MEM_MOVEABLE, 40 + row * static_cast<uint32_t>(h));
  if (!d) return 0;
  Locked l(d);
  if (!l.p) {
    MoxMemFree(d);
    return 0;
  }
  TivBitmapInfoHeader *bi = l.hdr();
  memset(bi, 0, 40);
  bi->biSize = 40;
  bi->biWidth = w;
  bi->biHeight = h;
  bi->biPlanes = 1;
  bi->biBitCount = 24;
  bi->biSizeImage = row * static_cast<uint32_t>(h);
  // 3780 pixels per metre is about 96 dpi (3780 * 0.0254 = 96.01).
  bi->biXPelsPerMeter = bi->biYPelsPerMeter = 3780;
  memset(l.p + 40, fill, bi->biSizeImage);
  return d;
}

// Colour of pixel (x, y from the top) as 0x00RRGGBB for 1/4/8/24-bit DIBs.
uint32_t PixelRgb(const uint8_t *dib, int x, int y) {
  const auto *bi = reinterpret_cast<const TivBitmapInfoHeader *>(dib);
  const uint8_t *table = dib + bi->biSize;
  // The pixels start right after the colour table, whose entries take 4 bytes each, so biClrUsed
  // must hold the number of entries really present.
  const uint8_t *px = table + 4 * bi->biClrUsed;
  // Rows are stored bottom first: in an image 10 high, y = 0 is stored row 9. The caller has to
  // keep x and y inside the image.
  const uint8_t *row = px + static_cast<size_t>(bi->biHeight - 1 - y) * RowBytes(bi->biWidth, bi->biBitCount);
  unsigned idx;
  switch (bi->biBitCount) {
    case 24:
      return (row[3 * x + 2] << 16) | (row[3 * x + 1] << 8) | row[3 * x];
    case 8:
      idx = row[x];
      break;
    case 4:
      // Two pixels share a byte, the left one in the high half: x = 4 is the high half of byte 2,
      // x = 5 its low half.
      idx = (x & 1) ? (row[x / 2] & 15) : (row[x / 2] >> 4);
      break;
    case 1:
      // Eight pixels share a byte with the leftmost in the top bit: x = 10 is byte 1, shifted
      // right by 5.
      idx = (row[x / 8] >> (7 - x % 8)) & 1;
      break;
    default:
      return 0;
  }
  // An index beyond the table would read pixel data as a colour, so it counts as black.
  if (idx >= bi->biClrUsed) return 0;
  return (table[4 * idx + 2] << 16) | (table[4 * idx + 1] << 8) | table[4 * idx];
}

// The size of (w, h) shrunk to fit the box with its shape kept; unchanged
// when it already fits.
void FitInBox(int w, int h, int bw, int bh, int &tw, int &th) {
  tw = w;
  th = h;
  if (w <= bw && h <= bh) return;
  // Cross-multiplying compares w/bw with h/bh without fractions. A 4000x3000 image in a 160x160
  // box gives 640000 > 480000, so the width decides: tw = 160, th = 3000 * 160 / 4000 = 120.
  if (static_cast<long>(w) * bh > static_cast<long>(h) * bw) {
    tw = bw;
    // Rounding down could give 0 for a very flat image: 1000x2 in 160x160 computes 2 * 160 / 1000
    // = 0, raised to 1, because NewDib24 refuses a zero side.
    th = std::max(1, static_cast<int>(static_cast<long>(h) * bw / w));
  } else {
    th = bh;
    tw = std::max(1, static_cast<int>(static_cast<long>(w) * bh / h));
  }
}

// A 24-bit copy of a 1/4/8/24-bit DIB sampled to (tw, th), nearest neighbour.
MOXHANDLE Resample24(MOXHANDLE src, int tw, int th) {
  Locked s(src);
  if (!s.p) return 0;
  MOXHANDLE out = NewDib24(tw, th, 0);
  if (!out) return 0;
  Locked o(out);
  if (!o.p) {
    MoxMemFree(out);
    return 0;
  }
  const TivBitmapInfoHeader *sb = s.hdr();
  // The source's resolution replaces the default from NewDib24; it is carried over as it is, not
  // scaled with the size.
  o.hdr()->biXPelsPerMeter = sb->biXPelsPerMeter;
  o.hdr()->biYPelsPerMeter = sb->biYPelsPerMeter;
  const uint32_t row = RowBytes(tw, 24);
  for (int y = 0; y < th; ++y)
    for (int x = 0; x < tw; ++x) {
      // Maps a target pixel back to the source: from 400 wide to 160, x = 1 reads column 2 and x =
      // 159 reads 397. As x stays below tw, the result stays below the source width.
      uint32_t c = PixelRgb(s.p, static_cast<int>(static_cast<long>(x) * sb->biWidth / tw),
                            static_cast<int>(static_cast<long>(y) * sb->biHeight / th));
      uint8_t *p = o.p + 40 + static_cast<size_t>(th - 1 - y) * row + 3 * x;
      p[0] = c & 0xFF;
      p[1] = (c >> 8) & 0xFF;
      p[2] = (c >> 16) & 0xFF;
    }
  return out;
}

// ---- layered records ------------------------------------------------------

// Frees a layered record the way its layout requires: every used slot's
// image, mask, text record and the text's handle, the extra handles, then the
// record itself. No destroy function is exported.
void FreeLayered(MOXHANDLE record) {
  if (!record) return;
  auto *li = static_cast<LayeredImage *>(MoxMemLock(record));
  if (li) {
    // The count comes from the record, so it is limited to 101 before it indexes layers; InfoOne
    // uses the same limit.
    int count = std::clamp<int>(li->layerCount, 0, 101);
    for (int i = 0; i < count; ++i) {
      ImageLayer &l = li->layers[i];
      if (l.image) MoxMemFree(l.image);
      if (l.mask) MoxMemFree(l.mask);
      if (l.text) {
        auto *t = static_cast<TextLayerRecord *>(MoxMemLock(l.text));
        // The text record holds a handle of its own that can be reached only under the lock, so
        // that handle is freed before the record is unlocked and freed itself.
        if (t) {
          if (t->textHandle) MoxMemFree(t->textHandle);
          MoxMemUnlock(l.text);
        }
        MoxMemFree(l.text);
      }
    }
    if (li->extraHandle1) MoxMemFree(li->extraHandle1);
    if (li->extraHandle2) MoxMemFree(li->extraHandle2);
    MoxMemUnlock(record);
  }
  MoxMemFree(record);
}

// ---- option parsing --------------------------------------------------------

struct Args {
  // The command line split by kind: positional keeps the order given, values maps an option to its
  // text, flags holds the options without a value. Test for a key with count() before using at(),
  // which throws for an absent one.
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
};

// Options taking a value, per command.
const std::set<std::string> kValueOptions = {"--format", "--depth", "--palette", "--dither", "--quality", "--transparent",
                                             "--frame",  "--box",   "--columns", "-o",       "--out-dir", "--to",
                                             "-j"};
// An option missing from both sets is refused by ParseArgs. One listed here still needs an entry
// in main's kCommandOptions before a command accepts it, apart from the help and quiet flags.
const std::set<std::string> kFlagOptions = {"--compress", "--interlace", "--layered", "--progressive", "--quiet", "-q",
                                            "--help", "-h"};

// Sorts the arguments from index start on into a, and stops at a bad one with the reason in err. A
// value may follow as "--box 160x120" or "--box=160x120"; given twice, the later value replaces
// the earlier. A lone "-" is positional.
bool ParseArgs(int argc, char **argv, int start, Args &a, std::string &err) {
  for (int i = start; i < argc; ++i) {
    std::string s = argv[i];
    if (s.size() > 1 && s[0] == '-' && s != "-") {
      std::string key = s, value;
      size_t eq = s.find('=');
      if (eq != std::string::npos && s.rfind("--", 0) == 0) {
        key = s.substr(0, eq);
        value = s.substr(eq + 1);
        if (!kValueOptions.count(key)) {
          err = "option " + key + " takes no value";
          return false;
        }
        a.values[key] = value;
        continue;
      }
      if (kValueOptions.count(key)) {
        if (i + 1 >= argc) {
          err = "option " + key + " needs a value";
          return false;
        }
        // The next argument is taken as the value whatever it looks like, even with a leading
        // dash, and i moves past it.
        a.values[key] = argv[++i];
      } else if (kFlagOptions.count(key)) {
        a.flags.insert(key);
      } else {
        err = "unknown option " + key;
        return false;
      }
    } else {
      a.positional.push_back(s);
    }
  }
  return true;
}

// Accepts a decimal number that fills the whole string and lies within lo and hi: "12a" and "abc"
// fail because end does not reach the terminator. out is written on success alone, so a caller's
// default survives a failure.
bool ParseInt(const std::string &s, long lo, long hi, long &out) {
  if (s.empty()) return false;
  char *end = nullptr;
  // strtol reports overflow through errno and does not clear it on success, so an old value has to
  // be reset first.
  errno = 0;
  long v = strtol(s.c_str(), &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Splits at the first x: "160x120" gives 160 and 120, while "1x2x3" fails because "2x3" is no
// number. w and h change only when both halves are valid.
bool ParseBox(const std::string &s, int &w, int &h) {
  size_t x = s.find_first_of("xX");
  long a, b;
  if (x == std::string::npos || !ParseInt(s.substr(0, x), 1, 65535, a) || !ParseInt(s.substr(x + 1), 1, 65535, b))
    return false;
  w = static_cast<int>(a);
  h = static_cast<int>(b);
  return true;
}

bool FileExists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- opening ----------------------------------------------------------------

// Checks a file for opening; prints the reason and gives the exit code.
int CheckInput(const std::string &path, const Format **fmt) {
  // The tests run from coarse to fine so that the message names the real obstacle. *fmt is set on
  // success alone, so callers must look at the code before using it.
  if (IsDirectory(path)) {
    Message("%s: is a folder, not an image file", path.c_str());
    return kMissing;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    Message("%s: no such file", path.c_str());
    return kMissing;
  }
  if (!S_ISREG(st.st_mode)) {
    Message("%s: not a regular file", path.c_str());
    return kMissing;
  }
  if (access(path.c_str(), R_OK) != 0) {
    Message("%s: cannot read: %s", path.c_str(), strerror(errno));
    return kReadFailed;
  }
  std::string ext = Extension(path);
  const Format *f = FormatByExtension(ext);
  if (!f) {
    Message("%s: unknown format (extension '%s')", path.c_str(), ext.c_str());
    return kUnknownFormat;
  }
  if (!f->readable) {
    Message("%s: %s files are written, not read: tiv cannot use one as an input", path.c_str(), f->name);
    return kRefused;
  }
  *fmt = f;
  return kOk;
}

// What the first bytes of a file say it is, for messages only (the library
// picks its reader by the extension): a format name, or "" when unsure.
std::string Sniff(const std::string &path, long &size) {
  // size also serves the caller: -1 if the file could not be opened or measured, 0 if it is empty.
  size = -1;
  unsigned char b[8] = {};
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return "";
  size_t n = fread(b, 1, sizeof b, f);
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  fclose(f);
  // n guards each comparison, as a short file leaves the rest of b at zero. The names returned are
  // spelled as in Formats(), because ReportReadFailure compares them with a format's name.
  if (n >= 8 && memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0) return "PNG";
  if (n >= 6 && (memcmp(b, "GIF87a", 6) == 0 || memcmp(b, "GIF89a", 6) == 0)) return "GIF";
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "JPEG";
  if (n >= 4 && (memcmp(b, "II*\0", 4) == 0 || memcmp(b, "MM\0*", 4) == 0)) return "TIFF";
  if (n >= 4 && memcmp(b, "8BPS", 4) == 0) return "PSD";
  if (n >= 2 && b[0] == 'B' && b[1] == 'M') return "BMP";
  return "";
}

// Frames of a GIF file, or -1 when they cannot be counted.
int CountGifFrames(const std::string &path) {
  int count = 0;
  // The call hands back a frame list along with the count; the list is not needed here and is
  // freed at once.
  MOXHANDLE head = TIVReadActiveGIFFile(path.c_str(), &count);
  if (!head) return -1;
  FreeGifHead(head);
  return count;
}

// The library only answers "no image"; say which problem it most likely was.
void ReportReadFailure(const std::string &path, const Format &f, int frame = 1) {
  // The order of the branches matters: an interruption also leaves no image, so it is asked about
  // first, then the library's memory error, an empty file and contents of another format. Guesses
  // about damage come last.
  long size;
  const std::string looks = Sniff(path, size);
  if (g_interrupted) {
    Message("%s: interrupted", path.c_str());
  } else if (TivGetLastError() == -4) {
    Message("%s: out of memory while reading", path.c_str());
  } else if (size == 0) {
    Message("%s: empty file", path.c_str());
  } else if (!looks.empty() && looks != f.name) {
    Message("%s: named as %s but holds a %s image (the reader is chosen by the extension)", path.c_str(), f.name,
            looks.c_str());
  } else if (f.id == 8 && frame > 1) {
    // A frame above 1 may simply not exist: asking for frame 9 of a file with 5 gives the "past
    // the last frame" message. A count of -1 leads to the other one.
    int frames = CountGifFrames(path);
    if (frames >= 0 && frames < frame)
      Message("%s: --frame %d is past the last frame (the file has %d)", path.c_str(), frame, frames);
    else
      Message("%s: cannot read frame %d as GIF (damaged or cut short)", path.c_str(), frame);
  } else {
    // Where the library can read the header alone, tell a damaged header
    // from damaged image data.
    int w = 0, h = 0;
    bool header = false;
    // The two calls report success differently: the BMP one answers 1, the JPEG one 0.
    if (f.id == 2) header = TivGetBmpFileSize(path.c_str(), &w, &h) == 1;
    if (f.id == 4) header = GetJpgSize(path.c_str(), &w, &h) == 0 && w > 0 && h > 0;
    if (header)
      Message("%s: the %s header reads (%dx%d) but the image cannot be read (damaged or cut short, or a %s kind "
              "this build does not read)",
              path.c_str(), f.name, w, h, f.name);
    else
      Message("%s: cannot read as %s (damaged or cut short, or a %s kind this build does not read)", path.c_str(),
              f.name, f.name);
  }
}

// Opens through the library with the options every open of the tool uses:
// the frame, and Photo CD mode 2 at resolution index 2. The name buffer has
// room for an extension the library may append.
template <class Open>
MOXHANDLE OpenWith(Open open, const std::string &path, const Format &f, int frame) {
  std::vector<char> name(path.begin(), path.end());
  name.resize(path.size() + 16, 0);
  TivOptions o{};
  // The options start at zero and three words are set: word 1 is the frame, words 8 and 10 are the
  // Photo CD settings.
  o.word[1] = frame;
  o.word[8] = 2;
  o.word[10] = 2;
  // Clears an older error, so that the -4 test in ReportReadFailure sees the outcome of this open.
  TivSetLastError(0);
  g_task = "reading " + BaseName(path);
  return open(name.data(), f.id, &o);
}

MOXHANDLE OpenFlat(const std::string &path, const Format &f, int frame) { return OpenWith(TivOpenFile, path, f, frame); }

MOXHANDLE OpenLayered(const std::string &path, const Format &f, int frame) {
  return OpenWith(TivOpenFileAsImage, path, f, frame);
}

// ---- saving -----------------------------------------------------------------

struct SaveRequest {
  // What SaveThroughTemp needs besides the image. While haveOptions is false the general save
  // calls get a null options pointer; progressive picks a different library call for flat output.
  const Format *format = nullptr;
  TivOptions options{};
  bool haveOptions = false;
  bool progressive = false;
};

// Writes through a temporary file in the target's folder (created
// exclusively), renamed into place only on success.
int SaveThroughTemp(const std::string &out, const SaveRequest &req, MOXHANDLE dib, MOXHANDLE layered) {
  // Callers pass one image, flat in dib or layered in layered, with 0 for the other, and keep
  // ownership of it. The folder is "." for "a.png", "/" for "/a.png" and "d" for "d/a.png".
  std::string dir = ".";
  size_t slash = out.find_last_of('/');
  if (slash != std::string::npos) dir = slash == 0 ? "/" : out.substr(0, slash);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    Message("%s: cannot write: the folder %s does not exist", out.c_str(), dir.c_str());
    return kWriteFailed;
  }
  if (!S_ISDIR(st.st_mode)) {
    Message("%s: cannot write: %s is not a folder", out.c_str(), dir.c_str());
    return kWriteFailed;
  }
  if (IsDirectory(out)) {
    Message("%s: cannot write: a folder of that name is in the way", out.c_str());
    return kWriteFailed;
  }
  std::string suffix = std::string(".") + req.format->ext;
  // Being in the target's folder, the temporary can be renamed within one file system, which
  // replaces an old file in one step. It keeps the format's extension, and mkstemps has to be told
  // that suffix's length: ".jpg" is 4.
  std::string tmpl = dir + "/.tiv-XXXXXX" + suffix;
  std::vector<char> tmp(tmpl.begin(), tmpl.end());
  tmp.push_back(0);
  int fd = mkstemps(tmp.data(), static_cast<int>(suffix.size()));
  if (fd < 0) {
    int e = errno;
    Message("%s: cannot write into the folder %s: %s", out.c_str(), dir.c_str(), strerror(e));
    return kWriteFailed;
  }
  // The descriptor served to reserve the name; the library is given the name, not the descriptor.
  close(fd);
  tmp.resize(tmp.size() + 16, 0);
  TivOptions opts = req.options;
  int rc;
  TivSetLastError(0);
  g_task = "writing " + BaseName(out);
  if (req.progressive && !layered) {
    rc = TivDumpJpgFile(tmp.data(), dib, opts.word[0], 1);
  } else if (layered) {
    rc = TivSaveFileAsImage(layered, tmp.data(), req.format->id, req.haveOptions ? &opts : nullptr);
  } else {
    rc = TivSaveFile(dib, tmp.data(), req.format->id, req.haveOptions ? &opts : nullptr);
  }
  ClearBar();
  // An interruption counts as failure even with rc 0, so a file finished at the last moment is
  // dropped too and the old target stays.
  if (rc != 0 || g_interrupted) {
    unlink(tmp.data());
    if (g_interrupted) {
      Message("%s: interrupted; nothing written", out.c_str());
      return kInterrupted;
    }
    // The library's error value is asked first; after that rc gives the cause: -5 for an image
    // kind the writer does not take, -3 for a failed write, while other codes are shown as
    // numbers.
    if (TivGetLastError() == -4)
      Message("%s: out of memory while writing %s", out.c_str(), req.format->name);
    else if (rc == -5)
      Message("%s: the %s writer does not accept this image kind", out.c_str(), req.format->name);
    else if (rc == -3)
      Message("%s: write failed", out.c_str());
    else
      Message("%s: cannot write %s (code %d: not supported by this build or for this image)", out.c_str(), req.format->name,
              rc);
    return kWriteFailed;
  }
  // The temporary stays private while it is written; the result gets the
  // permissions any new file would get.
  mode_t mask = umask(0);
  // umask can be read only by setting it, so it is put back at once. With the common mask 022 the
  // file gets 0666 & ~022 = 0644, in place of the 0600 it was created with.
  umask(mask);
  chmod(tmp.data(), 0666 & ~mask);
  if (rename(tmp.data(), out.c_str()) != 0) {
    Message("%s: cannot write: %s", out.c_str(), strerror(errno));
    unlink(tmp.data());
    return kWriteFailed;
  }
  return kOk;
}

// Palette kinds and dither codes mean different things per target depth.
int BuildSaveRequest(const Args &a, const Format &target, int sourceBits, SaveRequest &req) {
  // Turns the options into the library's numbered words. sourceBits is the depth of the image to
  // be saved and limits the depths, palettes and dithers possible. A refusal returns at once with
  // a message, and the caller then saves nothing.
  req.format = &target;
  TivOptions &o = req.options;
  o.word[0] = ImgGetJpgQuality();
  o.word[2] = 0;
  o.word[3] = sourceBits;
  o.word[6] = 0;
  // 1 is diffusion for 1-bit as well as for 4- and 8-bit output, so this default holds whichever
  // depth is chosen below.
  o.word[7] = 1;
  struct Opt {
    const char *flag;
    unsigned bit;
  } known[] = {{"--depth", kOptDepth},          {"--palette", kOptPalette},     {"--dither", kOptDither},
               {"--quality", kOptQuality},      {"--compress", kOptCompress},   {"--interlace", kOptInterlace},
               {"--transparent", kOptTransparent}, {"--progressive", kOptProgressive}};
  for (const Opt &k : known) {
    bool given = a.values.count(k.flag) || a.flags.count(k.flag);
    if (given && !(target.options & k.bit)) {
      Message("option %s means nothing for %s output", k.flag, target.name);
      return kRefused;
    }
    if (given) req.haveOptions = true;
  }
  // ConvertOne may still switch haveOptions on after this return, which is why the words are
  // filled in above.
  if (target.id == 8 && !req.haveOptions) return kOk;  // the GIF defaults
  req.haveOptions = true;
  long depth = sourceBits;
  if (a.values.count("--depth")) {
    const std::string &d = a.values.at("--depth");
    // TIFF takes 48 or 16 and GIF 4 or 8; the last list serves BMP, the one other format with
    // kOptDepth.
    std::vector<long> allowed = target.id == 128 ? std::vector<long>{48, 16} : target.id == 8 ? std::vector<long>{4, 8}
                                                                                                : std::vector<long>{1, 4, 8, 24};
    if (!ParseInt(d, 1, 48, depth) || std::find(allowed.begin(), allowed.end(), depth) == allowed.end()) {
      Message("--depth %s is not a %s depth", d.c_str(), target.name);
      return kRefused;
    }
    if (target.id == 128 && !a.flags.count("--layered")) {
      Message("--depth %ld for TIFF needs --layered (16-bit samples)", depth);
      return kRefused;
    }
  } else if (target.id == 8 && sourceBits != 4 && sourceBits != 8) {
    // GIF has at most 8 bits per pixel, so a 24-bit source goes to 8 when another option was given
    // without --depth.
    depth = 8;
  }
  o.word[3] = static_cast<int32_t>(depth);
  if (target.id == 2 || target.id == 8) {
    // The library's depth table: say which combination it refuses.
    bool ok = false;
    if (target.id == 2) {
      // Read as depth from source: a 24-bit image can become 24, 8, 4 or 1 bits, an 8-bit one 24,
      // 8 or 1. So "--depth 4" from 8 bits is refused.
      ok = (depth == 24 && (sourceBits == 8 || sourceBits == 24)) || (depth == 8 && (sourceBits == 8 || sourceBits == 24)) ||
           (depth == 4 && sourceBits == 24) || (depth == 1 && (sourceBits == 1 || sourceBits == 8 || sourceBits == 24));
    } else {
      ok = (depth == 4 && sourceBits == 24) || (depth == 8 && (sourceBits == 8 || sourceBits == 24));
    }
    if (!ok) {
      Message("%s at %ld bits cannot be made from a %d-bit image", target.name, depth, sourceBits);
      return kRefused;
    }
  }
  if (a.values.count("--palette")) {
    std::string p = a.values.at("--palette");
    int kind = -1;
    // The code depends on the depth: 1 is cube216 at 8 bits but std16 at 4. A name that does not
    // fit the depth leaves kind at -1, and a palette can be chosen just for a 24-bit source.
    if (p == "adaptive") kind = 0;
    if (depth == 8 && p == "cube216") kind = 1;
    if (depth == 8 && p == "cube252") kind = 2;
    if (depth == 4 && p == "std16") kind = 1;
    if (kind < 0 || (depth != 4 && depth != 8) || sourceBits != 24) {
      Message("--palette %s means nothing for %ld-bit output from a %d-bit image", p.c_str(), depth, sourceBits);
      return kRefused;
    }
    o.word[6] = kind;
  }
  if (a.values.count("--dither")) {
    std::string d = a.values.at("--dither");
    int code = -1;
    // The numbers differ by depth: ordered is 3 for 1-bit output, where 2 is dot, but 2 for 4 and
    // 8 bits. Other depths leave code at -1 and are refused.
    if (depth == 1) {
      if (d == "threshold" || d == "none") code = 0;
      if (d == "diffusion") code = 1;
      if (d == "dot") code = 2;
      if (d == "ordered") code = 3;
    } else if (depth == 4 || depth == 8) {
      if (d == "none") code = 0;
      if (d == "diffusion") code = 1;
      if (d == "ordered") code = 2;
    }
    if (code < 0 || (depth != 1 && sourceBits != 24)) {
      Message("--dither %s means nothing for %ld-bit output from a %d-bit image", d.c_str(), depth, sourceBits);
      return kRefused;
    }
    o.word[7] = code;
  }
  if (a.values.count("--quality")) {
    long q;
    if (!ParseInt(a.values.at("--quality"), 1, 100, q)) {
      Message("--quality must be 1 to 100");
      return kRefused;
    }
    o.word[0] = static_cast<int32_t>(q);
  }
  if (a.flags.count("--compress")) o.word[2] = 1;
  if (a.flags.count("--interlace")) o.word[4] = 1;
  if (a.values.count("--transparent")) {
    const std::string &c = a.values.at("--transparent");
    char *end = nullptr;
    unsigned long rgb = strtoul(c.c_str(), &end, 16);
    // The length and digit tests are needed because strtoul is more lenient: it would take
    // "0xFF00", six characters long, as a number.
    if (c.size() != 6 || *end || !std::all_of(c.begin(), c.end(), [](char ch) { return isxdigit(static_cast<unsigned char>(ch)) != 0; })) {
      Message("--transparent takes RRGGBB in hex");
      return kRefused;
    }
    o.word[5] = 1;
    // Swaps red and blue, as the word holds 0x00BBGGRR: FF8000 becomes 0x0080FF.
    o.word[11] = static_cast<int32_t>(((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF));
  }
  if (a.flags.count("--progressive")) req.progressive = true;
  return kOk;
}

// ---- commands -------------------------------------------------------------

const char *kUsageText =
    "usage: tiv COMMAND [options]\n"
    "\n"
    "commands:\n"
    "  info FILE...                 format, size, depth, resolution, colours; layers; GIF frames\n"
    "  convert IN OUT [options]     convert between formats\n"
    "  convert IN... --out-dir DIR --to FORMAT [-j N] [options]\n"
    "  thumb IN OUT --box WxH       thumbnail that fits the box\n"
    "  sheet FILE... -o OUT [--box WxH] [--columns N]\n"
    "                               contact sheet of thumbnails with names\n"
    "  marker get|set JPEG [DATAFILE]\n"
    "                               the library's private data block in a JPEG file\n"
    "  formats                      the formats the library names\n"
    "\n"
    "Run 'tiv COMMAND --help' or 'tiv help COMMAND' for a command's options.\n";

// Goes to standard output for --help and to standard error after a usage mistake; PrintMan prints
// it again, so a change here also changes the manual page.
const char *kConvertHelp =
    "usage: tiv convert IN OUT [options]\n"
    "       tiv convert IN... --out-dir DIR --to FORMAT [-j N] [options]\n"
    "\n"
    "Opens IN and writes OUT in the format of OUT's extension (or --format).\n"
    "options:\n"
    "  --format F          output format (BMP, GIF, PNG, JPEG, KLF, TIFF, TGA, PCX, EPS, ...)\n"
    "  --depth 1|4|8|24|48 bits per pixel (BMP: 1,4,8,24; GIF: 4,8; TIFF --layered: 48,16)\n"
    "  --palette adaptive|cube216|cube252|std16\n"
    "                      palette for 8-bit (adaptive, cube216, cube252) or 4-bit (adaptive, std16)\n"
    "  --dither none|diffusion|ordered|dot|threshold\n"
    "                      8/4 bits: none, diffusion, ordered; 1 bit: none (threshold), diffusion, dot, ordered\n"
    "  --quality Q         JPEG / KLF / FlashPix quality 1-100\n"
    "  --progressive       progressive JPEG\n"
    "  --compress          run-length (TGA) or compressed (TIFF) output\n"
    "  --interlace         interlaced GIF\n"
    "  --transparent RRGGBB GIF transparent colour\n"
    "  --frame N           GIF frame to read (1 = first)\n"
    "  --layered           keep layers (open and save as a layered document)\n"
    "  -j N                batch: N worker processes\n"
    "  -q, --quiet         no progress bar\n"
    "An option the output format does not use is refused. EPS is written, never read.\n";

const char *kInfoHelp =
    "usage: tiv info FILE...\n"
    "\n"
    "Prints format, size, depth, resolution and colour count; the layers of\n"
    "layered files (name, kind, position, size, opacity, visibility); the\n"
    "frames of GIF files (size, offset, delay, disposal, transparency).\n";

const char *kThumbHelp =
    "usage: tiv thumb IN OUT --box WxH\n"
    "\n"
    "Writes a thumbnail of IN that fits the box (the library reduces while\n"
    "reading where the format allows).\n";

const char *kSheetHelp =
    "usage: tiv sheet FILE... -o OUT [--box WxH] [--columns N]\n"
    "\n"
    "Writes a contact sheet: a thumbnail of each file (default box 160x120)\n"
    "with its name below, N per row (default 4), in any writable format.\n";

const char *kMarkerHelp =
    "usage: tiv marker get JPEG [DATAFILE]\n"
    "       tiv marker set JPEG DATAFILE\n"
    "\n"
    "Reads or writes the library's private data block in a JPEG file (at\n"
    "most 65521 bytes). 'get' writes the block to DATAFILE or standard output;\n"
    "'set' stores DATAFILE's bytes, replacing an earlier block. The image data\n"
    "is not touched.\n";

const char *kFormatsHelp =
    "usage: tiv formats\n"
    "\n"
    "Lists the formats the library names, with their extensions.\n";

// Counts distinct colours with one bit for each of the 2^24 possible values, 2 MiB in all. Colour
// 0x00000A is 10: byte 10 >> 3 = 1, bit 10 & 7 = 2. Returns -1, leaving count alone, if the image
// cannot be locked.
int CountColours(MOXHANDLE dib, long &count) {
  Locked l(dib);
  if (!l.p) return -1;
  const TivBitmapInfoHeader *bi = l.hdr();
  std::vector<uint8_t> seen(1 << 21, 0);
  count = 0;
  for (int y = 0; y < bi->biHeight; ++y)
    for (int x = 0; x < bi->biWidth; ++x) {
      uint32_t c = PixelRgb(l.p, x, y);
      if (!(seen[c >> 3] & (1 << (c & 7)))) {
        seen[c >> 3] |= static_cast<uint8_t>(1 << (c & 7));
        ++count;
      }
    }
  return 0;
}

const char *KindName(int kind) {
  switch (kind) {
    case 0:
      return "normal";
    case 1:
      return "mask";
    case 2:
      return "text";
    case 3:
      return "floating";
  }
  return "?";
}

// One positive value is enough to print the pair. 2835 per metre times 0.0254 is 72.009, shown as
// 72 dpi.
std::string Resolution(int32_t x, int32_t y) {
  if (x <= 0 && y <= 0) return "not given";
  char buf[96];
  snprintf(buf, sizeof buf, "%d x %d pixels per metre (%ld x %ld dpi)", x, y, std::lround(x * 0.0254),
           std::lround(y * 0.0254));
  return buf;
}

// The depth as the file stores it, where a reader of the public interface
// can tell it without normalisation; "" otherwise.
std::string StoredDepth(const std::string &path, const Format &f) {
  char buf[96];
  // Takes ownership of h. The Dib is declared before the Locked, so the lock ends before the free.
  // A null handle yields an empty string, and PrintDepth then shows the opened depth alone.
  auto describe = [&](MOXHANDLE h) -> std::string {
    Dib d(h);
    Locked l(d.h);
    if (!l.p) return "";
    const TivBitmapInfoHeader *bi = l.hdr();
    const unsigned bits = bi->biBitCount;
    if (bits <= 8)
      snprintf(buf, sizeof buf, "%u bit%s, palette of %u", bits, bits == 1 ? "" : "s",
               bi->biClrUsed ? bi->biClrUsed : 1u << bits);
    else
      snprintf(buf, sizeof buf, "%u bits", bits);
    return buf;
  };
  if (f.id == 2) return describe(ImgReadDib(0, path.c_str()));
  if (f.id == 8) return describe(TivLoadGifFile(path.c_str(), 1));
  if (f.id == 64) {
    // IHDR: bit depth and colour type right after width and height.
    unsigned char h[26];
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) return "";
    size_t n = fread(h, 1, sizeof h, file);
    fclose(file);
    if (n != sizeof h || memcmp(h + 12, "IHDR", 4) != 0) return "";
    const char *kind = h[25] == 0 ? "grey" : h[25] == 2 ? "RGB" : h[25] == 3 ? "palette" : h[25] == 4 ? "grey with alpha"
                                                                      : h[25] == 6 ? "RGB with alpha" : "unknown kind";
    snprintf(buf, sizeof buf, "%u bit%s per sample, %s", h[24], h[24] == 1 ? "" : "s", kind);
    return buf;
  }
  return "";
}

const char *OpenedAs(unsigned bits) {
  switch (bits) {
    case 8:
      return "8-bit grey";
    case 16:
      return "16-bit grey, as two 8-bit layers";
    case 24:
      return "24-bit colour";
    case 48:
      return "48-bit colour, as two 24-bit layers";
  }
  return "an unusual depth";
}

void PrintDepth(const std::string &stored, unsigned bits) {
  if (stored.empty())
    printf("  depth: %s\n", OpenedAs(bits));
  else
    printf("  depth: %s (opens as %s)\n", stored.c_str(), OpenedAs(bits));
}

const char *DisposalName(unsigned d) {
  switch (d) {
    case 0:
      return "unspecified";
    case 1:
      return "keep";
    case 2:
      return "restore background";
    case 3:
      return "restore previous";
  }
  return "reserved";
}

// Prints as it goes, so a file that fails to open has already shown its name and format on
// standard output, with the reason on standard error.
int InfoOne(const std::string &path) {
  const Format *f = nullptr;
  int rc = CheckInput(path, &f);
  if (rc) return rc;
  printf("%s\n  format: %s\n", path.c_str(), f->name);
  if (f->id == 4) {
    // From the header alone, before any decoding.
    int w = -1, h = -1;
    if (GetJpgSize(path.c_str(), &w, &h) == 0 && w >= 0) printf("  header size: %dx%d\n", w, h);
    int n = TivReadOwnInfoFromJpgHeader(path.c_str(), nullptr, 0);
    if (n > 0)
      printf("  private block: %d bytes\n", n);
    else
      printf("  private block: none\n");
  }
  if (f->layered) {
    MOXHANDLE rec = OpenLayered(path, *f, 1);
    ClearBar();
    if (!rec) {
      ReportReadFailure(path, *f);
      return kReadFailed;
    }
    auto *li = static_cast<LayeredImage *>(MoxMemLock(rec));
    if (!li) {
      FreeLayered(rec);
      Message("%s: out of memory", path.c_str());
      return kReadFailed;
    }
    printf("  size: %dx%d\n", li->width, li->height);
    PrintDepth("", li->bitCount);
    printf("  resolution: %s\n", Resolution(li->xPelsPerMeter, li->yPelsPerMeter).c_str());
    {
      // The colours of the flattened picture.
      Dib flat(OpenFlat(path, *f, 1));
      ClearBar();
      long colours = 0;
      if (flat.h && CountColours(flat.h, colours) == 0) printf("  colours: %ld\n", colours);
    }
    printf("  layers: %d (y counts up from the canvas bottom)\n", li->layerCount);
    // A slot without an image, or one that cannot be locked, shows 0x0 as its size. The precision
    // of 255 in the format bounds how much of the name is read.
    for (int i = 0; i < std::clamp<int>(li->layerCount, 0, 101); ++i) {
      const ImageLayer &l = li->layers[i];
      int w = 0, h = 0;
      if (l.image) {
        Locked img(l.image);
        if (img.p) {
          w = img.hdr()->biWidth;
          h = img.hdr()->biHeight;
        }
      }
      printf("    %2d  %-20.*s %-8s at (%d,%d) %dx%d opacity %d%% %s\n", i, 255, l.name, KindName(l.kind), l.x, l.y, w, h,
             l.opacity, l.visible ? "visible" : "hidden");
    }
    MoxMemUnlock(rec);
    FreeLayered(rec);
    return kOk;
  }
  Dib dib(OpenFlat(path, *f, 1));
  ClearBar();
  if (!dib.h) {
    ReportReadFailure(path, *f);
    return kReadFailed;
  }
  {
    Locked l(dib.h);
    if (!l.p) {
      Message("%s: out of memory", path.c_str());
      return kReadFailed;
    }
    const TivBitmapInfoHeader *bi = l.hdr();
    printf("  size: %dx%d\n", bi->biWidth, bi->biHeight);
    PrintDepth(StoredDepth(path, *f), bi->biBitCount);
    printf("  resolution: %s\n", Resolution(bi->biXPelsPerMeter, bi->biYPelsPerMeter).c_str());
  }
  long colours = 0;
  if (CountColours(dib.h, colours) == 0) printf("  colours: %ld\n", colours);
  if (f->id == 8) {
    int count = 0;
    MOXHANDLE node = TIVReadActiveGIFFile(path.c_str(), &count);
    printf("  frames: %d\n", count);
    // head stays on the first node, since node runs to the end of the list and the list is freed
    // from its start.
    MOXHANDLE head = node;
    int i = 1;
    while (node) {
      auto *n = static_cast<GifFrameNode *>(MoxMemLock(node));
      if (!n) break;
      int w = 0, h = 0;
      if (n->image) {
        Locked img(n->image);
        if (img.p) {
          w = img.hdr()->biWidth;
          h = img.hdr()->biHeight;
        }
      }
      char transparency[48] = "opaque";
      if (n->transparent) snprintf(transparency, sizeof transparency, "transparent index %u", n->transparentIndex);
      // The delay is in hundredths of a second: 125 prints as 1.25 and 5 as 0.05.
      printf("    %3d  %dx%d at (%u,%u) delay %u.%02u s disposal %u (%s) %s\n", i++, w, h, n->left, n->top,
             n->delay / 100, n->delay % 100, n->disposal, DisposalName(n->disposal), transparency);
      // next is copied while the node is locked, as n is not to be used after the unlock.
      MOXHANDLE next = n->next;
      MoxMemUnlock(node);
      node = next;
    }
    if (head) FreeGifHead(head);
  }
  return kOk;
}

int CmdInfo(const Args &a) {
  if (a.flags.count("--help") || a.flags.count("-h")) {
    fputs(kInfoHelp, stdout);
    return kOk;
  }
  if (a.positional.empty()) {
    fputs(kInfoHelp, stderr);
    return kUsage;
  }
  // One bad file does not stop the rest, and the highest code is returned; an interruption ends
  // the loop.
  int worst = kOk;
  for (const std::string &p : a.positional) {
    int rc = InfoOne(p);
    if (rc > worst) worst = rc;
    if (g_interrupted) return kInterrupted;
  }
  return worst;
}

// forced is the format from --format or, in a batch, from --to; null means go by the extension of
// out. Mistakes that show without the image are refused before it is opened; BuildSaveRequest has
// to wait for the image's depth.
int ConvertOne(const Args &a, const std::string &in, const std::string &out, const Format *forced) {
  const Format *src = nullptr;
  int rc = CheckInput(in, &src);
  if (rc) return rc;
  const Format *target = forced;
  if (!target) {
    target = FormatByExtension(Extension(out));
    if (!target) {
      Message("%s: unknown output format (extension '%s'); use --format", out.c_str(), Extension(out).c_str());
      return kUnknownFormat;
    }
  }
  long frame = 1;
  if (a.values.count("--frame")) {
    if (src->id != 8) {
      Message("--frame is for GIF input");
      return kRefused;
    }
    if (!ParseInt(a.values.at("--frame"), 1, 1 << 30, frame)) {
      Message("--frame must be 1 or more");
      return kRefused;
    }
  }
  bool layered = a.flags.count("--layered") > 0;
  // SaveThroughTemp uses the progressive writer for a flat image alone, so the flag would have no
  // effect on a layered save.
  if (layered && target->id == 4 && a.flags.count("--progressive")) {
    Message("--progressive is for flat JPEG output");
    return kRefused;
  }
  if (layered) {
    MOXHANDLE rec = OpenLayered(in, *src, static_cast<int>(frame));
    ClearBar();
    if (!rec) {
      ReportReadFailure(in, *src, static_cast<int>(frame));
      return g_interrupted ? kInterrupted : kReadFailed;
    }
    int bits = 24;
    if (auto *li = static_cast<LayeredImage *>(MoxMemLock(rec))) {
      bits = static_cast<int>(li->bitCount);
      MoxMemUnlock(rec);
    }
    // 16-bit samples can be asked for only if the record has them, at 48 or 16 bits per pixel.
    // This is tested here because BuildSaveRequest is given the reduced depth, 24 or 8.
    if (target->id == 128 && a.values.count("--depth") && bits != 48 && bits != 16) {
      Message("%s: --depth %s asks for 16-bit samples, but the image has %d bits per pixel", in.c_str(),
              a.values.at("--depth").c_str(), bits);
      FreeLayered(rec);
      return kRefused;
    }
    SaveRequest req;
    rc = BuildSaveRequest(a, *target, bits == 48 ? 24 : bits == 16 ? 8 : bits, req);
    // Without a record the layered GIF save takes the record's own depth
    // (48 or 16), which it refuses; the flattened image is 24 or 8 bits.
    if (rc == kOk && target->id == 8 && bits >= 16) req.haveOptions = true;
    if (rc == kOk) rc = SaveThroughTemp(out, req, 0, rec);
    // Success and failure meet here so that the record is freed once either way; SaveThroughTemp
    // does not take it over.
    FreeLayered(rec);
    return rc;
  }
  Dib dib(OpenFlat(in, *src, static_cast<int>(frame)));
  ClearBar();
  if (!dib.h) {
    ReportReadFailure(in, *src, static_cast<int>(frame));
    return g_interrupted ? kInterrupted : kReadFailed;
  }
  int bits = 24;
  {
    Locked l(dib.h);
    if (l.p) bits = l.hdr()->biBitCount;
  }
  SaveRequest req;
  rc = BuildSaveRequest(a, *target, bits, req);
  if (rc) return rc;
  return SaveThroughTemp(out, req, dib.h, 0);
}

int RunBatch(const Args &a, const std::vector<std::string> &inputs) {
  const std::string &dir = a.values.at("--out-dir");
  if (!a.values.count("--to")) {
    Message("--out-dir needs --to FORMAT");
    return kUsage;
  }
  const Format *target = FormatByName(a.values.at("--to"));
  if (!target) {
    Message("unknown format '%s'", a.values.at("--to").c_str());
    return kUnknownFormat;
  }
  if (!IsDirectory(dir) && mkdir(dir.c_str(), 0777) != 0) {
    Message("%s: cannot create folder: %s", dir.c_str(), strerror(errno));
    return kWriteFailed;
  }
  long jobs = 1;
  if (a.values.count("-j") && !ParseInt(a.values.at("-j"), 1, 256, jobs)) {
    Message("-j takes a number from 1 to 256");
    return kUsage;
  }
  auto outName = [&](const std::string &in) { return dir + "/" + StripExtension(BaseName(in)) + "." + target->ext; };
  // Two inputs with one output name would overwrite each other's result.
  std::map<std::string, std::string> seen;
  for (const std::string &in : inputs) {
    // The whole list is checked before the first file is written: "x/a.png" and "y/a.gif" both
    // lead to "a.jpg" with --to jpeg and stop the batch. The same input given twice is caught as
    // well.
    auto [it, fresh] = seen.emplace(outName(in), in);
    if (!fresh) {
      Message("%s and %s would both be written to %s; convert them separately", it->second.c_str(), in.c_str(),
              it->first.c_str());
      return kUsage;
    }
  }
  // Read before g_quiet is forced on for the workers, which would otherwise also silence the list
  // of finished files.
  const bool listDone = !g_quiet;
  if (jobs == 1) {
    int worst = kOk;
    for (const std::string &in : inputs) {
      int rc = ConvertOne(a, in, outName(in), target);
      if (rc == kOk && listDone) printf("%s -> %s\n", in.c_str(), outName(in).c_str());
      worst = std::max(worst, rc);
      if (g_interrupted) return kInterrupted;
    }
    return worst;
  }
  // The library's state is process-wide, so workers are processes. Worker k
  // takes inputs k, k + N, k + 2N, ...
  auto share = [&](long k) {
    int worst = kOk;
    // With 7 inputs and 3 jobs, worker 0 takes 0, 3 and 6, worker 1 takes 1 and 4, worker 2 takes
    // 2 and 5. A worker numbered beyond the inputs finds none and returns kOk.
    for (size_t i = static_cast<size_t>(k); i < inputs.size(); i += static_cast<size_t>(jobs)) {
      int rc = ConvertOne(a, inputs[i], outName(inputs[i]), target);
      if (rc == kOk && listDone) printf("%s -> %s\n", inputs[i].c_str(), outName(inputs[i]).c_str());
      // Needed because a worker ends with _exit, which does not write out buffered output.
      fflush(stdout);
      worst = std::max(worst, rc);
      if (g_interrupted) return static_cast<int>(kInterrupted);
    }
    return worst;
  };
  std::vector<pid_t> pids;
  // Several workers drawing a bar on one terminal line would overwrite one another.
  g_quiet = true;
  // Text still in the buffer would be copied into the children by fork and printed more than once.
  fflush(stdout);
  int worst = kOk;
  for (long k = 0; k < jobs; ++k) {
    pid_t pid = fork();
    // _exit skips the exit handlers and static destructors inherited from the parent. The codes go
    // up to 130, which fits the 8 bits of an exit status.
    if (pid == 0) _exit(share(k));
    if (pid < 0) {
      // No worker for this share: do it here rather than leave it undone.
      Message("cannot start a worker (%s); converting its files in this process", strerror(errno));
      worst = std::max(worst, share(k));
      continue;
    }
    pids.push_back(pid);
  }
  for (pid_t p : pids) {
    int st = 0;
    // The handlers are installed without SA_RESTART, so a signal can break off the wait; it is
    // repeated so that the child is still collected.
    while (waitpid(p, &st, 0) < 0 && errno == EINTR) {
    }
    // A worker killed by a signal has no exit code and counts as a write failure.
    int rc = WIFEXITED(st) ? WEXITSTATUS(st) : kWriteFailed;
    worst = std::max(worst, rc);
  }
  return worst;
}

int CmdConvert(const Args &a) {
  if (a.flags.count("--help") || a.flags.count("-h")) {
    fputs(kConvertHelp, stdout);
    return kOk;
  }
  const Format *forced = nullptr;
  if (a.values.count("--format")) {
    forced = FormatByName(a.values.at("--format"));
    if (!forced) {
      Message("unknown format '%s'", a.values.at("--format").c_str());
      return kUnknownFormat;
    }
  }
  // --out-dir decides between the two uses: with it the positionals are all inputs, without it
  // they must be exactly IN and OUT.
  if (a.values.count("--out-dir")) {
    if (forced) {
      Message("--format names the format of one OUT; a batch with --out-dir takes --to FORMAT");
      return kUsage;
    }
    if (a.positional.empty()) {
      fputs(kConvertHelp, stderr);
      return kUsage;
    }
    return RunBatch(a, a.positional);
  }
  if (a.positional.size() != 2) {
    fputs(kConvertHelp, stderr);
    return kUsage;
  }
  if (a.values.count("-j") || a.values.count("--to")) {
    Message("-j and --to are for batch use with --out-dir");
    return kUsage;
  }
  return ConvertOne(a, a.positional[0], a.positional[1], forced);
}

int CmdThumb(const Args &a) {
  if (a.flags.count("--help") || a.flags.count("-h")) {
    fputs(kThumbHelp, stdout);
    return kOk;
  }
  int bw, bh;
  // ParseBox alone sets bw and bh, so a missing --box has to end here, unlike in CmdSheet, which
  // has a default box.
  if (a.positional.size() != 2 || !a.values.count("--box") || !ParseBox(a.values.at("--box"), bw, bh)) {
    fputs(kThumbHelp, stderr);
    return kUsage;
  }
  const Format *src = nullptr;
  int rc = CheckInput(a.positional[0], &src);
  if (rc) return rc;
  const Format *target = FormatByExtension(Extension(a.positional[1]));
  if (!target) {
    Message("%s: unknown output format", a.positional[1].c_str());
    return kUnknownFormat;
  }
  std::vector<char> name(a.positional[0].begin(), a.positional[0].end());
  name.resize(name.size() + 16, 0);
  TivSetLastError(0);
  g_task = "reading " + BaseName(a.positional[0]);
  Dib dib(TivOpenFileThumbnail(name.data(), bw, bh, src->id, 0));
  ClearBar();
  if (!dib.h) {
    ReportReadFailure(a.positional[0], *src);
    return g_interrupted ? kInterrupted : kReadFailed;
  }
  int bits = 24, w = 0, h = 0;
  {
    Locked l(dib.h);
    if (!l.p) {
      Message("%s: out of memory", a.positional[0].c_str());
      return kReadFailed;
    }
    bits = l.hdr()->biBitCount;
    w = l.hdr()->biWidth;
    h = l.hdr()->biHeight;
  }
  // Formats the library neither reduces while reading nor scales (EMF)
  // come back at full size: bring those into the box here.
  int tw, th;
  // An image already inside the box comes back with tw = w and th = h, so it skips the copy and
  // keeps its depth.
  FitInBox(w, h, bw, bh, tw, th);
  if (tw != w || th != h) {
    Dib small(Resample24(dib.h, tw, th));
    if (!small.h) {
      Message("%s: out of memory for the thumbnail", a.positional[0].c_str());
      return kWriteFailed;
    }
    // The full-size image is freed, then its owner takes over the small one. release() leaves one
    // owner for each handle, so none is freed twice.
    MoxMemFree(dib.release());
    dib.h = small.release();
    bits = 24;
  }
  SaveRequest req;
  rc = BuildSaveRequest(Args{}, *target, bits, req);
  if (rc) return rc;
  return SaveThroughTemp(a.positional[1], req, dib.h, 0);
}

// Draws one line of text into a 24-bit image whose pixels start at byte 40, as NewDib24 makes it.
// x0 and ytop count from the top left corner, and pixels outside the image are skipped.
void DrawText(uint8_t *dib, int x0, int ytop, const std::string &text, int maxWidth) {
  auto *bi = reinterpret_cast<TivBitmapInfoHeader *>(dib);
  uint8_t *px = dib + 40;
  uint32_t row = RowBytes(bi->biWidth, 24);
  int x = x0;
  // A name too long for the cell keeps its start and shows that it was cut.
  const size_t room = static_cast<size_t>(std::max(0, (maxWidth + 1) / 6));
  const std::string shown = text.size() <= room || room < 3 ? text : text.substr(0, room - 2) + "..";
  for (char c : shown) {
    if (x + 5 > x0 + maxWidth) break;
    const tivtool::Glyph &g = tivtool::GlyphFor(c);
    for (int r = 0; r < 8; ++r)
      for (int k = 0; k < 5; ++k) {
        // Bit 0x10 is the leftmost of the 5 columns.
        if (!(g.rows[r] & (0x10 >> k))) continue;
        int yy = ytop + r, xx = x + k;
        if (xx < 0 || xx >= bi->biWidth || yy < 0 || yy >= bi->biHeight) continue;
        uint8_t *p = px + static_cast<size_t>(bi->biHeight - 1 - yy) * row + 3 * xx;
        p[0] = p[1] = p[2] = 0x20;
      }
    x += 6;
  }
}

// Lays the thumbnails out row by row in a grid of equal cells and saves once at the end. A file
// that cannot be read leaves a marked cell and raises the exit code, but the sheet is still
// written.
int CmdSheet(const Args &a) {
  if (a.flags.count("--help") || a.flags.count("-h")) {
    fputs(kSheetHelp, stdout);
    return kOk;
  }
  if (a.positional.empty() || !a.values.count("-o")) {
    fputs(kSheetHelp, stderr);
    return kUsage;
  }
  int bw = 160, bh = 120;
  if (a.values.count("--box") && !ParseBox(a.values.at("--box"), bw, bh)) {
    Message("--box takes WxH");
    return kUsage;
  }
  long columns = 4;
  if (a.values.count("--columns") && !ParseInt(a.values.at("--columns"), 1, 100, columns)) {
    Message("--columns takes a number from 1 to 100");
    return kUsage;
  }
  const std::string &out = a.values.at("-o");
  const Format *target = FormatByExtension(Extension(out));
  if (!target) {
    Message("%s: unknown output format", out.c_str());
    return kUnknownFormat;
  }
  const int pad = 8, caption = 12;
  // With the default box a cell is 160 + 16 = 176 wide and 120 + 16 + 12 = 148 high; the caption
  // strip lies under the picture.
  const int cellW = bw + 2 * pad, cellH = bh + 2 * pad + caption;
  const int n = static_cast<int>(a.positional.size());
  // Two files with 4 columns give a sheet 2 cells wide. n is at least 1 after the test above, so
  // the division below is never by 0; it rounds up, so 5 files in 4 columns take (5 + 3) / 4 = 2
  // rows.
  const int cols = static_cast<int>(std::min<long>(columns, n));
  const int rows = (n + cols - 1) / cols;
  // Tested in long first, as the int products are used right after for the sheet's size.
  if (static_cast<long>(cols) * cellW > 0x7FFFFFFF || static_cast<long>(rows) * cellH > 0x7FFFFFFF) {
    Message("the sheet would be too large; use a smaller --box or fewer --columns");
    return kUsage;
  }
  Dib sheet(NewDib24(cols * cellW, rows * cellH, 0xF0));
  if (!sheet.h) {
    Message("out of memory for a %dx%d sheet; use a smaller --box or fewer --columns", cols * cellW, rows * cellH);
    return kWriteFailed;
  }
  int worst = kOk;
  for (int i = 0; i < n; ++i) {
    const std::string &path = a.positional[i];
    const int cx = (i % cols) * cellW, cy = (i / cols) * cellH;
    Locked s(sheet.h);
    if (!s.p) {
      Message("out of memory for the sheet");
      return kWriteFailed;
    }
    // The name is drawn before the file is opened, so a cell that fails still tells which file it
    // was.
    DrawText(s.p, cx + pad, cy + pad + bh + 3, BaseName(path), bw);
    const Format *src = nullptr;
    int rc = CheckInput(path, &src);
    if (rc) {
      DrawText(s.p, cx + pad, cy + pad + bh / 2, "(not read)", bw);
      worst = std::max(worst, rc);
      continue;
    }
    std::vector<char> name(path.begin(), path.end());
    name.resize(name.size() + 16, 0);
    g_task = "reading " + BaseName(path);
    TivSetLastError(0);
    Dib th(TivOpenFileThumbnail(name.data(), bw, bh, src->id, 0));
    ClearBar();
    if (!th.h) {
      ReportReadFailure(path, *src);
      DrawText(s.p, cx + pad, cy + pad + bh / 2, "(not read)", bw);
      worst = std::max(worst, static_cast<int>(kReadFailed));
      // Returns without saving, so an earlier sheet of that name stays.
      if (g_interrupted) return kInterrupted;
      continue;
    }
    Locked t(th.h);
    if (!t.p) continue;
    const TivBitmapInfoHeader *tb = t.hdr();
    // Some thumbnails come back at full size (formats not reduced while
    // reading): sample them into the box here.
    int tw, tht;
    FitInBox(tb->biWidth, tb->biHeight, bw, bh, tw, tht);
    auto *sb = s.hdr();
    uint32_t srow = RowBytes(sb->biWidth, 24);
    // Centres the picture in the box: one 100 wide in a box of 160 starts 30 pixels in.
    const int ox = cx + pad + (bw - tw) / 2, oy = cy + pad + (bh - tht) / 2;
    // Does no bounds check of its own: FitInBox keeps the picture within the box, and the padding
    // of 8 holds the frame drawn 1 pixel outside it.
    auto put = [&](int x, int y, uint32_t c) {
      uint8_t *p = s.p + 40 + static_cast<size_t>(sb->biHeight - 1 - y) * srow + 3 * static_cast<size_t>(x);
      p[0] = c & 0xFF;
      p[1] = (c >> 8) & 0xFF;
      p[2] = (c >> 16) & 0xFF;
    };
    for (int y = 0; y < tht; ++y)
      for (int x = 0; x < tw; ++x)
        put(ox + x, oy + y,
            PixelRgb(t.p, static_cast<int>(static_cast<long>(x) * tb->biWidth / tw),
                     static_cast<int>(static_cast<long>(y) * tb->biHeight / tht)));
    // A thin frame, so that a white picture stands out from the sheet.
    for (int x = -1; x <= tw; ++x) {
      put(ox + x, oy - 1, 0xA0A0A0);
      put(ox + x, oy + tht, 0xA0A0A0);
    }
    for (int y = 0; y < tht; ++y) {
      put(ox - 1, oy + y, 0xA0A0A0);
      put(ox + tw, oy + y, 0xA0A0A0);
    }
  }
  SaveRequest req;
  int rc = BuildSaveRequest(Args{}, *target, 24, req);
  if (rc) return rc;
  rc = SaveThroughTemp(out, req, sheet.h, 0);
  // A failed save outranks the read errors; otherwise a file that was left out still shows in the
  // exit code of a written sheet.
  return rc ? rc : worst;
}

int CmdMarker(const Args &a) {
  if (a.flags.count("--help") || a.flags.count("-h")) {
    fputs(kMarkerHelp, stdout);
    return kOk;
  }
  const auto &p = a.positional;
  if (p.size() < 2 || (p[0] != "get" && p[0] != "set") || (p[0] == "set" && p.size() != 3) || p.size() > 3) {
    fputs(kMarkerHelp, stderr);
    return kUsage;
  }
  const std::string &jpeg = p[1];
  if (!FileExists(jpeg)) {
    Message("%s: no such file", jpeg.c_str());
    return kMissing;
  }
  const Format *f = FormatByExtension(Extension(jpeg));
  if (!f || f->id != 4) {
    Message("%s: not a JPEG file name", jpeg.c_str());
    return kUnknownFormat;
  }
  if (p[0] == "get") {
    // With no buffer and size 0 the call just reports the block's length. The second call reads
    // into a buffer of that size, and an answer that differs is treated as a failed read.
    int n = TivReadOwnInfoFromJpgHeader(jpeg.c_str(), nullptr, 0);
    if (n <= 0) {
      Message("%s: no private block", jpeg.c_str());
      return kReadFailed;
    }
    std::vector<char> data(static_cast<size_t>(n));
    int got = TivReadOwnInfoFromJpgHeader(jpeg.c_str(), data.data(), n);
    if (got != n) {
      Message("%s: the private block cannot be read", jpeg.c_str());
      return kReadFailed;
    }
    FILE *out = p.size() == 3 ? fopen(p[2].c_str(), "wb") : stdout;
    if (!out || fwrite(data.data(), 1, data.size(), out) != data.size()) {
      Message("%s: write failed", p.size() == 3 ? p[2].c_str() : "standard output");
      if (out && out != stdout) fclose(out);
      return kWriteFailed;
    }
    // fclose writes what is still buffered, so a full disk may show up here first.
    if (out != stdout && fclose(out) != 0) return kWriteFailed;
    return kOk;
  }
  FILE *in = fopen(p[2].c_str(), "rb");
  if (!in) {
    Message("%s: no such file", p[2].c_str());
    return kMissing;
  }
  std::vector<char> data;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) data.insert(data.end(), buf, buf + n);
  fclose(in);
  // Tested before the JPEG file is touched, and after reading all the data, so that the message
  // can give its true size.
  if (data.size() > 65521) {
    Message("%s: %zu bytes; the private block holds at most 65521", p[2].c_str(), data.size());
    return kRefused;
  }
  if (TivWriteOwnInfoToJpgHeader(jpeg.c_str(), data.data(), static_cast<int>(data.size())) != 1) {
    Message("%s: cannot write the private block (not a JPEG file, or the file cannot be rewritten)", jpeg.c_str());
    return kWriteFailed;
  }
  return kOk;
}

int CmdFormats() {
  printf("%-6s %-6s %-24s %s\n", "name", "id", "extensions", "layered");
  for (const Format &f : Formats()) {
    std::string e;
    for (const char *x : f.exts) e += std::string(e.empty() ? "" : ",") + x;
    printf("%-6s %-6d %-24s %s\n", f.name, f.id, e.c_str(), f.layered ? "yes" : "");
  }
  char list[64];
  if (ImgGetSupportOpenFileList(list) > 0) printf("open list: %s\n", list);
  if (ImgGetSupportSaveFileList(list) > 0) printf("save list: %s\n", list);
  return kOk;
}

// Help text as roff: backslashes and dashes escaped, no line read as a request.
void PutRoff(const char *t) {
  bool lineStart = true;
  for (const char *p = t; *p; ++p) {
    // roff takes a line starting with a dot or an apostrophe as a request; \& prints nothing but
    // moves the character away from the line start.
    if (lineStart && (*p == '.' || *p == '\'')) fputs("\\&", stdout);
    if (*p == '\\')
      fputs("\\\\", stdout);
    else if (*p == '-')
      fputs("\\-", stdout);
    else
      fputc(*p, stdout);
    lineStart = *p == '\n';
  }
}

// Builds the manual page from the same help texts the commands print, so the two cannot drift
// apart. The .nf and .fi pairs keep the texts' own line breaks.
void PrintMan() {
  printf(".TH TIV 1\n.SH NAME\ntiv \\- convert, inspect and preview image files\n.SH SYNOPSIS\n.nf\n");
  PutRoff(kUsageText);
  printf(".fi\n.SH COMMANDS\n");
  const struct {
    const char *name, *text;
  } commands[] = {{"info", kInfoHelp},   {"convert", kConvertHelp}, {"thumb", kThumbHelp},
                  {"sheet", kSheetHelp}, {"marker", kMarkerHelp},   {"formats", kFormatsHelp}};
  for (const auto &c : commands) {
    printf(".SS %s\n.nf\n", c.name);
    PutRoff(c.text);
    printf(".fi\n");
  }
  printf(".SH EXIT STATUS\n0 success, 1 usage, 2 missing file, 3 unknown format, 4 refused option or depth,\n"
         "5 read failure, 6 write failure, 130 interrupted.\n"
         ".SH FILES\nResults are written to a temporary file in the target folder and renamed into place,\n"
         "so a failed or interrupted run leaves any earlier file of that name as it was.\n"
         ".SH ENVIRONMENT\n.TP\n.B TIV_MODULE_PATH\nfolder searched first for the library's run-time components.\n");
}

}  // namespace

int main(int argc, char **argv) {
  // Descriptor 2, because the progress bar goes to standard error; redirecting standard output
  // leaves the bar visible.
  g_tty = isatty(2);
  SetProgressFunc(OnProgress);
  SetAbortFunc(OnAbortQuestion);
  struct sigaction sa {};
  sa.sa_handler = OnSigint;
  sigaction(SIGINT, &sa, nullptr);
  // SIGTERM shares the Ctrl-C path, so a save it interrupts also removes its temporary file and
  // the exit code is 130.
  sigaction(SIGTERM, &sa, nullptr);

  if (argc < 2) {
    fputs(kUsageText, stderr);
    return kUsage;
  }
  std::string cmd = argv[1];
  std::vector<char *> helpArgs;
  if (cmd == "help" && argc > 2) {
    // "tiv help convert" is "tiv convert --help".
    static char helpFlag[] = "--help";
    // argv will point into helpArgs, which is therefore declared outside this block so that it
    // lasts through ParseArgs. Setting argc to 3 drops words after the command name.
    helpArgs = {argv[0], argv[2], helpFlag};
    argc = 3;
    argv = helpArgs.data();
    cmd = argv[1];
  }
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    fputs(kUsageText, stdout);
    return kOk;
  }
  if (cmd == "--man") {
    PrintMan();
    return kOk;
  }
  Args a;
  std::string err;
  if (!ParseArgs(argc, argv, 2, a, err)) {
    Message("%s", err.c_str());
    return kUsage;
  }
  if (a.flags.count("-q") || a.flags.count("--quiet")) g_quiet = true;
  // Each command takes only its own options: one meant for another command
  // is a mistake worth saying, not something to ignore.
  static const std::map<std::string, std::set<std::string>> kCommandOptions = {
      {"info", {}},
      {"convert",
       {"--format", "--depth", "--palette", "--dither", "--quality", "--transparent", "--frame", "--out-dir", "--to",
        "-j", "--compress", "--interlace", "--layered", "--progressive"}},
      {"thumb", {"--box"}},
      {"sheet", {"--box", "--columns", "-o"}},
      {"marker", {}},
      {"formats", {}},
  };
  // An unknown command is not in the table and passes this check; the chain below reports it.
  auto own = kCommandOptions.find(cmd);
  if (own != kCommandOptions.end()) {
    std::vector<std::string> given;
    for (const auto &v : a.values) given.push_back(v.first);
    given.insert(given.end(), a.flags.begin(), a.flags.end());
    for (const std::string &o : given)
      if (!own->second.count(o) && o != "--help" && o != "-h" && o != "-q" && o != "--quiet") {
        Message("option %s is not an option of 'tiv %s'", o.c_str(), cmd.c_str());
        return kUsage;
      }
  }
  int rc;
  if (cmd == "info")
    rc = CmdInfo(a);
  else if (cmd == "convert")
    rc = CmdConvert(a);
  else if (cmd == "thumb")
    rc = CmdThumb(a);
  else if (cmd == "sheet")
    rc = CmdSheet(a);
  else if (cmd == "marker")
    rc = CmdMarker(a);
  else if (cmd == "formats")
    rc = a.flags.count("--help") || a.flags.count("-h") ? (fputs(kFormatsHelp, stdout), kOk) : CmdFormats();
  else {
    Message("unknown command '%s'", cmd.c_str());
    fputs(kUsageText, stderr);
    return kUsage;
  }
  ClearBar();
  // An interruption decides the exit code even if the command itself came back with another one.
  if (g_interrupted) return kInterrupted;
  return rc;
}
