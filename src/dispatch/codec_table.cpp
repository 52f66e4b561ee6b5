// The codecs behind the open and save dispatches, one entry per format.
//
// A format joins by adding its adapters below and one row to kCodecs: the
// open side names the plain loader (and, where they differ, the layered and
// thumbnail loaders and how thumbnails are fitted), the save side the depth
// conversion and the flat writer (and, where they differ, whole-save
// overrides for DIBs and layered records). Formats without a row answer as
// unknown ids: the open functions give 0, the save functions -1.
#include "dispatch/codec_table.h"

#include <climits>

#include "codecs/bmp.h"
#include "codecs/gif.h"
#include "codecs/tiff.h"
#include "codecs/wbmp.h"
#include "core/internal.h"
#include "dispatch/open.h"
#include "dispatch/save.h"
#include "external/nef.h"
#include "jpeg/jpeg.h"
#include "layers/layered.h"
#include "pixel/dib.h"

namespace tiv {

namespace {

// Twice a box side for the JPEG reader, which then reduces by a power of two
// toward it; the scaler takes it the rest of the way.
int DoubleSide(int side) { return side > INT_MAX / 2 ? INT_MAX : (side < INT_MIN / 2 ? INT_MIN : side * 2); }

// ---- KLF ------------------------------------------------------------------

// The plain open flattens over white with the stack's opacity; the
// thumbnail over white without it.
MOXHANDLE OpenKlf(const OpenArgs &a) {
  const MOXHANDLE record = TivLoadKlfFileAsImage(a.fileName);
  if (!record) return 0;
  const MOXHANDLE flat = FlattenLayeredImage(record);
  DestroyLayeredImage(record);
  return flat;
}
bool OpenKlfAsImage(const OpenArgs &a, LoadedImage &out) {
  out.layered = TivLoadKlfFileAsImage(a.fileName);
  return out.layered != 0;
}
MOXHANDLE OpenKlfThumbnail(const OpenArgs &a) {
  const MOXHANDLE record = TivLoadKlfFileAsImage(a.fileName);
  if (!record) return 0;
  // Only the rows the box takes are composed; the result is the box (the
  // row scales no further).
  const MOXHANDLE flat = FlattenOnColourToBox(record, 0xFFFFFF, a.boxWidth, a.boxHeight);
  DestroyLayeredImage(record);
  return flat;
}
// An 8-bit record holds grey levels, so a palette image other than the grey
// ramp is stored in colour, as 24 bits.
int SaveKlfDib(const SaveArgs &a, MOXHANDLE dib) {
  if (ClassifyDib(dib) != kDibColor8) return SaveDibAsLayers(a, dib, TivDumpKlfFileAsImage);
  OwnedHandle colour(Expand8To24(dib));
  if (!colour) return TIV_ERR_FAIL;
  return SaveDibAsLayers(a, colour.get(), TivDumpKlfFileAsImage);
}
int SaveKlfLayered(const SaveArgs &a, MOXHANDLE record) { return TivDumpKlfFileAsImage(a.fileName, record, a.quality); }

// ---- BMP ------------------------------------------------------------------

MOXHANDLE OpenBmp(const OpenArgs &a) { return TivLoadBmpFileThumbnail(a.fileName, 0, 0); }
MOXHANDLE OpenBmpThumbnail(const OpenArgs &a) { return LoadBmpFileSampled(a.fileName, a.boxWidth, a.boxHeight); }
int WriteBmp(const SaveArgs &a, MOXHANDLE dib) { return TivDumpBmpFile(a.fileName, dib, 0); }

// ---- JPEG -----------------------------------------------------------------

MOXHANDLE OpenJpeg(const OpenArgs &a) { return TivLoadJpgFileThumbnail(a.fileName, 0, 0); }
MOXHANDLE OpenJpegThumbnail(const OpenArgs &a) {
  return TivLoadJpgFileThumbnail(a.fileName, DoubleSide(a.boxWidth), DoubleSide(a.boxHeight));
}
int WriteJpeg(const SaveArgs &a, MOXHANDLE dib) { return TivDumpJpgFile(a.fileName, dib, a.quality, 0); }
// A plain single layer is written directly; anything else is rendered in
// bands by the JPEG writer itself rather than flattened in one piece.
int SaveJpegLayered(const SaveArgs &a, MOXHANDLE record) {
  if (MOXHANDLE single = SingleLayerImage(record)) return TivDumpJpgFile(a.fileName, single, a.quality, 0);
  return DumpJpgFileAsImage(a.fileName, record, a.quality, 0);
}

// ---- GIF ------------------------------------------------------------------

MOXHANDLE OpenGif(const OpenArgs &a) { return TivLoadGifFile(a.fileName, a.frame); }
// The first frame, reduced into the box while it is decoded.
MOXHANDLE OpenGifThumbnail(const OpenArgs &a) { return LoadGifFileSampled(a.fileName, a.boxWidth, a.boxHeight); }
int WriteGif(const SaveArgs &a, MOXHANDLE dib) {
  return TivDumpGifFile(a.fileName, dib, a.interlace, a.transparency, a.transparentColour);
}

// ---- PNG ------------------------------------------------------------------

MOXHANDLE OpenPng(const OpenArgs &a) { return TivLoadPngFile(a.fileName); }
int WritePng(const SaveArgs &a, MOXHANDLE dib) { return TivDumpPngFile(a.fileName, dib, 1, 0); }


// ---- PCX ------------------------------------------------------------------

MOXHANDLE OpenPcx(const OpenArgs &a) { return TivLoadPcxFile(a.fileName); }
int WritePcx(const SaveArgs &a, MOXHANDLE dib) { return TivDumpPcxFile(a.fileName, dib); }

// ---- Targa ------------------------------------------------------------------

MOXHANDLE OpenTga(const OpenArgs &a) { return TivLoadTgaFile(a.fileName); }
int WriteTga(const SaveArgs &a, MOXHANDLE dib) { return TivDumpTgaFile(a.fileName, dib, a.compress); }
// ---- EPS ------------------------------------------------------------------
// Write-only: no open side.

int WriteEps(const SaveArgs &a, MOXHANDLE dib) { return TivDumpEpsFile(a.fileName, dib); }
// ---- TIFF -----------------------------------------------------------------

MOXHANDLE OpenTif(const OpenArgs &a) { return TivLoadTifFile(a.fileName); }
// The layered open keeps the low bytes of 16-bit samples as a hidden layer.
bool OpenTifAsImage(const OpenArgs &a, LoadedImage &out) {
  out.dib = LoadTifFile48Bit(a.fileName, &out.lowByte);
  return out.dib != 0;
}
int WriteTif(const SaveArgs &a, MOXHANDLE dib) { return TivDumpTifFile(a.fileName, dib, a.compress); }
// Asked for 16-bit samples, layer 0 gives the high bytes and layer 1 the low
// ones; otherwise the flat image is written.
int SaveTifLayered(const SaveArgs &a, MOXHANDLE record) {
  if (a.depth != 48 && a.depth != 16) return kUseFlatImage;
  MOXHANDLE high = 0, low = 0;
  {
    HandleLock lock(record);
    if (!lock || MoxMemSize(record) < sizeof(LayeredImage)) return TIV_ERR_FAIL;
    const LayeredImage *rec = lock.as<LayeredImage>();
    if (rec->layerCount < 1) return TIV_ERR_FAIL;
    high = rec->layers[0].image;
    if (rec->layerCount >= 2) low = rec->layers[1].image;
  }
  return DumpTifFile48Bit(a.fileName, high, a.compress, low);
}

// ---- WBMP -----------------------------------------------------------------
// The codec is internal, so its header comes in here rather than with tiv.h.

MOXHANDLE OpenWbmp(const OpenArgs &a) { return LoadWbmpFile(a.fileName); }
// The dispatch always thresholds: WBMP has no dither setting of its own.
int WriteWbmp(const SaveArgs &a, MOXHANDLE dib) { return DumpWbmpFile(a.fileName, dib, 0); }

// ---- NEF --------------------------------------------------------------------
// Read only, through the browse library. The plain open drops the low
// bytes; the layered open keeps them as the hidden second layer; thumbnails
// are the stored image the loader picks, not scaled further.

MOXHANDLE OpenNef(const OpenArgs &a) { return LoadNefFile(a.fileName, nullptr); }
bool OpenNefAsImage(const OpenArgs &a, LoadedImage &out) {
  out.dib = LoadNefFile(a.fileName, &out.lowByte);
  return out.dib != 0;
}
MOXHANDLE OpenNefThumbnail(const OpenArgs &a) { return LoadNefThumbnail(a.fileName, a.boxWidth, a.boxHeight); }

// ---- Photo CD -----------------------------------------------------------------
// Read only, through the access library; the open path takes the options
// record's Photo CD words and may show the options dialog first.

MOXHANDLE LoadPcdFile(const char *name, int format, int resolution, int mode) {
  return TivLoadPcdFile(name, format, static_cast<uint32_t>(resolution), mode);
}
MOXHANDLE OpenPcd(const OpenArgs &a) { return OpenPhotoCd(a, LoadPcdFile); }
MOXHANDLE OpenPcdThumbnail(const OpenArgs &a) { return OpenPhotoCdThumbnail(a, LoadPcdFile); }

// ---- WMF and EMF ---------------------------------------------------------------
// Metafiles are drawn at their own size; the WMF thumbnail is drawn at the
// box's size instead, the EMF one at full size. The layered open takes the
// EMF's coverage mask as layer 0's mask.

MOXHANDLE OpenWmf(const OpenArgs &a) { return TivLoadWMFfile(a.fileName); }
MOXHANDLE OpenWmfThumbnail(const OpenArgs &a) { return TivLoadWMFfileThumbnail(a.fileName, a.boxWidth, a.boxHeight); }
MOXHANDLE OpenEmf(const OpenArgs &a) { return TivLoadEMFfile(a.fileName); }
bool OpenEmfAsImage(const OpenArgs &a, LoadedImage &out) {
  out.dib = TivLoadEMFfile(a.fileName);
  if (!out.dib) return false;
  out.mask = TivLoadEMFfileMask(a.fileName);
  return true;
}

// ---- PSD ------------------------------------------------------------------

// The plain open flattens over black, the thumbnail over white, both
// without the stack's opacity.
MOXHANDLE OpenPsdOnColour(const OpenArgs &a, TIVCOLORREF colour) {
  const MOXHANDLE record = TivLoadPsdFileAsImage(a.fileName);
  if (!record) return 0;
  const MOXHANDLE flat = FlattenOnColour(record, colour);
  DestroyLayeredImage(record);
  return flat;
}
MOXHANDLE OpenPsd(const OpenArgs &a) { return OpenPsdOnColour(a, 0); }
MOXHANDLE OpenPsdThumbnail(const OpenArgs &a) { return OpenPsdOnColour(a, 0xFFFFFF); }
bool OpenPsdAsImage(const OpenArgs &a, LoadedImage &out) {
  out.layered = TivLoadPsdFileAsImage(a.fileName);
  return out.layered != 0;
}

// ---- the table --------------------------------------------------------------

const CodecEntry kCodecs[] = {
    // id, open, openAsImage, openThumbnail, thumbScale, conversion, write, saveDib, saveLayered
    {TIV_FMT_KLF, OpenKlf, OpenKlfAsImage, OpenKlfThumbnail, ThumbScale::kNever, SaveConversion::kNone, nullptr,
     SaveKlfDib, SaveKlfLayered},
    {TIV_FMT_BMP, OpenBmp, nullptr, OpenBmpThumbnail, ThumbScale::kWhenLargerThanBox, SaveConversion::kBmp, WriteBmp, nullptr,
     nullptr},
    {TIV_FMT_JPEG, OpenJpeg, nullptr, OpenJpegThumbnail, ThumbScale::kWhenLarger, SaveConversion::kNone, WriteJpeg,
     nullptr, SaveJpegLayered},
    {TIV_FMT_GIF, OpenGif, nullptr, OpenGifThumbnail, ThumbScale::kNever, SaveConversion::kGif, WriteGif, nullptr,
     nullptr},
    {TIV_FMT_PNG, OpenPng, nullptr, nullptr, ThumbScale::kAlways, SaveConversion::kNone, WritePng, nullptr, nullptr},
    {TIV_FMT_PCX, OpenPcx, nullptr, nullptr, ThumbScale::kAlways, SaveConversion::kNone, WritePcx, nullptr, nullptr},
    {TIV_FMT_TGA, OpenTga, nullptr, nullptr, ThumbScale::kAlways, SaveConversion::kNone, WriteTga, nullptr, nullptr},
    {TIV_FMT_EPS, nullptr, nullptr, nullptr, ThumbScale::kNever, SaveConversion::kNone, WriteEps, nullptr, nullptr},
    {TIV_FMT_TIFF, OpenTif, OpenTifAsImage, nullptr, ThumbScale::kAlways, SaveConversion::kNone, WriteTif, nullptr,
     SaveTifLayered},
    {TIV_FMT_NEF, OpenNef, OpenNefAsImage, OpenNefThumbnail, ThumbScale::kNever, SaveConversion::kNone, nullptr,
     nullptr, nullptr},
    {TIV_FMT_PCD, OpenPcd, nullptr, OpenPcdThumbnail, ThumbScale::kAlways, SaveConversion::kNone, nullptr, nullptr,
     nullptr},
    {TIV_FMT_WMF, OpenWmf, nullptr, OpenWmfThumbnail, ThumbScale::kNever, SaveConversion::kNone, nullptr, nullptr,
     nullptr},
    {TIV_FMT_EMF, OpenEmf, OpenEmfAsImage, nullptr, ThumbScale::kNever, SaveConversion::kNone, nullptr, nullptr,
     nullptr},
    {TIV_FMT_PSD, OpenPsd, OpenPsdAsImage, OpenPsdThumbnail, ThumbScale::kAlways, SaveConversion::kNone, nullptr,
     nullptr, nullptr},
    {TIV_FMT_WBMP, OpenWbmp, nullptr, nullptr, ThumbScale::kAlways, SaveConversion::kNone, WriteWbmp, nullptr,
     nullptr},
};

const CodecEntry *g_override = nullptr;

}  // namespace

const CodecEntry *FindCodec(int id) {
  if (g_override && g_override->id == id) return g_override;
  for (const CodecEntry &c : kCodecs)
    if (c.id == id) return &c;
  return nullptr;
}

}  // namespace tiv

void tiv_test::OverrideCodec(const tiv::CodecEntry *entry) { tiv::g_override = entry; }
