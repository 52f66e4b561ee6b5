// tiv info --json: the facts of one file as one JSON object on one line
// (nlohmann-json), from the header where the tool reads it, else decoded.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "tool.h"

namespace tivtool {

namespace {

int Fill(const std::string &arg, bool colours, nlohmann::json &j) {
  Input input;
  int rc = ResolveInput(arg, input);
  if (rc) return rc;
  const std::string &path = input.path;
  const Format &f = *input.format;
  j["file"] = input.shown;
  j["format"] = f.name;
  HeaderFacts h;
  const bool header = ReadHeader(path, f, h);
  if (header) {
    j["width"] = h.width;
    j["height"] = h.height;
    j["bits_per_pixel"] = h.bitsPerPixel;
    j["depth"] = h.depth;
    j["alpha"] = h.alpha;
    j["resolution_ppm"] = {h.xPpm, h.yPpm};
  }
  if (f.layered) {
    MOXHANDLE rec = OpenLayered(path, f, 1);
    ClearBar();
    if (!rec) {
      ReportReadFailure(path, f);
      return kReadFailed;
    }
    if (auto *li = static_cast<LayeredImage *>(MoxMemLock(rec))) {
      if (!header) {
        j["width"] = li->width;
        j["height"] = li->height;
        j["bits_per_pixel"] = li->bitCount;
        j["resolution_ppm"] = {li->xPelsPerMeter, li->yPelsPerMeter};
      }
      j["layers"] = li->layerCount;
      MoxMemUnlock(rec);
    }
    FreeLayered(rec);
  }
  if ((!header && !f.layered) || colours) {
    Dib dib(OpenFlat(path, f, 1));
    ClearBar();
    if (!dib.h) {
      ReportReadFailure(path, f);
      return kReadFailed;
    }
    Locked l(dib.h);
    if (!l.p) return kReadFailed;
    if (!header && !f.layered) {
      j["width"] = l.hdr()->biWidth;
      j["height"] = l.hdr()->biHeight;
      j["bits_per_pixel"] = l.hdr()->biBitCount;
      j["resolution_ppm"] = {l.hdr()->biXPelsPerMeter, l.hdr()->biYPelsPerMeter};
    }
    j["opens_as_bits"] = l.hdr()->biBitCount;
    long count = 0;
    if (colours && CountColours(dib.h, count) == 0) j["colours"] = count;
  }
  if (f.id == 8) {
    int frames = 0;
    if (MOXHANDLE head = TIVReadActiveGIFFile(path.c_str(), &frames)) FreeGifHead(head);
    j["frames"] = frames;
  }
  j["orientation"] = ExifOrientation(path);
  return kOk;
}

}  // namespace

int InfoJson(const std::string &arg, bool colours) {
  // The library reports through codes; only the JSON side can throw (out
  // of memory), which is a failed read of this file.
  try {
    nlohmann::json j = nlohmann::json::object();
    int rc = Fill(arg, colours, j);
    if (rc) return rc;
    printf("%s\n", j.dump().c_str());
    fflush(stdout);
    return kOk;
  } catch (...) {
    Message("%s: out of memory", arg.c_str());
    return kReadFailed;
  }
}

}  // namespace tivtool
