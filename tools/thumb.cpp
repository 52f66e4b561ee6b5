// tiv thumb: a thumbnail that fits a box.
#include "commands.h"

namespace tivtool {

// The two switches have opposite defaults: fast stays off until --fast is given, while orient
// stays on until --no-auto-orient is given.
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
  Input input;
  int rc = ResolveInput(a.positional[0], input);
  if (rc) return rc;
  const Format *src = input.format;
  const Format *target = a.values.count("--format") ? FormatByName(a.values.at("--format"))
                                                    : FormatByExtension(Extension(a.positional[1]));
  // Tested before the general case below, so that "-" without --format gets advice on what to add
  // rather than a complaint about an unknown format.
  if (!target && a.positional[1] == "-" && !a.values.count("--format")) {
    Message("writing to standard output needs --format");
    return kUsage;
  }
  if (!target) {
    Message("%s: unknown output format", a.positional[1].c_str());
    return kUnknownFormat;
  }
  Dib dib(MakeThumbnail(input.path, *src, bw, bh, ThumbStyleOf(a)));
  ClearBar();
  if (!dib.h) {
    ReportReadFailure(input.path, *src);
    return g_interrupted ? kInterrupted : kReadFailed;
  }
  // The inner block ends the lock before the save is given the handle; the depth read there
  // decides which save options BuildSaveRequest accepts.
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
