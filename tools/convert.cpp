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
  // Giving --frame is a deliberate choice and silences the warning. Only the frame count is
  // wanted, so the head is freed at once; if the file cannot be read, frames stays 0 and nothing
  // is said.
  if (src.id == 8 && !a.values.count("--frame")) {
    int frames = 0;
    if (MOXHANDLE head = TIVReadActiveGIFFile(in.c_str(), &frames)) FreeGifHead(head);
    if (frames > 1) Warn("%s: only the first of %d frames is kept (--frame N picks another)", arg.c_str(), frames);
  }
  // A header that cannot be read only costs the warnings, not the conversion.
  HeaderFacts h;
  if (ReadHeader(in, src, h)) {
    if (h.alpha) Warn("%s: alpha is not kept (the picture is composited over white)", arg.c_str());
    if (h.bitsPerSample > 8) Warn("%s: %d-bit samples are reduced to 8 bits", arg.c_str(), h.bitsPerSample);
  }
  if (src.layered) Warn("%s: layers are flattened into one picture (--layered keeps them)", arg.c_str());
  // Comes after the picture warnings, which apply with --strip too; only the metadata part is
  // skipped.
  if (a.flags.count("--strip")) return;
  const std::string kinds = MetadataKinds(in);
  if (kinds.empty()) return;
  if (target.id == 4 || target.id == 64) {
    req.metadataFrom = in;
    // With --auto-orient the pixels have been turned by now. An orientation tag carried over
    // unchanged would make a viewer turn them again.
    req.upright = a.flags.count("--auto-orient") > 0;
  } else {
    Warn("%s: its metadata (%s) is not carried into %s (--strip says to leave it out)", arg.c_str(), kinds.c_str(),
         target.name);
  }
}

// --resize WxH (fit), WxH! (exactly) or N% (both sides), filtered; then
// --rotate 90, 180 or 270 degrees clockwise.
int ResizeAndRotate(const Args &a, const std::string &arg, Dib &dib) {
  int w = 0, h = 0;
  {
    // The block ends the lock before the handle is passed on to be resized or turned.
    Locked l(dib.h);
    if (!l.p) return kReadFailed;
    w = l.hdr()->biWidth;
    h = l.hdr()->biHeight;
  }
  if (a.values.count("--resize")) {
    std::string g = a.values.at("--resize");
    // Target size. For a plain WxH the tighter side decides: 400x300 into 100x100 compares 100 *
    // 300 with 100 * 400, so the width limits and the height is (2 * 300 * 100 + 400) / 800 = 75.
    // With "!" ParseBox has already filled in both sides, which is why that branch is empty.
    int tw = 0, th = 0;
    long percent = 0;
    if (!g.empty() && g.back() == '%' && ParseInt(g.substr(0, g.size() - 1), 1, 10000, percent)) {
      // Doubling before the division rounds to the nearest pixel: 333 at 50% is (33300 + 100) /
      // 200 = 167. The lower bound of 1 keeps a small side from vanishing, as 10 at 1% would.
      tw = std::max(1, static_cast<int>((2L * w * percent + 100) / 200));
      th = std::max(1, static_cast<int>((2L * h * percent + 100) / 200));
    } else if (!g.empty() && g.back() == '!' && ParseBox(g.substr(0, g.size() - 1), tw, th)) {
    } else if (ParseBox(g, tw, th)) {
      // Fit the box either way: the shorter ratio decides.
      if (static_cast<long>(tw) * h <= static_cast<long>(th) * w)
        th = std::max(1, static_cast<int>((2L * h * tw + w) / (2L * w)));
      else
        tw = std::max(1, static_cast<int>((2L * w * th + h) / (2L * h)));
    } else {
      Message("--resize takes WxH, WxH! or N%%");
      return kUsage;
    }
    // An unchanged size skips the filter, so the picture keeps its pixels and depth.
    if (tw != w || th != h) {
      // The new image is made before the old one is freed, so on failure dib still owns a whole
      // picture.
      Dib sized(Downscale24(dib.h, tw, th));
      if (!sized.h) {
        Message("%s: out of memory while resizing", arg.c_str());
        return kWriteFailed;
      }
      // Ownership moves in two steps: dib gives up the old handle to be freed, then takes the new
      // one from sized. Without the second release both objects would own the same image.
      MoxMemFree(dib.release());
      dib.h = sized.release();
    }
  }
  if (a.values.count("--rotate")) {
    const std::string &r = a.values.at("--rotate");
    // Orient24 takes EXIF orientation codes, in which 6, 3 and 8 mean a clockwise turn of 90, 180
    // and 270 degrees. 0 is no such code and marks a bad argument.
    const int orientation = r == "90" ? 6 : r == "180" ? 3 : r == "270" ? 8 : 0;
    if (!orientation) {
      Message("--rotate takes 90, 180 or 270");
      return kUsage;
    }
    Dib turned(Orient24(dib.h, orientation));
    if (!turned.h) {
      Message("%s: out of memory while rotating", arg.c_str());
      return kWriteFailed;
    }
    MoxMemFree(dib.release());
    dib.h = turned.release();
  }
  return kOk;
}

