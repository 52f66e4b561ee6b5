// The open dispatch: one front for the three open functions (file-name
// checks, format by extension, existence check), the format's loader from
// the codec table, normalisation to grey 8-bit or 24-bit, and the layered
// result with its extra layers.
#include "dispatch/open.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include "dispatch/codec_table.h"
#include "dispatch/formats.h"
#include "core/internal.h"
#include "pixel/scale.h"
#include "layers/layered.h"
#include "pixel/dib.h"
#include "platform/findfile.h"
#include "platform/modules.h"
#include "platform/windows.h"
#include "core/resource_library.h"

namespace tiv {

namespace {

// Process-wide selections (any thread may set them).
std::atomic<int> g_pcdFormat{0};
std::atomic<int> g_pcdResolution{2};

constexpr char kLowByteLayerName[] = "Layer0Ext";

void FreeHandle(MOXHANDLE &h) {
  if (h) MoxMemFree(h);
  h = 0;
}

void FreeLoaded(LoadedImage &img) {
  FreeHandle(img.dib);
  FreeHandle(img.lowByte);
  FreeHandle(img.mask);
  if (img.layered) DestroyLayeredImage(img.layered);
  img.layered = 0;
}

// The format id of a file name for the open functions: 0 when the open ends
// here (no name, negative default id, no default extension, no such file),
// else the id of the extension, -1 when it is unknown.
int OpenFront(char *fileName, int defaultId, bool asImage) {
  if (!fileName || defaultId < 0) return 0;
  std::string ext = ExtractExtension(fileName);
  if (ext.empty()) {
    const int id = defaultId == 0 ? TIV_FMT_BMP : defaultId;
    const std::string def = DefaultExtension(id);
    if (def.empty()) return 0;
    // The caller's buffer has room for the extension (the interface's rule).
    std::strcat(fileName, def.c_str());
    ext = def;
  }
  // Only whether the file is there: the loader opens it itself.
  const uint32_t search = win::FindFirstFileA(fileName, nullptr);
  if (search == win::INVALID_HANDLE_VALUE) return 0;
  win::FindClose(search);
  int id = FormatFromExtension(ext);
  if (id < 0 && asImage) {
    for (char &ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Layered documents saved under the host's log name are KLF files.
    if (ext == "log") id = TIV_FMT_KLF;
  }
  return id;
}

const CodecEntry *ReaderOf(int id) {
  if (id <= 0) return nullptr;
  const CodecEntry *c = FindCodec(id);
  return c && c->open ? c : nullptr;
}

// Header facts of a DIB; false when it cannot be read.
bool DibFacts(MOXHANDLE dib, int &width, int &height, int &bits) {
  HandleLock l(dib);
  if (!l || MoxMemSize(dib) < 40) return false;
  width = l.header()->biWidth;
  height = l.header()->biHeight;
  bits = l.header()->biBitCount;
  return true;
}

// Fits a thumbnail loader's result into the box as its table entry says.
// Returns the image to normalise, 0 when none is left.
MOXHANDLE FitThumbnail(MOXHANDLE dib, ThumbScale rule, int boxWidth, int boxHeight) {
  if (rule == ThumbScale::kNever) return dib;
  int width = 0, height = 0, bits = 0;
  if (!DibFacts(dib, width, height, bits)) {
    MoxMemFree(dib);
    return 0;
  }
  if (rule == ThumbScale::kWhenLarger) {
    width &= 0xFFFF;  // the JPEG reader's width field is 16 bits wide
    if (width <= boxWidth && height <= boxHeight) return dib;
  }
  if (rule == ThumbScale::kWhenLargerThanBox) {
    // The BMP reader reduces only uncompressed 8- and 24-bit files larger
    // than the box both ways; whatever else it gives is fitted here.
    if (boxWidth <= 0 || boxHeight <= 0 || (width <= boxWidth && height <= boxHeight)) return dib;
  }
  if (bits == 16) {
    // The scaler reads palette and 24-bit rows; 16-bit images would be
    // expanded by normalisation anyway, so expand them first.
    MOXHANDLE wide = Expand16To24(dib);
    if (!wide) return dib;  // as a failed expansion: the loaded image unconverted
    MoxMemFree(dib);
    dib = wide;
  }
  MOXHANDLE scaled = ScaleToBox(dib, boxWidth, boxHeight);
  MoxMemFree(dib);
  return scaled;
}

// A reader's arguments over a working copy of the caller's options: readers
// may write into the copy, and only the dispatch decides what goes back.
struct ReaderCall {
  TivOptions work{};
  OpenArgs args;
  ReaderCall(char *fileName, const TivOptions *options) {
    if (options) work = *options;
    args.fileName = fileName;
    args.frame = options ? work.word[1] : 1;
    args.options = options ? &work : nullptr;
  }
  ReaderCall(const ReaderCall &) = delete;
  ReaderCall &operator=(const ReaderCall &) = delete;
};

MOXHANDLE OpenFlat(char *fileName, int defaultId, const TivOptions *options) {
  const CodecEntry *codec = ReaderOf(OpenFront(fileName, defaultId, false));
  if (!codec) return 0;
  ReaderCall call(fileName, options);
  MOXHANDLE dib = codec->open(call.args);
  if (!dib) return 0;
  // A failed expansion leaves the loaded image to the caller as it is; a
  // refused depth has freed it.
  NormaliseDib(&dib, false);
  return dib;
}

MOXHANDLE OpenThumbnail(char *fileName, int boxWidth, int boxHeight, int defaultId) {
  const CodecEntry *codec = ReaderOf(OpenFront(fileName, defaultId, false));
  if (!codec) return 0;
  OpenArgs args;
  args.fileName = fileName;
  args.frame = 1;
  args.boxWidth = boxWidth;
  args.boxHeight = boxHeight;
  MOXHANDLE dib = codec->openThumbnail ? codec->openThumbnail(args) : codec->open(args);
  if (!dib) return 0;
  dib = FitThumbnail(dib, codec->thumbScale, boxWidth, boxHeight);
  if (!dib) return 0;
  NormaliseDib(&dib, false);
  return dib;
}

// Puts the low-byte image into the next slot as a hidden layer with a white
// mask. False when the mask cannot be made (nothing changed then).
bool AddLowByteLayer(LayeredImage *rec, MOXHANDLE lowByte) {
  if (rec->layerCount < 0 || rec->layerCount >= TIV_MAX_LAYERS) return false;
  MOXHANDLE mask = CreateBlankDib(rec->width, rec->height, 8, rec->xPelsPerMeter, 0xFFFFFF);
  if (!mask) return false;
  ImageLayer &layer = rec->layers[rec->layerCount];
  std::memset(&layer, 0, sizeof layer);
  layer.image = lowByte;
  layer.mask = mask;
  std::memcpy(layer.name, kLowByteLayerName, sizeof kLowByteLayerName);
  layer.visible = 0;
  layer.kind = TIV_LAYER_NORMAL;
  layer.opacity = 100;
  rec->layerCount += 1;
  rec->bitCount *= 2;  // 24 becomes 48, 8 becomes 16
  return true;
}

MOXHANDLE OpenImage(char *fileName, int defaultId, TivOptions *options) {
  const CodecEntry *codec = ReaderOf(OpenFront(fileName, defaultId, true));
  if (!codec) return 0;
  ReaderCall call(fileName, options);
  TivOptions &work = call.work;

  LoadedImage img;
  if (codec->openAsImage) {
    if (!codec->openAsImage(call.args, img)) {
      FreeLoaded(img);
      return 0;
    }
  } else {
    img.dib = codec->open(call.args);
  }
  // Layered documents come back as they are, the record not written back.
  if (img.layered) {
    MOXHANDLE record = img.layered;
    img.layered = 0;
    FreeLoaded(img);
    // A canvas no image could be made of is not handed on.
    bool fits = false;
    {
      HandleLock rl(record);
      const LayeredImage *rec = rl.as<LayeredImage>();
      fits = rec && CanvasFits(rec->width, rec->height, rec->bitCount);
    }
    if (!fits) {
      DestroyLayeredImage(record);
      return 0;
    }
    return record;
  }
  if (!img.dib || NormaliseDib(&img.dib, true) != Normalised::kDone) {
    FreeLoaded(img);
    return 0;
  }

  // A loader's mask goes straight into the record; without one the record
  // makes its white mask, and no other full-size block is made.
  MOXHANDLE record = BuildLayeredImageWithMask(img.dib, img.mask);
  if (!record) {
    FreeLoaded(img);  // the image and mask stay ours when no record was made
    return 0;
  }
  img.mask = 0;
  HandleLock lock(record);
  LayeredImage *rec = lock.as<LayeredImage>();
  if (!rec) {
    lock.reset();
    DestroyLayeredImage(record);
    FreeLoaded(img);
    return 0;
  }
  // An 8- or 24-bit image (all that normalisation leaves) now belongs to
  // the record.
  if (rec->layerCount >= 1 && rec->layers[0].image == img.dib) img.dib = 0;
  FreeHandle(img.dib);

  if (img.lowByte) {
    if (!AddLowByteLayer(rec, img.lowByte)) {
      lock.reset();
      DestroyLayeredImage(record);
      FreeLoaded(img);
      return 0;
    }
    img.lowByte = 0;
    if (options) work.word[1] += 1;
  }
  lock.reset();
  if (options) *options = work;
  return record;
}

}  // namespace

std::atomic<int> &PhotoCdFormatSelection() { return g_pcdFormat; }
std::atomic<int> &PhotoCdResolutionSelection() { return g_pcdResolution; }

Normalised NormaliseDib(MOXHANDLE *dib, bool forImage) {
  int width = 0, height = 0, bits = 0;
  if (!DibFacts(*dib, width, height, bits)) {
    FreeHandle(*dib);
    return Normalised::kRefused;
  }
  MOXHANDLE converted = 0;
  // Indexed images expand inside their own block where they can, so no
  // second image is held; else into a new one.
  auto inPlace = [dib](int from, bool grey) {
    const int r = ExpandInPlace(dib, from, grey);
    return r == 1 ? Normalised::kDone : r == 0 ? Normalised::kConversionFailed : Normalised::kRefused;
  };
  switch (bits) {
    case 1: {
      const bool grey = HasGreyMonoPalette(*dib);
      const Normalised n = inPlace(1, grey);
      if (n != Normalised::kRefused) return n;
      converted = grey ? Expand1ToGrey8(*dib) : Expand1To24(*dib);
      break;
    }
    case 4: {
      const bool grey = forImage && HasGreyPalette16(*dib);
      const Normalised n = inPlace(4, grey);
      if (n != Normalised::kRefused) return n;
      converted = grey ? Expand4ToGrey8(*dib) : Expand4To24(*dib);
      break;
    }
    case 8: {
      if (ClassifyDib(*dib) != kDibColor8) return Normalised::kDone;
      const Normalised n = inPlace(8, false);
      if (n != Normalised::kRefused) return n;
      converted = Expand8To24(*dib);
      break;
    }
    case 16:
      converted = Expand16To24(*dib);
      break;
    case 24:
      return Normalised::kDone;
    default:
      FreeHandle(*dib);
      return Normalised::kRefused;
  }
  if (!converted) return Normalised::kConversionFailed;
  MoxMemFree(*dib);
  *dib = converted;
  return Normalised::kDone;
}

MOXHANDLE OpenPhotoCd(const OpenArgs &args, PhotoCdLoader loader) {
  int mode = 2;
  int format, resolution;
  if (args.options) {
    format = args.options->word[9];
    resolution = args.options->word[10];
    g_pcdFormat = format;
    g_pcdResolution = resolution;
    mode = args.options->word[8];
  } else {
    format = g_pcdFormat;
    resolution = g_pcdResolution;
  }
  bool showDialog = false;
  if (mode == -1) {
    showDialog = args.options && win::IsWindow(static_cast<win::HWND>(args.options->word[12]));
    mode = 0;
    if (args.options) args.options->word[8] = 0;
  }
  const uint32_t resources = LoadResourceLibrary();
  MOXHANDLE dib = 0;
  bool load = true;
  if (showDialog) {
    const intptr_t answer =
        win::DialogBoxParamA(resources, 9071, static_cast<win::HWND>(args.options->word[12]), PhotoCdOptionsProc,
                             reinterpret_cast<win::LPARAM>(args.fileName));
    // 0 is a cancel (the dialog said -6); a dialog that could not be made
    // (-1) leaves the selections as they were and the file is loaded.
    load = answer != 0;
    format = g_pcdFormat;
    resolution = g_pcdResolution;
  }
  if (load && loader) dib = loader(args.fileName, format, resolution, mode);
  if (resources) win::FreeLibrary(resources);
  return dib;
}

MOXHANDLE OpenPhotoCdThumbnail(const OpenArgs &args, PhotoCdLoader loader) {
  const uint32_t resources = LoadResourceLibrary();
  MOXHANDLE dib = loader ? loader(args.fileName, 0, 0, 3) : 0;
  if (resources) win::FreeLibrary(resources);
  return dib;
}

}  // namespace tiv

extern "C" {

TIV_API MOXHANDLE TIV_CALL TivOpenFile(char *fileName, int defaultFormat, OpenOptions *options) {
  try {
    return tiv::OpenFlat(fileName, defaultFormat, options);
  } catch (const std::bad_alloc &) {
    tiv::SetOutOfMemory();
    return 0;
  } catch (...) {
    return 0;
  }
}

TIV_API MOXHANDLE TIV_CALL TivOpenFileThumbnail(char *fileName, int boxWidth, int boxHeight, int defaultFormat,
                                                int unused) {
  (void)unused;
  try {
    return tiv::OpenThumbnail(fileName, boxWidth, boxHeight, defaultFormat);
  } catch (const std::bad_alloc &) {
    tiv::SetOutOfMemory();
    return 0;
  } catch (...) {
    return 0;
  }
}

TIV_API MOXHANDLE TIV_CALL TivOpenFileAsImage(char *fileName, int defaultFormat, OpenOptions *options) {
  try {
    return tiv::OpenImage(fileName, defaultFormat, options);
  } catch (const std::bad_alloc &) {
    tiv::SetOutOfMemory();
    return 0;
  } catch (...) {
    return 0;
  }
}

TIV_API MOXHANDLE TIV_CALL ImgReadFile(int unused, char *fileName) {
  (void)unused;
  if (!fileName) return 0;
  OpenOptions options{};
  options.word[1] = 1;
  options.word[8] = 3;
  return TivOpenFile(fileName, 0, &options);
}

TIV_API MOXHANDLE TIV_CALL ImgReadDib(int unused, const char *fileName) {
  (void)unused;
  if (!fileName) return 0;
  return TivLoadBmpFileThumbnail(fileName, 0, 0);
}

}  // extern "C"
