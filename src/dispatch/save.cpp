// The save dispatch: one front for both save functions (file-name checks,
// extension appended, format by id or extension), the depth conversions the
// BMP and GIF writers need, and the layered save that keeps, renders or
// flattens the layers. The caller's DIB and record are never changed or
// freed here; every image made on the way is freed before returning.
#include "dispatch/save.h"

#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include "dispatch/codec_table.h"
#include "dispatch/formats.h"
#include "core/internal.h"
#include "layers/layered.h"
#include "pixel/dib.h"
#include "pixel/reduce.h"

namespace tiv {

namespace {

// The format id to save as, or -1 when the save ends here (no image, no
// name, negative id, no extension and none to append, unknown extension).
int SaveFront(MOXHANDLE image, char *fileName, int id) {
  if (!image || !fileName || id < 0) return -1;
  std::string ext = ExtractExtension(fileName);
  if (ext.empty()) {
    const std::string def = DefaultExtension(id);
    if (def.empty()) return -1;
    // The caller's buffer has room for the extension (the interface's rule).
    std::strcat(fileName, def.c_str());
    ext = def;
  }
  // An id given by the caller wins over the extension.
  if (id == 0) id = FormatFromExtension(ext);
  return id;
}

// The codec a save goes to once the front has settled name and id; null when
// the save ends there or no codec has the id.
const CodecEntry *SaveCodec(MOXHANDLE image, char *fileName, int id) {
  id = SaveFront(image, fileName, id);
  return id > 0 ? FindCodec(id) : nullptr;
}

SaveArgs ArgsOf(const char *fileName, const TivOptions *options) {
  SaveArgs a;
  a.fileName = fileName;
  if (!options) return a;
  a.haveRecord = true;
  a.quality = options->word[0];
  a.compress = options->word[2];
  a.depth = options->word[3];
  a.interlace = options->word[4];
  a.transparency = options->word[5];
  a.paletteKind = options->word[6];
  a.dither = options->word[7];
  a.transparentColour = static_cast<uint32_t>(options->word[11]);
  return a;
}

// Bit count of a DIB; 0 when it cannot be read.
int BitCountOf(MOXHANDLE dib) {
  HandleLock l(dib);
  if (!l || MoxMemSize(dib) < 40) return 0;
  return l.header()->biBitCount;
}

// The result of a depth conversion: `image` is what the writer receives,
// `made` the converted copy (freed after writing), 0 for "as is".
struct Converted {
  bool ok = false;
  MOXHANDLE image = 0;
  OwnedHandle made;
};

void Keep(Converted &c, MOXHANDLE dib) {
  c.ok = true;
  c.image = dib;
}

void Take(Converted &c, MOXHANDLE made) {
  c.made.reset(made);
  c.image = made;
  c.ok = made != 0;  // a conversion that gives no image ends the save
}

// The BMP table of target depth T by source depth S.
void ConvertForBmp(const SaveArgs &a, MOXHANDLE dib, int s, Converted &out) {
  switch (a.depth) {
    case 1:
      if (s == 1) Keep(out, dib);
      else if (s == 8) Take(out, Reduce8To1(dib, a.dither));
      else if (s == 24) Take(out, Reduce24To1(dib, a.dither));
      break;
    case 4:
      if (s == 24) Take(out, Reduce24To4(dib, a.paletteKind, a.dither));
      break;
    case 8:
      if (s == 8) Keep(out, dib);
      else if (s == 24) Take(out, Reduce24To8(dib, a.paletteKind, a.dither));
      break;
    case 24:
      if (s == 8) Take(out, Expand8To24(dib));
      else if (s == 24) Keep(out, dib);
      break;
    default:
      break;
  }
}

// GIF takes 4 bits only from 24-bit sources and 8 bits from 8- or 24-bit
// ones; a layered save also reads a target of 24 as 8.
void ConvertForGif(const SaveArgs &a, MOXHANDLE dib, int s, bool layered, Converted &out) {
  if (a.depth == 4) {
    if (s == 24) Take(out, Reduce24To4(dib, a.paletteKind, a.dither));
  } else if (a.depth == 8 || (layered && a.depth == 24)) {
    if (s == 8) Keep(out, dib);
    else if (s == 24) Take(out, Reduce24To8(dib, a.paletteKind, a.dither));
  }
}

int ConvertAndWrite(const CodecEntry &codec, const SaveArgs &a, MOXHANDLE dib, bool layered) {
  Converted c;
  const int s = BitCountOf(dib);
  switch (codec.conversion) {
    case SaveConversion::kNone:
      Keep(c, dib);
      break;
    case SaveConversion::kBmp:
      ConvertForBmp(a, dib, s, c);
      break;
    case SaveConversion::kGif:
      ConvertForGif(a, dib, s, layered, c);
      break;
  }
  if (!c.ok) return TIV_ERR_FAIL;
  return codec.write(a, c.image);
}

int SaveDib(MOXHANDLE dib, char *fileName, int id, const TivOptions *options) {
  const CodecEntry *codec = SaveCodec(dib, fileName, id);
  if (!codec) return TIV_ERR_FAIL;
  SaveArgs a = ArgsOf(fileName, options);
  if (!options) {
    a.depth = BitCountOf(dib);
    if (codec->conversion == SaveConversion::kGif && a.depth != 4 && a.depth != 8) a.depth = 8;
  }
  if (codec->saveDib) return codec->saveDib(a, dib);
  if (!codec->write) return TIV_ERR_FAIL;
  return ConvertAndWrite(*codec, a, dib, false);
}

int SaveImage(MOXHANDLE record, char *fileName, int id, const TivOptions *options) {
  const CodecEntry *codec = SaveCodec(record, fileName, id);
  if (!codec) return TIV_ERR_FAIL;
  SaveArgs a = ArgsOf(fileName, options);
  if (!options) {
    HandleLock lock(record);
    if (!lock || MoxMemSize(record) < sizeof(LayeredImage)) return TIV_ERR_FAIL;
    a.depth = static_cast<int>(lock.as<LayeredImage>()->bitCount);
    if (codec->conversion == SaveConversion::kGif && a.depth == 24) a.depth = 8;
  }
  if (codec->saveLayered) {
    const int r = codec->saveLayered(a, record);
    if (r != kUseFlatImage) return r;
  }
  if (!codec->write) return TIV_ERR_FAIL;
  // A plain single layer is written as it is; anything else is flattened
  // over white into a copy that goes after writing.
  OwnedHandle flattened;
  MOXHANDLE flat = SingleLayerImage(record);
  if (!flat) {
    flattened.reset(FlattenLayeredImage(record));
    flat = flattened.get();
    if (!flat) return TIV_ERR_FAIL;
  }
  return ConvertAndWrite(*codec, a, flat, true);
}

bool IsExtension(const std::string &ext, const char *lowerCase) {
  if (ext.size() != std::strlen(lowerCase)) return false;
  for (size_t i = 0; i < ext.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(ext[i])) != lowerCase[i]) return false;
  return true;
}

}  // namespace

