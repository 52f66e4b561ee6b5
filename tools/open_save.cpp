// Opening and saving for every command: input checks, the reasons behind a
// failed read, the options of a save, and the write through a temporary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool.h"

namespace tivtool {

namespace {


// Frames of a GIF file, or -1 when they cannot be counted.
int CountGifFrames(const std::string &path) {
  int count = 0;
  MOXHANDLE head = TIVReadActiveGIFFile(path.c_str(), &count);
  if (!head) return -1;
  FreeGifHead(head);
  return count;
}

// Opens through the library with the options every open of the tool uses:
// the frame, and Photo CD mode 2 at resolution index 2 (colour Base), or
// mode 0 at the index of --pcd-res. The name buffer has
// room for an extension the library may append.
template <class Open>
MOXHANDLE OpenWith(Open open, const std::string &path, const Format &f, int frame) {
  std::vector<char> name(path.begin(), path.end());
  name.resize(path.size() + 16, 0);
  TivOptions o{};
  o.word[1] = frame;
  o.word[8] = g_pcdResolution < 0 ? 2 : 0;
  o.word[10] = g_pcdResolution < 0 ? 2 : g_pcdResolution;
  TivSetLastError(0);
  g_task = "reading " + BaseName(path);
  return open(name.data(), f.id, &o);
}

int CopyToStdout(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Message("standard output: %s", strerror(errno));
    return kWriteFailed;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < got;) {
      ssize_t put = write(1, buf + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      ok = put > 0;
      if (ok) done += put;
    }
    if (!ok) break;
  }
  close(fd);
  if (!ok) {
    Message("standard output: cannot write: %s", strerror(errno));
    return kWriteFailed;
  }
  return kOk;
}

// The library's own 8-bit reduction (palette and dither as asked) of a
// 24-bit image: written as an 8-bit BMP to an exclusive temporary and read
// back. 0 when it fails.
MOXHANDLE ReducedTo8Bits(MOXHANDLE dib, const TivOptions &opts, const std::string &dir) {
  std::string tmpl = dir + "/.tiv-XXXXXX.bmp";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.resize(name.size() + 17, 0);
  int fd = mkstemps(name.data(), 4);
  if (fd < 0) return 0;
  close(fd);
  TivOptions o = opts;
  o.word[3] = 8;
  MOXHANDLE out = 0;
  if (TivSaveFile(dib, name.data(), 2, &o) == 0) out = ImgReadDib(0, name.data());
  unlink(name.data());
  return out;
}

}  // namespace


// The library only answers "no image"; say which problem it most likely was.
void ReportReadFailure(const std::string &path, const Format &f, int frame) {
  const std::string &shown = Shown(path);
  long size;
  const std::string looks = Sniff(path, size);
  if (g_interrupted) {
    Message("%s: interrupted", shown.c_str());
  } else if (TivGetLastError() == -4) {
    Message("%s: out of memory while reading", shown.c_str());
  } else if (size == 0) {
    Message("%s: empty file", shown.c_str());
  } else if (f.id == 16384 && (looks.empty() || looks == "TIFF")) {
    // Raw files are TIFF containers: say what the browse library makes of it.
    RawFacts raw;
    if (AskRawFile(path, raw))
      Message("%s: cannot read as NEF (damaged or cut short)", shown.c_str());
    else
      Message("%s: cannot read as NEF: %s", shown.c_str(), raw.error.c_str());
  } else if (!looks.empty() && looks != f.name) {
    Message("%s: named as %s but holds a %s image (the reader is chosen by the extension)", shown.c_str(), f.name,
            looks.c_str());
  } else if (f.id == 8 && frame > 1) {
    int frames = CountGifFrames(path);
    if (frames >= 0 && frames < frame)
      Message("%s: --frame %d is past the last frame (the file has %d)", shown.c_str(), frame, frames);
    else
      Message("%s: cannot read frame %d as GIF (damaged or cut short)", shown.c_str(), frame);
  } else {
    // Where the library can read the header alone, tell a damaged header
    // from damaged image data.
    int w = 0, h = 0;
    bool header = false;
    if (f.id == 2) header = TivGetBmpFileSize(path.c_str(), &w, &h) == 1;
    if (f.id == 4) header = GetJpgSize(path.c_str(), &w, &h) == 0 && w > 0 && h > 0;
    if (header)
      Message("%s: the %s header reads (%dx%d) but the image cannot be read (damaged or cut short, or a %s kind "
              "this build does not read)",
              shown.c_str(), f.name, w, h, f.name);
    else
      Message("%s: cannot read as %s (damaged or cut short, or a %s kind this build does not read)", shown.c_str(),
              f.name, f.name);
  }
}

