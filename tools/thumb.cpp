// tiv thumb: a thumbnail that fits a box.
#include "commands.h"

namespace tivtool {

ThumbStyle ThumbStyleOf(const Args &a) {
  ThumbStyle s;
  s.fast = a.flags.count("--fast") > 0;
  s.orient = a.flags.count("--no-auto-orient") == 0;
  return s;
}

int CmdThumb(const Args &a) {
  int bw = 160, bh = 160;
  if (a.positional.size() != 2) return UsageOf("thumb");
  if (a.values.count("--box") && !ParseBox(a.values.at("--box"), bw, bh)) {
    Message("--box takes WxH");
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
  Dib dib(MakeThumbnail(a.positional[0], *src, bw, bh, ThumbStyleOf(a)));
  ClearBar();
  if (!dib.h) {
    ReportReadFailure(a.positional[0], *src);
    return g_interrupted ? kInterrupted : kReadFailed;
  }
  int bits = 24;
  {
    Locked l(dib.h);
    if (!l.p) {
      Message("%s: out of memory", a.positional[0].c_str());
      return kReadFailed;
    }
    bits = l.hdr()->biBitCount;
  }
  SaveRequest req;
  rc = BuildSaveRequest(a, *target, bits, req);
  if (rc) return rc;
  return SaveThroughTemp(a.positional[1], req, dib.h, 0);
}

}  // namespace tivtool
