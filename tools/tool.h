// tiv: the command-line face of the image library, built only on the public
// interface (tiv.h). What the tool's files share: exit codes, the format
// table, parsed arguments, messages and the progress bar, image helpers, and
// the open and save steps every command uses.
#pragma once

#include <signal.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tiv.h"

namespace tivtool {

// ---- exit codes (messages.cpp prints them in the man page) -----------------

enum Exit {
  kOk = 0,
  kUsage = 1,
  kMissing = 2,
  kUnknownFormat = 3,
  kRefused = 4,
  kReadFailed = 5,
  kWriteFailed = 6,
  kUnsupported = 7,  // a format this build does not read or write
  kInterrupted = 130,
};

// ---- formats as the library names them (formats.cpp) -----------------------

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

struct Format {
  const char *name;
  int id;
  const char *ext;                 // default extension
  std::vector<const char *> exts;  // every extension that maps to it
  bool layered;                    // keeps layers when saved with --layered
  unsigned options;                // save options it uses
  bool readable = true;            // this build reads it
  bool writable = true;            // this build writes it
};

const std::vector<Format> &Formats();
const Format *FormatByExtension(const std::string &ext);
const Format *FormatByName(const std::string &name);
std::string Lower(std::string s);
std::string Extension(const std::string &path);
std::string BaseName(const std::string &path);
std::string StripExtension(const std::string &name);

// ---- parsed arguments (options.cpp) ----------------------------------------

// A command's arguments after parsing: positionals in order, value options
// and flags under their long name ("--quiet" for -q as well).
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  bool has(const std::string &name) const { return values.count(name) || flags.count(name); }
};

bool ParseInt(const std::string &s, long lo, long hi, long &out);
bool ParseBox(const std::string &s, int &w, int &h);

// ---- messages and the progress bar (messages.cpp) --------------------------

extern volatile sig_atomic_t g_interrupted;
extern bool g_tty;
extern bool g_quiet;
extern std::string g_task;

void ClearBar();
void Message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A warning: what the tool did in the user's place or left out; --quiet
// silences it.
void Warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Installs the progress and abort callbacks and the Ctrl-C handler.
void InstallCallbacks();

// ---- images through the public layout (images.cpp) -------------------------