MOXHANDLE OpenFlat(const std::string &path, const Format &f, int frame) { return OpenWith(TivOpenFile, path, f, frame); }

MOXHANDLE OpenLayered(const std::string &path, const Format &f, int frame) {
  return OpenWith(TivOpenFileAsImage, path, f, frame);
}

MOXHANDLE OpenThumbnail(const std::string &path, const Format &f, int boxWidth, int boxHeight) {
  std::vector<char> name(path.begin(), path.end());
  name.resize(name.size() + 16, 0);
  TivSetLastError(0);
  g_task = "reading " + BaseName(path);
  return TivOpenFileThumbnail(name.data(), boxWidth, boxHeight, f.id, 0);
}


// Writes through a temporary file in the target's folder (created
// exclusively), renamed into place only on success.
int SaveThroughTemp(const std::string &out, const SaveRequest &req, MOXHANDLE dib, MOXHANDLE layered) {
  // "-" is standard output: written to a temporary first, then copied.
  const bool toStdout = out == "-";
  std::string dir = ".";
  size_t slash = out.find_last_of('/');
  if (toStdout) {
    const char *t = getenv("TMPDIR");
    dir = t && *t == '/' ? t : "/tmp";
  } else if (slash != std::string::npos) {
    dir = slash == 0 ? "/" : out.substr(0, slash);
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    Message("%s: cannot write: the folder %s does not exist", out.c_str(), dir.c_str());
    return kWriteFailed;
  }
  if (!S_ISDIR(st.st_mode)) {
    Message("%s: cannot write: %s is not a folder", out.c_str(), dir.c_str());
    return kWriteFailed;
  }
  if (IsDirectory(out)) {
    Message("%s: cannot write: a folder of that name is in the way", out.c_str());
    return kWriteFailed;
  }
  std::string suffix = std::string(".") + req.format->ext;
  std::string tmpl = dir + "/.tiv-XXXXXX" + suffix;
  std::vector<char> tmp(tmpl.begin(), tmpl.end());
  tmp.push_back(0);
  int fd = mkstemps(tmp.data(), static_cast<int>(suffix.size()));
  if (fd < 0) {
    int e = errno;
    Message("%s: cannot write into the folder %s: %s", out.c_str(), dir.c_str(), strerror(e));
    return kWriteFailed;
  }
  close(fd);
  tmp.resize(tmp.size() + 16, 0);
  TivOptions opts = req.options;
  int rc;
  TivSetLastError(0);
  g_task = "writing " + BaseName(out);
  if (req.progressive && !layered) {
    rc = TivDumpJpgFile(tmp.data(), dib, opts.word[0], 1);
  } else if (req.format->id == 64 && !layered) {
    // The PNG writer's own entry: interlaced only when asked, libpng's
    // adaptive choice among all five filters (the dispatch keeps Adam7 for
    // hosts). A palette image is made by the library's 8-bit reduction.
    Dib palette;
    if (req.palettePng) palette.h = ReducedTo8Bits(dib, opts, dir);
    rc = req.palettePng && !palette.h ? -4
                                      : TivDumpPngFile(tmp.data(), palette.h ? palette.h : dib, opts.word[4] ? 1 : 0, 5);
  } else if (req.bmpRle && !layered) {
    // The dispatch writes BMP rows as they are; run-length output goes
    // through the BMP writer's own entry, after the dispatch's depth
    // conversion when the depth changes.
    Dib converted;
    rc = 0;
    if (req.bmpConvert) {
      rc = TivSaveFile(dib, tmp.data(), req.format->id, &opts);
      if (rc == 0) converted.h = TivLoadBmpFileThumbnail(tmp.data(), 0, 0);
      if (rc == 0 && !converted.h) rc = -4;
    }
    if (rc == 0) rc = TivDumpBmpFile(tmp.data(), converted.h ? converted.h : dib, req.bmpRle);
  } else if (layered) {
    rc = TivSaveFileAsImage(layered, tmp.data(), req.format->id, req.haveOptions ? &opts : nullptr);
  } else {
    rc = TivSaveFile(dib, tmp.data(), req.format->id, req.haveOptions ? &opts : nullptr);
  }
  ClearBar();
  if (rc != 0 || g_interrupted) {
    unlink(tmp.data());
    if (g_interrupted) {
      Message("%s: interrupted; nothing written", out.c_str());
      return kInterrupted;
    }
    if (TivGetLastError() == -4)
      Message("%s: out of memory while writing %s", out.c_str(), req.format->name);
    else if (rc == -5)
      Message("%s: the %s writer does not accept this image kind", out.c_str(), req.format->name);
    else if (rc == -3)
      Message("%s: write failed", out.c_str());
    else
      Message("%s: cannot write %s (code %d: not supported by this build or for this image)", out.c_str(), req.format->name,
              rc);
    return kWriteFailed;
  }
  if (!req.metadataFrom.empty() && !CopyMetadata(req.metadataFrom, tmp.data(), req.upright))
    Warn("%s: the metadata of %s could not be carried", out.c_str(), Shown(req.metadataFrom).c_str());
  if (toStdout) {
    int rc2 = CopyToStdout(tmp.data());
    unlink(tmp.data());
    return rc2;
  }
  // The temporary stays private while it is written; the result gets the
  // permissions any new file would get.
  mode_t mask = umask(0);
  umask(mask);
  chmod(tmp.data(), 0666 & ~mask);
  if (rename(tmp.data(), out.c_str()) != 0) {
    Message("%s: cannot write: %s", out.c_str(), strerror(errno));
    unlink(tmp.data());
    return kWriteFailed;
  }
  return kOk;
}