MOXHANDLE SingleLayerImage(MOXHANDLE record) {
  HandleLock lock(record);
  if (!lock || MoxMemSize(record) < sizeof(LayeredImage)) return 0;
  const LayeredImage *rec = lock.as<LayeredImage>();
  // Slots past layerCount are not in use, so a record without layers has no
  // layer 0 to hand out.
  if (rec->layerCount != 1) return 0;
  const ImageLayer &layer = rec->layers[0];
  if (layer.kind != TIV_LAYER_NORMAL || layer.opacity != 100 || layer.visible != 1 || layer.x != 0 || layer.y != 0)
    return 0;

  HandleLock image(layer.image);
  if (!image || MoxMemSize(layer.image) < 40) return 0;
  const int width = image.header()->biWidth, height = image.header()->biHeight;
  if (width != rec->width || height != rec->height || width < 1 || height < 1) return 0;
  image.reset();

  HandleLock mask(layer.mask);
  if (!mask || MoxMemSize(layer.mask) < 40) return 0;
  const TivBitmapInfoHeader &mh = *mask.header();
  uint64_t row = 0, size = 0, total = 0;
  if (mh.biBitCount != 8 || mh.biWidth < width || mh.biHeight < height ||
      !DibImageSize(mh.biWidth, height, 8, row, size) || !AddSize(40 + 4ull * mh.biClrUsed, size, total) ||
      total > MoxMemSize(layer.mask))
    return 0;
  const uint8_t *pixels = DibPixels(mask.get());
  for (int y = 0; y < height; ++y) {
    const uint8_t *p = pixels + row * static_cast<uint64_t>(y);
    for (int x = 0; x < width; ++x)
      if (p[x] != 255) return 0;
  }
  return layer.image;
}