struct Dib {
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

struct Locked {
  MOXHANDLE h;
  uint8_t *p;
  explicit Locked(MOXHANDLE x) : h(x), p(static_cast<uint8_t *>(x ? MoxMemLock(x) : nullptr)) {}
  ~Locked() {
    if (p) MoxMemUnlock(h);
  }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;
  TivBitmapInfoHeader *hdr() const { return reinterpret_cast<TivBitmapInfoHeader *>(p); }
};

uint32_t RowBytes(int width, int bits);
MOXHANDLE NewDib24(int w, int h, uint8_t fill);
uint32_t PixelRgb(const uint8_t *dib, int x, int y);
void FitInBox(int w, int h, int bw, int bh, int &tw, int &th);
MOXHANDLE Resample24(MOXHANDLE src, int tw, int th);
void FreeLayered(MOXHANDLE record);
bool FileExists(const std::string &p);
bool IsDirectory(const std::string &p);

// ---- inputs (inputs.cpp) ----------------------------------------------------

extern bool g_strict;  // --strict: a file opens only as its extension says

// An input ready to open: the name the user gave, the path to open (a
// temporary for standard input or a misnamed file, removed with the Input)
// and its format.
struct Input {
  std::string shown, path, temp;
  const Format *format = nullptr;
  Input() = default;
  ~Input();
  Input(const Input &) = delete;
  Input &operator=(const Input &) = delete;
};
// Checks an argument ("-" is standard input) and finds its format by its
// extension and its signature; prints the reason and gives the exit code.
int ResolveInput(const std::string &arg, Input &in);
// The user's name for a path (temporary paths stand for what they were given as).
const std::string &Shown(const std::string &path);
// What a file's first bytes say it is: a format name, or "" when unsure.
std::string Sniff(const std::string &path, long &size);

// ---- opening and saving (open_save.cpp) ------------------------------------

void ReportReadFailure(const std::string &path, const Format &f, int frame = 1);
MOXHANDLE OpenFlat(const std::string &path, const Format &f, int frame);
MOXHANDLE OpenLayered(const std::string &path, const Format &f, int frame);
MOXHANDLE OpenThumbnail(const std::string &path, const Format &f, int boxWidth, int boxHeight);

struct SaveRequest {
  const Format *format = nullptr;
  TivOptions options{};
  bool haveOptions = false;
  bool progressive = false;
  bool palettePng = false;  // PNG --depth 8 from a 24-bit image
  int bmpRle = 0;           // BMP --compress: 1 RLE8, 2 RLE4
  bool bmpConvert = false;  // ... after the library's depth conversion
  std::string metadataFrom;  // carry its EXIF, ICC and XMP into the result
  bool upright = false;      // the picture was turned upright
};

int BuildSaveRequest(const Args &a, const Format &target, int sourceBits, SaveRequest &req);
int SaveThroughTemp(const std::string &out, const SaveRequest &req, MOXHANDLE dib, MOXHANDLE layered);

// ---- thumbnails (scale.cpp, preview.cpp, metadata.cpp) --------------------

// A filtered reduction of a 1/4/8/24-bit DIB to (tw, th), 24 bits.
MOXHANDLE Downscale24(MOXHANDLE src, int tw, int th);
// A 24-bit copy turned by an EXIF orientation (2 to 8).
MOXHANDLE Orient24(MOXHANDLE src, int orientation);
// The EXIF orientation of a file, 1 (upright) when it gives none.
int ExifOrientation(const std::string &path);
// "EXIF, ICC profile, XMP" as far as a file holds them; "" for none.
std::string MetadataKinds(const std::string &path);
// Carries EXIF, ICC and XMP from one file into another (JPEG, PNG); with
// upright, the orientation is set to 1. False when it could not.
bool CopyMetadata(const std::string &from, const std::string &to, bool upright);

struct ThumbStyle {
  bool fast = false;   // the library's own reduction while reading
  bool orient = true;  // turned upright by the file's EXIF orientation
};
// The thumbnail of a file fitted into (bw, bh); 0 when it cannot be read
// (the last error and g_interrupted tell why).
MOXHANDLE MakeThumbnail(const std::string &path, const Format &f, int bw, int bh, const ThumbStyle &style);
// --fast and --no-auto-orient of thumb and sheet (thumb.cpp).
ThumbStyle ThumbStyleOf(const Args &a);

// ---- info's helpers (headers.cpp, info.cpp, info_json.cpp) ---------------

// What a header says, read without decoding.
struct HeaderFacts {
  int32_t width = 0, height = 0;
  int bitsPerPixel = 0;  // as the file stores it
  int bitsPerSample = 8;
  std::string depth;     // the same in words
  int32_t xPpm = 0, yPpm = 0;
  bool alpha = false;
};
// False for formats read here only by decoding, and for a header that does
// not read.
bool ReadHeader(const std::string &path, const Format &f, HeaderFacts &h);
// The number of distinct colours of a DIB; -1 when it cannot be locked.
int CountColours(MOXHANDLE dib, long &count);
// "turned 90 degrees clockwise" etc. for EXIF orientations 1 to 8.
const char *OrientationName(int orientation);
// info --json: one JSON object for the file on one line.
int InfoJson(const std::string &arg, bool colours);

// ---- raw files through the browse library's own commands (nef.cpp) ---------

struct RawFacts {
  struct Stored {
    uint32_t width, height, bitsPerSample;
    const char *model;
  };
  uint32_t width = 0, height = 0, bitsPerSample = 0;
  const char *model = "";
  std::vector<Stored> stored;  // as the library numbers them, from 1
  std::string error;           // why nothing could be asked
};
bool AskRawFile(const std::string &path, RawFacts &out);

// ---- Photo CD through the access library's own calls (pcd.cpp) ------------

struct PhotoCdFacts {
  struct Level {
    int32_t width, height;  // 0 x 0 when the library answered nothing
  };
  std::vector<Level> levels;  // Base/16, Base/4, Base, 4Base, 16Base as answered
  std::string error;
};
bool AskPhotoCd(const std::string &path, PhotoCdFacts &out);
// convert --pcd-res: the resolution index of Photo CD opens, -1 for the
// library's plain Base (mode 2).
extern int g_pcdResolution;

// What a WMF or EMF file's playback left undrawn or drew with another font
// (none for other formats).
std::vector<std::string> MetafileNotes(const std::string &path, const Format &f);

// ---- the commands (one file each) -------------------------------------------

int CmdInfo(const Args &a);
int CmdConvert(const Args &a);
int CmdThumb(const Args &a);
int CmdSheet(const Args &a);
int CmdMarker(const Args &a);
int CmdFormats(const Args &a);

}  // namespace tivtool
