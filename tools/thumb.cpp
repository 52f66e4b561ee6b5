// tiv thumb: a thumbnail that fits a box.
#include "commands.h"

namespace tivtool {

int CmdThumb(const Args &a) {
  int bw, bh;
  if (a.positional.size() != 2 || !a.values.count("--box") || !ParseBox(a.values.at("--box"), bw, bh)) {
    return UsageOf("thumb");
  }
  const Format *src = nullptr;
  int rc = CheckInput(a.positional[0], &src);
  if (rc) return rc;
  const Format *target = FormatByExtension(Extension(a.positional[1]));
  if (!target) {
    Message("%s: unknown output format", a.positional[1].c_str());
    return kUnknownFormat;
  }
  Dib dib(OpenThumbnail(a.positional[0], *src, bw, bh));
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
  FitInBox(w, h, bw, bh, tw, th);
  if (tw != w || th != h) {
    Dib small(Resample24(dib.h, tw, th));
    if (!small.h) {
      Message("%s: out of memory for the thumbnail", a.positional[0].c_str());
      return kWriteFailed;
    }
    MoxMemFree(dib.release());
    dib.h = small.release();
    bits = 24;
  }
  SaveRequest req;
  rc = BuildSaveRequest(Args{}, *target, bits, req);
  if (rc) return rc;
  return SaveThroughTemp(a.positional[1], req, dib.h, 0);
}

}  // namespace tivtool
