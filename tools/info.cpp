// tiv info: format, size, depth, resolution and colours; layers; GIF frames.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commands.h"

namespace tivtool {

namespace {

// Set by CmdInfo before it starts on the files. InfoOne reads it directly, while InfoJson gets it
// as an argument.
bool g_countColours = false;  // --colours: decode and count

}  // namespace

// Counts distinct colours with one bit for each 24-bit value: 2^21 bytes hold 2^24 bits, so memory
// use is fixed whatever the picture's size. Returns -1 and leaves count alone when the DIB can't
// be locked. PixelRgb gives 0 for palette indexes out of range, so those count as black.
int CountColours(MOXHANDLE dib, long &count) {
  Locked l(dib);
  if (!l.p) return -1;
  const TivBitmapInfoHeader *bi = l.hdr();
  std::vector<uint8_t> seen(1 << 21, 0);
  count = 0;
  for (int y = 0; y < bi->biHeight; ++y)
    for (int x = 0; x < bi->biWidth; ++x) {
      uint32_t c = PixelRgb(l.p, x, y);
      // The upper 21 bits of the colour pick the byte and the low three the bit: 0xFF8001 is bit 1
      // of byte 0x1FF000.
      if (!(seen[c >> 3] & (1 << (c & 7)))) {
        seen[c >> 3] |= static_cast<uint8_t>(1 << (c & 7));
        ++count;
      }
    }
  return 0;
}

namespace {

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

std::string Resolution(int32_t x, int32_t y) {
  // One positive axis is enough to print both, so a missing one then shows as it is stored.
  if (x <= 0 && y <= 0) return "not given";
  char buf[96];
  // An inch is 0.0254 metre: 3780 per metre comes to 96.01 and prints as 96 dpi.
  snprintf(buf, sizeof buf, "%d x %d pixels per metre (%ld x %ld dpi)", x, y, std::lround(x * 0.0254),
           std::lround(y * 0.0254));
  return buf;
}

// The depth as the file stores it, where a reader of the public interface
// can tell it without normalisation; "" otherwise.
std::string StoredDepth(const std::string &path, const Format &f) {
  char buf[96];
  // Takes over the handle through Dib. Locals are destroyed in reverse order, so the Locked goes
  // before the Dib it refers to.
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
    // 26 bytes reach just as far as offset 25, the colour type; the bit depth sits at 24.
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

// An empty stored depth means the file's own depth could not be told, so only the opened depth is
// printed.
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

// Prints the report for one input and returns its exit code. Layered formats have a branch of
// their own that returns early; the others print size, depth and resolution from the header or a
// decoded picture, then the extras for their format. Lines already printed stay when a later step
// fails.
int InfoOne(const std::string &arg) {
  Input input;
  int rc = ResolveInput(arg, input);
  if (rc) return rc;
  const std::string &path = input.path;
  const Format *f = input.format;
  printf("%s\n  format: %s\n", input.shown.c_str(), f->name);
  if (f->id == 4) {
    // From the header alone, before any decoding.
    int w = -1, h = -1;
    // w starts at -1, so a call that reports success without setting a width prints nothing.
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
      Message("%s: out of memory", arg.c_str());
      return kReadFailed;
    }
    printf("  size: %dx%d\n", li->width, li->height);
    PrintDepth("", li->bitCount);
    printf("  resolution: %s\n", Resolution(li->xPelsPerMeter, li->yPelsPerMeter).c_str());
    // The record holds separate layers, so the count needs a second, flattened open. If that
    // fails, only this line is missing and the report goes on.
    if (g_countColours) {
      // The colours of the flattened picture.
      Dib flat(OpenFlat(path, *f, 1));
      ClearBar();
      long colours = 0;
      if (flat.h && CountColours(flat.h, colours) == 0) printf("  colours: %ld\n", colours);
    }
    printf("  layers: %d (y counts up from the canvas bottom)\n", li->layerCount);
    // The stored count is printed as it stands above, but the loop is held to 101 slots, the same
    // limit FreeLayered uses, so a bad count can't run past them.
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
      // The precision of 255 bounds how much of the name is read, even if it has no terminator;
      // shorter names are padded to 20 columns.
      printf("    %2d  %-20.*s %-8s at (%d,%d) %dx%d opacity %d%% %s\n", i, 255, l.name, KindName(l.kind), l.x, l.y, w, h,
             l.opacity, l.visible ? "visible" : "hidden");
    }
    // Ends this function's own lock first, since FreeLayered locks the record again to reach its
    // handles. li must not be used after this.
    MoxMemUnlock(rec);
    FreeLayered(rec);
    return kOk;
  }
  HeaderFacts header;
  // With --colours the test stops before ReadHeader, because the pixels are needed anyway. A
  // format without a header reader, or a header that fails, takes the decoding branch as well, and
  // so gets a colour count without the flag.
  if (!g_countColours && ReadHeader(path, *f, header)) {
    // From the header alone: nothing is decoded unless --colours asks.
    printf("  size: %dx%d\n", header.width, header.height);
    printf("  depth: %s\n", header.depth.c_str());
    printf("  resolution: %s\n", Resolution(header.xPpm, header.yPpm).c_str());
  } else {
    Dib dib(OpenFlat(path, *f, 1));
    ClearBar();
    if (!dib.h) {
      ReportReadFailure(path, *f);
      return kReadFailed;
    }
    {
      // The inner block ends this lock before CountColours takes its own on the same DIB.
      Locked l(dib.h);
      if (!l.p) {
        Message("%s: out of memory", arg.c_str());
        return kReadFailed;
      }
      const TivBitmapInfoHeader *bi = l.hdr();
      printf("  size: %dx%d\n", bi->biWidth, bi->biHeight);
      // The header's wording comes first, and StoredDepth is asked only when ReadHeader fails. The
      // DIB's own bit count supplies the "opens as" part.
      PrintDepth(ReadHeader(path, *f, header) ? header.depth : StoredDepth(path, *f), bi->biBitCount);
      printf("  resolution: %s\n", Resolution(bi->biXPelsPerMeter, bi->biYPelsPerMeter).c_str());
    }
    long colours = 0;
    if (CountColours(dib.h, colours) == 0) printf("  colours: %ld\n", colours);
  }
  // Orientation 1 is the normal upright one, so it and anything lower go unmentioned.
  if (int o = ExifOrientation(path); o > 1) printf("  orientation: %d (%s)\n", o, OrientationName(o));
  if (f->id == 16384) {
    RawFacts raw;
    // A failed query prints its error in place of the facts and leaves the exit code alone; the
    // Photo CD part below does the same.
    if (AskRawFile(path, raw)) {
      printf("  raw image: %ux%u, %u bits per sample, %s\n", raw.width, raw.height, raw.bitsPerSample, raw.model);
      printf("  stored images: %zu (smallest first; the last is the raw image)\n", raw.stored.size());
      for (size_t i = 0; i < raw.stored.size(); ++i) {
        const RawFacts::Stored &s = raw.stored[i];
        printf("    %2zu  %ux%u %u bits per sample, %s\n", i + 1, s.width, s.height, s.bitsPerSample, s.model);
      }
    } else {
      printf("  raw image: %s\n", raw.error.c_str());
    }
  }
  if (f->id == 512) {
    // Asked of the access library itself, level by level.
    PhotoCdFacts pcd;
    if (AskPhotoCd(path, pcd)) {
      static const char *const kNames[] = {"Base/16", "Base/4", "Base", "4Base", "16Base"};
      printf("  Photo CD resolutions (as the access library answers):");
      for (size_t i = 0; i < pcd.levels.size(); ++i) {
        const PhotoCdFacts::Level &l = pcd.levels[i];
        // A level with the same size as the one before it is reported as not held: if Base and
        // 4Base both answer 768x512, 4Base is the repeat. kNames has five entries, so levels must
        // not hold more.
        const bool repeat = i > 0 && l.width == pcd.levels[i - 1].width && l.height == pcd.levels[i - 1].height;
        if (l.width <= 0)
          printf(" %s none;", kNames[i]);
        else if (repeat)
          printf(" %s not held;", kNames[i]);
        else
          printf(" %s %dx%d;", kNames[i], l.width, l.height);
      }
      printf("\n");
    } else {
      printf("  Photo CD resolutions: %s\n", pcd.error.c_str());
    }
  }
  for (const std::string &note : MetafileNotes(path, *f)) printf("  not as recorded: %s\n", note.c_str());
  if (f->id == 8) {
    int count = 0;
    MOXHANDLE node = TIVReadActiveGIFFile(path.c_str(), &count);
    printf("  frames: %d\n", count);
    // node moves along the list to its end, so the first handle is kept for FreeGifHead.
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
      // Delays count hundredths of a second: 250 prints as 2.50 and 7 as 0.07, the %02u keeping
      // the zero.
      printf("    %3d  %dx%d at (%u,%u) delay %u.%02u s disposal %u (%s) %s\n", i++, w, h, n->left, n->top,
             n->delay / 100, n->delay % 100, n->disposal, DisposalName(n->disposal), transparency);
      // The link must be read while the node is still locked; n is not to be used after the
      // unlock.
      MOXHANDLE next = n->next;
      MoxMemUnlock(node);
      node = next;
    }
    if (head) FreeGifHead(head);
  }
  return kOk;
}

}  // namespace

int CmdInfo(const Args &a) {
  if (a.positional.empty()) {
    return UsageOf("info");
  }
  // Must be set before the loop, as InfoOne looks at it for each file.
  g_countColours = a.flags.count("--colours") > 0;
  const bool json = a.flags.count("--json") > 0;
  int worst = kOk;
  for (const std::string &p : a.positional) {
    int rc = json ? InfoJson(p, g_countColours) : InfoOne(p);
    // Codes are compared as numbers, so the highest one is returned and a failed file does not
    // stop the rest.
    if (rc > worst) worst = rc;
    // Checked after each file, so an interrupt ends the run there and its code replaces whatever
    // worst holds.
    if (g_interrupted) return kInterrupted;
  }
  return worst;
}

}  // namespace tivtool