int SaveDibAsLayers(const SaveArgs &args, MOXHANDLE dib, LayeredWriter writer) {
  const MOXHANDLE record = BuildLayeredImage(dib);
  if (!record) return TIV_ERR_FAIL;
  const int result = writer(args.fileName, record, args.quality);
  {
    // Only 8- and 24-bit DIBs are lent to the record; clearing a slot that
    // holds a split image would leak it.
    HandleLock lock(record);
    if (!lock) return result;  // nothing can be freed safely without the record
    LayeredImage *rec = lock.as<LayeredImage>();
    for (int i = 0; i < rec->layerCount && i < TIV_LAYER_SLOTS; ++i)
      if (rec->layers[i].image == dib) rec->layers[i].image = 0;
  }
  DestroyLayeredImage(record);
  return result;
}

}  // namespace tiv

extern "C" {

TIV_API int TIV_CALL TivSaveFile(MOXHANDLE dib, char *fileName, int format, SaveOptions *options) {
  try {
    return tiv::SaveDib(dib, fileName, format, options);
  } catch (const std::bad_alloc &) {
    tiv::SetOutOfMemory();
    return TIV_ERR_MEMORY;
  } catch (...) {
    return TIV_ERR_FAIL;
  }
}

TIV_API int TIV_CALL TivSaveFileAsImage(MOXHANDLE image, char *fileName, int format, SaveOptions *options) {
  try {
    return tiv::SaveImage(image, fileName, format, options);
  } catch (const std::bad_alloc &) {
    tiv::SetOutOfMemory();
    return TIV_ERR_MEMORY;
  } catch (...) {
    return TIV_ERR_FAIL;
  }
}

TIV_API int TIV_CALL ImgSaveFile(MOXHANDLE dib, const char *fileName) {
  if (!dib || !fileName) return 0;
  try {
    SaveOptions r{};
    r.word[0] = ImgGetJpgQuality();
    r.word[2] = ImgGetCompressMode();
    r.word[3] = tiv::BitCountOf(dib);
    r.word[6] = tiv::kPaletteCube216;  // fixed palettes
    r.word[7] = tiv::kDitherNone;
    int first = 0, second = 0, third = 0;
    ImgGetPCDData(&first, &second, &third);
    r.word[8] = third;
    r.word[9] = first;
    r.word[10] = second;
    // A name with an extension is never appended to, so the name is only read.
    char *name = const_cast<char *>(fileName);
    const std::string ext = tiv::ExtractExtension(fileName);
    int result;
    if (tiv::IsExtension(ext, "gif")) {
      result = TivSaveFile(dib, name, TIV_FMT_GIF, nullptr);
    } else if (tiv::IsExtension(ext, "pcx")) {
      const tiv::CodecEntry *pcx = tiv::FindCodec(TIV_FMT_PCX);
      tiv::SaveArgs a;
      a.fileName = fileName;
      result = pcx && pcx->write ? pcx->write(a, dib) : TIV_ERR_FAIL;
    } else {
      result = TivSaveFile(dib, name, 0, &r);
    }
    return result == 0 ? 1 : 0;
  } catch (const std::bad_alloc &) {
    tiv::SetOutOfMemory();
    return 0;
  } catch (...) {
    return 0;
  }
}

TIV_API int TIV_CALL ImgSaveDib(const char *fileName, MOXHANDLE dib) {
  if (!dib) return 0;
  return TivDumpBmpFile(fileName, dib, 0) == 0 ? 1 : 0;
}

}  // extern "C"