// Does one conversion and returns its exit code, for a single call and for each file of a batch.
// Options that depend on the formats are checked first, so a wrong one is refused before the
// picture is decoded. A null forced means that the extension of out decides.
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
    // The upper bound keeps the number within int for the casts below.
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
    // The choice travels through a process-wide variable, so it must be set before the file is
    // opened.
    g_pcdResolution = static_cast<int>(index);
  }
  bool layered = a.flags.count("--layered") > 0;
  if (layered && target->id == 4 && a.flags.count("--progressive")) {
    Message("--progressive is for flat JPEG output");
    return kRefused;
  }
  if (layered) {
    // Unlike dib below, rec has no owning object: each return after this point has to call
    // FreeLayered.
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
    // The request is built for the depth after flattening to 8-bit samples, so 48 counts as 24 and
    // 16 as 8.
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
    // 1 means already upright. The turn comes before --resize, so the box applies to the picture
    // as it is seen.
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
  if (int rc2 = ResizeAndRotate(a, arg, dib)) return rc2;
  // Read only now, because turning and resizing can change the depth.
  int bits = 24;
  {
    Locked l(dib.h);
    if (l.p) bits = l.hdr()->biBitCount;
  }
  SaveRequest req;
  rc = BuildSaveRequest(a, *target, bits, req);
  if (rc) return rc;
  // Must run before the save, as it also enters the metadata source in req; it follows the request
  // so that a refused conversion prints no warnings.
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
  long jobs = 1;
  if (a.values.count("-j") && !ParseInt(a.values.at("-j"), 1, 256, jobs)) {
    Message("-j takes a number from 1 to 256");
    return kUsage;
  }
  // An option the target never uses is said once, not once per file.
  {
    // Built only for its messages and result, with 24 assumed since no file is open yet. An error
    // ends the batch before the folder is created.
    SaveRequest probe;
    if (int rc = BuildSaveRequest(a, *target, 24, probe)) return rc;
  }
  auto outName = [&](const std::string &in) { return dir + "/" + StripExtension(BaseName(in)) + "." + target->ext; };
  // Two inputs with one output name would overwrite each other's result:
  // stop before anything is written.
  std::map<std::string, std::string> seen;
  for (const std::string &in : inputs) {
    // emplace keeps the earlier entry on a clash, so it->second is the first input: a/x.gif and
    // b/x.bmp both lead to x in the output folder.
    auto [it, fresh] = seen.emplace(outName(in), in);
    if (!fresh) {
      Message("%s and %s would both be written to %s; convert them separately", it->second.c_str(), in.c_str(),
              it->first.c_str());
      return kUsage;
    }
  }
  struct stat st;
  bool created = false;
  if (stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    Message("%s: not a folder", dir.c_str());
    return kWriteFailed;
  }
  if (!IsDirectory(dir)) {
    // Creates the last folder of the path only; its parents must exist.
    if (mkdir(dir.c_str(), 0777) != 0) {
      Message("%s: cannot create folder: %s", dir.c_str(), strerror(errno));
      return kWriteFailed;
    }
    created = true;
  }
  const bool quiet = g_quiet, noClobber = a.flags.count("--no-clobber") > 0;
  // Each file's result is one letter on a pipe: w written, s skipped, f failed.
  int fds[2];
  if (pipe(fds) != 0) {
    Message("cannot start the batch: %s", strerror(errno));
    return kWriteFailed;
  }
  long written = 0, skipped = 0, failed = 0;
  auto tally = [&](char c) {
    (c == 'w' ? written : c == 's' ? skipped : failed)++;
    if (g_tty && !quiet) {
      fprintf(stderr, "\r%ld of %zu", written + skipped + failed, inputs.size());
      fflush(stderr);
    }
  };
  // After a fork getpid() differs from this value, which is how share tells a worker from the
  // parent.
  const pid_t parent = getpid();
  // Works through every jobs-th input from k: with 3 jobs and 8 inputs, share 1 takes 1, 4 and 7.
  // A k beyond the inputs does nothing and returns kOk. The highest exit code is kept.
  auto share = [&](long k) {
    int worst = kOk;
    for (size_t i = static_cast<size_t>(k); i < inputs.size(); i += static_cast<size_t>(jobs)) {
      const std::string out = outName(inputs[i]);
      char result = 'w';
      if (noClobber && FileExists(out)) {
        result = 's';
        if (!quiet) printf("%s: skipped, %s exists\n", inputs[i].c_str(), out.c_str());
      } else {
        int rc = ConvertOne(a, inputs[i], out, target);
        if (rc == kOk && !quiet) printf("%s -> %s\n", inputs[i].c_str(), out.c_str());
        if (rc != kOk) result = 'f';
        worst = std::max(worst, rc);
      }
      // Workers end with _exit, which does not flush stdio, so lines still in the buffer would be
      // lost.
      fflush(stdout);
      // The parent counts its own results directly. It reads the pipe only after all shares are
      // handed out, so writing to it here could fill the pipe and block for good.
      if (getpid() == parent)
        tally(result);
      else if (write(fds[1], &result, 1) != 1)
        worst = std::max(worst, static_cast<int>(kWriteFailed));
      if (g_interrupted) return static_cast<int>(kInterrupted);
    }
    return worst;
  };
  int worst = kOk;
  std::vector<pid_t> pids;
  if (jobs == 1) {
    worst = share(0);
  } else {
    // The library's state is process-wide, so workers are processes. Worker
    // k takes inputs k, k + N, k + 2N, ...
    fflush(stdout);
    // stdout is flushed before the loop because each child inherits a copy of the buffer and would
    // print its contents again.
    for (long k = 0; k < jobs; ++k) {
      pid_t pid = fork();
      if (pid == 0) {
        g_tty = false;  // the parent shows the progress
        close(fds[0]);
        // _exit skips the exit handlers and static destructors inherited from the parent.
        _exit(share(k));
      }
      if (pid < 0) {
        // No worker for this share: do it here rather than leave it undone.
        Message("cannot start a worker (%s); converting its files in this process", strerror(errno));
        worst = std::max(worst, share(k));
        continue;
      }
      pids.push_back(pid);
    }
  }
  // read reports the end only when every write end is closed, so the parent must close its own or
  // the loop below would never finish.
  close(fds[1]);
  char c;
  while (true) {
    ssize_t got = read(fds[0], &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    tally(c);
  }
  close(fds[0]);
  if (g_tty && !quiet) fprintf(stderr, "\r\033[K");
  for (pid_t p : pids) {
    int status = 0;
    while (waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
    // A worker ended by a signal has no exit code and counts as kWriteFailed.
    worst = std::max(worst, WIFEXITED(status) ? WEXITSTATUS(status) : static_cast<int>(kWriteFailed));
  }
  // Inputs without a letter count as failed, including those left after an interrupt: 10 inputs
  // and 7 letters add 3.
  failed += static_cast<long>(inputs.size()) - (written + skipped + failed);  // a worker that died
  // Only a folder made by this run is removed, and rmdir leaves one that is not empty.
  if (created && written == 0) rmdir(dir.c_str());  // no empty folder left behind
  if (!quiet) fprintf(stderr, "tiv: %ld written, %ld skipped, %ld failed\n", written, skipped, failed);
  return g_interrupted ? static_cast<int>(kInterrupted) : worst;
}

}  // namespace

// Sorts out the two forms of the command. Options of the other form are refused, not ignored:
// --format in a batch, and -j or --to for a single file.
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
