// tiv convert: one file, or a batch into a folder with worker processes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "commands.h"

namespace tivtool {

namespace {

// Says once per file what the flat conversion leaves out, and asks for the
// metadata to be carried where the target has room for it.
void WarnDropped(const Args &a, const std::string &arg, const std::string &in, const Format &src,
                 const Format &target, SaveRequest &req) {
  if (src.id == 8 && !a.values.count("--frame")) {
    int frames = 0;
    if (MOXHANDLE head = TIVReadActiveGIFFile(in.c_str(), &frames)) FreeGifHead(head);
    if (frames > 1) Warn("%s: only the first of %d frames is kept (--frame N picks another)", arg.c_str(), frames);
  }
  HeaderFacts h;
  if (ReadHeader(in, src, h)) {
    if (h.alpha) Warn("%s: alpha is not kept (the picture is composited over white)", arg.c_str());
    if (h.bitsPerSample > 8) Warn("%s: %d-bit samples are reduced to 8 bits", arg.c_str(), h.bitsPerSample);
  }
  if (src.layered) Warn("%s: layers are flattened into one picture (--layered keeps them)", arg.c_str());
  if (a.flags.count("--strip")) return;
  const std::string kinds = MetadataKinds(in);
  if (kinds.empty()) return;
  if (target.id == 4 || target.id == 64) {
    req.metadataFrom = in;
    req.upright = a.flags.count("--auto-orient") > 0;
  } else {
    Warn("%s: its metadata (%s) is not carried into %s (--strip says to leave it out)", arg.c_str(), kinds.c_str(),
         target.name);
  }
}

int ConvertOne(const Args &a, const std::string &arg, const std::string &out, const Format *forced) {
  Input input;
  int rc = ResolveInput(arg, input);
  if (rc) return rc;
  const std::string &in = input.path;
  const Format *src = input.format;
  const Format *target = forced;
  if (!target) {
    target = FormatByExtension(Extension(out));
    if (!target && out == "-") {
      Message("writing to standard output needs --format");
      return kUsage;
    }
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
  if (a.values.count("--pcd-res")) {
    long index = 0;
    if (src->id != 512) {
      Message("--pcd-res is for Photo CD input");
      return kRefused;
    }
    if (!ParseInt(a.values.at("--pcd-res"), 0, 4, index)) {
      Message("--pcd-res must be 0 (Base/16) to 4 (16Base)");
      return kRefused;
    }
    g_pcdResolution = static_cast<int>(index);
  }
  bool layered = a.flags.count("--layered") > 0;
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
    if (target->id == 128 && a.values.count("--depth") && bits != 48 && bits != 16) {
      Message("%s: --depth %s asks for 16-bit samples, but the image has %d bits per pixel", arg.c_str(),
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
    FreeLayered(rec);
    return rc;
  }
  Dib dib(OpenFlat(in, *src, static_cast<int>(frame)));
  ClearBar();
  if (!dib.h) {
    ReportReadFailure(in, *src, static_cast<int>(frame));
    return g_interrupted ? kInterrupted : kReadFailed;
  }
  if (a.flags.count("--auto-orient")) {
    const int orientation = ExifOrientation(in);
    if (orientation > 1) {
      Dib upright(Orient24(dib.h, orientation));
      if (!upright.h) {
        Message("%s: out of memory while turning the image upright", arg.c_str());
        return kReadFailed;
      }
      MoxMemFree(dib.release());
      dib.h = upright.release();
    }
  }
  int bits = 24;
  {
    Locked l(dib.h);
    if (l.p) bits = l.hdr()->biBitCount;
  }
  SaveRequest req;
  rc = BuildSaveRequest(a, *target, bits, req);
  if (rc) return rc;
  WarnDropped(a, arg, in, *src, *target, req);
  for (const std::string &note : MetafileNotes(in, *src)) Message("%s: %s", arg.c_str(), note.c_str());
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
    auto [it, fresh] = seen.emplace(outName(in), in);
    if (!fresh) {
      Message("%s and %s would both be written to %s; convert them separately", it->second.c_str(), in.c_str(),
              it->first.c_str());
      return kUsage;
    }
  }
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
    for (size_t i = static_cast<size_t>(k); i < inputs.size(); i += static_cast<size_t>(jobs)) {
      int rc = ConvertOne(a, inputs[i], outName(inputs[i]), target);
      if (rc == kOk && listDone) printf("%s -> %s\n", inputs[i].c_str(), outName(inputs[i]).c_str());
      fflush(stdout);
      worst = std::max(worst, rc);
      if (g_interrupted) return static_cast<int>(kInterrupted);
    }
    return worst;
  };
  std::vector<pid_t> pids;
  g_quiet = true;
  fflush(stdout);
  int worst = kOk;
  for (long k = 0; k < jobs; ++k) {
    pid_t pid = fork();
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
    while (waitpid(p, &st, 0) < 0 && errno == EINTR) {
    }
    int rc = WIFEXITED(st) ? WEXITSTATUS(st) : kWriteFailed;
    worst = std::max(worst, rc);
  }
  return worst;
}

}  // namespace

int CmdConvert(const Args &a) {
  const Format *forced = nullptr;
  if (a.values.count("--format")) {
    forced = FormatByName(a.values.at("--format"));
    if (!forced) {
      Message("unknown format '%s'", a.values.at("--format").c_str());
      return kUnknownFormat;
    }
  }
  if (a.values.count("--out-dir")) {
    if (forced) {
      Message("--format names the format of one OUT; a batch with --out-dir takes --to FORMAT");
      return kUsage;
    }
    if (a.positional.empty()) {
      return UsageOf("convert");
    }
    return RunBatch(a, a.positional);
  }
  if (a.positional.size() != 2) {
    return UsageOf("convert");
  }
  if (a.values.count("-j") || a.values.count("--to")) {
    Message("-j and --to are for batch use with --out-dir");
    return kUsage;
  }
  return ConvertOne(a, a.positional[0], a.positional[1], forced);
}

}  // namespace tivtool
