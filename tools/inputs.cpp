// Inputs: what a file holds by its signature, standard input through an
// exclusive temporary file, and a file named for another format opened as
// what it holds through a temporary name with the right extension.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "tool.h"

namespace tivtool {

// Turns a command-line argument into a path and a format the library can open. ResolveInput checks
// the file and compares its extension with what Sniff finds in the first bytes. Where they
// disagree, or the data comes from standard input, it makes a private folder holding a suitably
// named link or copy. The Input owns that folder and removes it when destroyed, so it must outlive
// the use of its path.
bool g_strict = false;

namespace {

// The names the user gave for the temporary paths opened in their place.
std::map<std::string, std::string> &ShownNames() {
  static std::map<std::string, std::string> names;
  return names;
}

std::string TempFolder() {
  const char *t = getenv("TMPDIR");
  std::string base = t && *t == '/' ? t : "/tmp";
  std::string tmpl = base + "/tiv-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy; on failure its
  // errno is left for the caller's message.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// The format a signature names, from the file's first bytes.
const char *SniffBytes(const unsigned char *b, size_t n) {
  // Lengths are passed because some signatures contain NUL bytes; a file too short for one simply
  // does not match.
  auto is = [&](size_t at, const char *s, size_t len) { return n >= at + len && memcmp(b + at, s, len) == 0; };
  if (is(0, "\x89PNG\r\n\x1a\n", 8)) return "PNG";
  if (is(0, "GIF87a", 6) || is(0, "GIF89a", 6)) return "GIF";
  if (is(0, "\xFF\xD8\xFF", 3)) return "JPEG";
  if (is(0, "II*\0", 4) || is(0, "MM\0*", 4)) return "TIFF";
  if (is(0, "8BPS", 4)) return "PSD";
  if (is(0, "FLKM", 4)) return "KLF";
  if (is(0, "BM", 2) && n >= 14) return "BMP";
  if (is(0, "\x01\0\0\0", 4) && is(40, " EMF", 4)) return "EMF";
  if (is(0, "\xD7\xCD\xC6\x9A", 4) || is(0, "\x01\0\x09\0", 4) || is(0, "\x02\0\x09\0", 4)) return "WMF";
  if (is(0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) return "FPX";
  if (is(2048, "PCD_IPI", 7)) return "PCD";
  // The first byte alone is just a line feed, so three more fields are tested, and only after the
  // longer signatures have failed.
  if (n >= 4 && b[0] == 0x0A && b[1] <= 5 && b[1] != 1 && b[2] <= 1 &&
      (b[3] == 1 || b[3] == 2 || b[3] == 4 || b[3] == 8))
    return "PCX";
  return "";
}

}  // namespace

std::string Sniff(const std::string &path, long &size) {
  size = -1;
  // The furthest signature is 7 bytes at offset 2048 and ends at 2055, so 2056 bytes cover them
  // all.
  unsigned char b[2056] = {};
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return "";
  size_t n = fread(b, 1, sizeof b, f);
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  fclose(f);
  return SniffBytes(b, n);
}

// The reference is to the argument itself or to the map entry, so it lasts only as long as the
// path passed in or the Input that registered it.
const std::string &Shown(const std::string &path) {
  auto it = ShownNames().find(path);
  return it == ShownNames().end() ? path : it->second;
}

// An empty temp means path is the user's own file and must stay. unlink removes a link, not its
// target, and comes first because rmdir takes only an empty folder.
Input::~Input() {
  if (temp.empty()) return;
  ShownNames().erase(path);
  unlink(path.c_str());
  rmdir(temp.c_str());
}

namespace {

// A temporary folder of our own holding `name`; false with a message.
bool MakeTempName(Input &in, const std::string &name) {
  in.temp = TempFolder();
  if (in.temp.empty()) {
    Message("cannot make a temporary folder: %s", strerror(errno));
    return false;
  }
  in.path = in.temp + "/" + name;
  ShownNames()[in.path] = in.shown;
  return true;
}

int FromStandardInput(Input &in) {
  in.shown = "standard input";
  std::string head(2056, '\0');
  size_t n = 0;
  // A pipe may hand over fewer bytes than asked, so reading goes on until the head is full or the
  // input ends; a single short read could miss the signature at 2048.
  while (n < head.size()) {
    ssize_t got = read(0, &head[n], head.size() - n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    n += static_cast<size_t>(got);
  }
  head.resize(n);
  const Format *f = FormatByName(SniffBytes(reinterpret_cast<const unsigned char *>(head.data()), n));
  if (!f || !f->readable) {
    Message("standard input: %s", n == 0 ? "empty" : "the format cannot be told from its content");
    return n == 0 ? kReadFailed : kUnknownFormat;
  }
  if (!MakeTempName(in, std::string("stdin.") + f->ext)) return kWriteFailed;
  int fd = open(in.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // The head is already consumed and cannot be read again from a pipe, so it is written before the
  // rest.
  bool ok = fd >= 0 && write(fd, head.data(), n) == static_cast<ssize_t>(n);
  char buf[65536];
  while (ok) {
    ssize_t got = read(0, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    ok = write(fd, buf, static_cast<size_t>(got)) == got;
  }
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok) {
    Message("standard input: cannot keep it in a temporary file: %s", strerror(errno));
    return kWriteFailed;
  }
  in.format = f;
  return kOk;
}

}  // namespace

int ResolveInput(const std::string &arg, Input &in) {
  in.shown = in.path = arg;
  if (arg == "-") return FromStandardInput(in);
  if (IsDirectory(arg)) {
    Message("%s: is a folder, not an image file", arg.c_str());
    return kMissing;
  }
  struct stat st;
  if (stat(arg.c_str(), &st) != 0) {
    Message("%s: no such file", arg.c_str());
    return kMissing;
  }
  if (!S_ISREG(st.st_mode)) {
    Message("%s: not a regular file", arg.c_str());
    return kMissing;
  }
  if (access(arg.c_str(), R_OK) != 0) {
    Message("%s: cannot read: %s", arg.c_str(), strerror(errno));
    return kReadFailed;
  }
  const std::string ext = Extension(arg);
  const Format *named = FormatByExtension(ext);
  long size;
  const Format *holds = g_strict ? nullptr : FormatByName(Sniff(arg, size));
  // Raw files are TIFF containers; a signature says nothing against them.
  if (holds && named && (holds == named || (named->id == 16384 && holds->id == 128))) holds = nullptr;
  if (holds && holds->readable) {
    if (named)
      Warn("%s: named as %s but holds a %s image; opened as %s (--strict refuses)", arg.c_str(), named->name,
           holds->name, holds->name);
    else if (!ext.empty())
      Warn("%s: extension '%s' is not an image format; it holds a %s image", arg.c_str(), ext.c_str(), holds->name);
    // The link lives in another folder, where a relative target such as a.png would be looked up
    // beside the link, so it needs the absolute path.
    char full[PATH_MAX];
    if (!realpath(arg.c_str(), full)) {
      Message("%s: %s", arg.c_str(), strerror(errno));
      return kReadFailed;
    }
    if (!MakeTempName(in, StripExtension(BaseName(arg)) + "." + holds->ext)) return kWriteFailed;
    if (symlink(full, in.path.c_str()) != 0) {
      Message("%s: cannot make a temporary name: %s", arg.c_str(), strerror(errno));
      return kWriteFailed;
    }
    in.format = holds;
    return kOk;
  }
  // Reached when the content names no other readable format, or was not looked at under --strict;
  // from here the extension alone decides.
  if (!named) {
    Message("%s: unknown format (extension '%s')", arg.c_str(), ext.c_str());
    return kUnknownFormat;
  }
  if (!named->readable && !named->writable) {
    Message("%s: %s is not supported by this build", arg.c_str(), named->name);
    return kUnsupported;
  }
  if (!named->readable) {
    Message("%s: %s files are written, not read: tiv cannot use one as an input", arg.c_str(), named->name);
    return kRefused;
  }
  in.format = named;
  return kOk;
}

}  // namespace tivtool