// Palette kinds and dither codes mean different things per target depth.
int BuildSaveRequest(const Args &a, const Format &target, int sourceBits, SaveRequest &req) {
  req.format = &target;
  if (!target.writable) {
    Message("writing %s is not supported by this build", target.name);
    return kUnsupported;
  }
  TivOptions &o = req.options;
  o.word[0] = ImgGetJpgQuality();
  o.word[2] = 0;
  o.word[3] = sourceBits;
  o.word[6] = 3;  // the optimised adaptive palette ("best")
  o.word[7] = 1;
  struct Opt {
    const char *flag;
    unsigned bit;
  } known[] = {{"--depth", kOptDepth},          {"--palette", kOptPalette},     {"--dither", kOptDither},
               {"--quality", kOptQuality},      {"--compress", kOptCompress},   {"--interlace", kOptInterlace},
               {"--transparent", kOptTransparent}, {"--progressive", kOptProgressive}};
  // Only these writers take a layered record; any other would flatten it as
  // a plain save does.
  if (a.flags.count("--layered") && target.id != 1 && target.id != 4 && target.id != 8 && target.id != 128) {
    Message("option --layered means nothing for %s output (it has no layers; KLF, JPEG, GIF or TIFF take them)",
            target.name);
    return kRefused;
  }
  for (const Opt &k : known) {
    bool given = a.values.count(k.flag) || a.flags.count(k.flag);
    if (given && !(target.options & k.bit)) {
      Message("option %s means nothing for %s output", k.flag, target.name);
      return kRefused;
    }
    if (given) req.haveOptions = true;
  }
  // GIF defaults: the library's, except that a 24-bit image gets the
  // optimised palette rather than the median cut.
  if (target.id == 8 && !req.haveOptions && sourceBits != 24) return kOk;
  req.haveOptions = true;
  long depth = sourceBits;
  if (a.values.count("--depth")) {
    const std::string &d = a.values.at("--depth");
    std::vector<long> allowed = target.id == 128  ? std::vector<long>{48, 16}
                                : target.id == 8  ? std::vector<long>{4, 8}
                                : target.id == 64 ? std::vector<long>{8, 24}
                                                  : std::vector<long>{1, 4, 8, 24};
    if (!ParseInt(d, 1, 48, depth) || std::find(allowed.begin(), allowed.end(), depth) == allowed.end()) {
      Message("--depth %s is not a %s depth", d.c_str(), target.name);
      return kRefused;
    }
    if (target.id == 128 && !a.flags.count("--layered")) {
      Message("--depth %ld for TIFF needs --layered (16-bit samples)", depth);
      return kRefused;
    }
  } else if (target.id == 8 && sourceBits != 4 && sourceBits != 8) {
    depth = 8;
  }
  o.word[3] = static_cast<int32_t>(depth);
  if (target.id == 64 && depth == 8 && sourceBits == 24) req.palettePng = true;
  if (target.id == 64 && depth == 24 && sourceBits == 8) o.word[3] = 8;  // grey stays grey
  if (target.id == 2 && a.flags.count("--compress")) {
    if (depth != 8 && depth != 4) {
      Message("--compress for BMP needs 8 or 4 bits (RLE8 or RLE4), not %ld; add --depth 8 or --depth 4", depth);
      return kRefused;
    }
    req.bmpRle = depth == 8 ? 1 : 2;
    req.bmpConvert = depth != sourceBits;
  }
  if ((target.id == 2 && !(req.bmpRle && !req.bmpConvert)) || target.id == 8) {
    // The library's depth table: say which combination it refuses.
    bool ok = false;
    if (target.id == 2) {
      ok = (depth == 24 && (sourceBits == 8 || sourceBits == 24)) || (depth == 8 && (sourceBits == 8 || sourceBits == 24)) ||
           (depth == 4 && sourceBits == 24) || (depth == 1 && (sourceBits == 1 || sourceBits == 8 || sourceBits == 24));
    } else {
      ok = (depth == 4 && sourceBits == 24) || (depth == 8 && (sourceBits == 8 || sourceBits == 24));
    }
    if (!ok) {
      Message("%s at %ld bits cannot be made from a %d-bit image", target.name, depth, sourceBits);
      return kRefused;
    }
  }
  if (a.values.count("--palette")) {
    std::string p = a.values.at("--palette");
    int kind = -1;
    if (p == "adaptive") kind = 0;
    if (p == "best") kind = 3;
    if (depth == 8 && p == "cube216") kind = 1;
    if (depth == 8 && p == "cube252") kind = 2;
    if (depth == 4 && p == "std16") kind = 1;
    if (kind < 0 || (depth != 4 && depth != 8) || sourceBits != 24) {
      Message("--palette %s means nothing for %ld-bit output from a %d-bit image", p.c_str(), depth, sourceBits);
      return kRefused;
    }
    o.word[6] = kind;
  }
  if (a.values.count("--dither")) {
    std::string d = a.values.at("--dither");
    int code = -1;
    if (depth == 1) {
      if (d == "threshold" || d == "none") code = 0;
      if (d == "diffusion") code = 1;
      if (d == "dot") code = 2;
      if (d == "ordered") code = 3;
    } else if (depth == 4 || depth == 8) {
      if (d == "none") code = 0;
      if (d == "diffusion") code = 1;
      if (d == "ordered") code = 2;
    }
    if (code < 0 || (depth != 1 && sourceBits != 24)) {
      Message("--dither %s means nothing for %ld-bit output from a %d-bit image", d.c_str(), depth, sourceBits);
      return kRefused;
    }
    o.word[7] = code;
  }
  if (a.values.count("--quality")) {
    long q;
    if (!ParseInt(a.values.at("--quality"), 1, 100, q)) {
      Message("--quality must be 1 to 100");
      return kRefused;
    }
    o.word[0] = static_cast<int32_t>(q);
  }
  if (a.flags.count("--compress")) o.word[2] = 1;
  if (a.flags.count("--interlace")) o.word[4] = 1;
  if (a.values.count("--transparent")) {
    const std::string &c = a.values.at("--transparent");
    char *end = nullptr;
    unsigned long rgb = strtoul(c.c_str(), &end, 16);
    if (c.size() != 6 || *end || !std::all_of(c.begin(), c.end(), [](char ch) { return isxdigit(static_cast<unsigned char>(ch)) != 0; })) {
      Message("--transparent takes RRGGBB in hex");
      return kRefused;
    }
    o.word[5] = 1;
    o.word[11] = static_cast<int32_t>(((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF));
  }
  if (a.flags.count("--progressive")) req.progressive = true;
  return kOk;
}

bool ParseInt(const std::string &s, long lo, long hi, long &out) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  long v = strtol(s.c_str(), &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool ParseBox(const std::string &s, int &w, int &h) {
  size_t x = s.find_first_of("xX");
  long a, b;
  if (x == std::string::npos || !ParseInt(s.substr(0, x), 1, 65535, a) || !ParseInt(s.substr(x + 1), 1, 65535, b))
    return false;
  w = static_cast<int>(a);
  h = static_cast<int>(b);
  return true;
}

}  // namespace tivtool
