// The format table as the library names it, and the formats command.
#include <cctype>
#include <cstdio>

#include "tool.h"

namespace tivtool {

// Builds the table on the first call and returns the same vector from then on, so the Format
// pointers handed out by the lookups below stay valid between calls. The ids are single bits from
// 1 to 32768, and ReadHeader and InfoOne branch on these numbers, so an id changed here must
// change there too.
const std::vector<Format> &Formats() {
  static const std::vector<Format> f = {
      {"KLF", 1, "klf", {"klf"}, true, kOptQuality},
      {"BMP", 2, "bmp", {"bmp", "dib", "rle"}, false, kOptDepth | kOptPalette | kOptDither | kOptCompress},
      {"JPEG", 4, "jpg", {"jpg", "jpeg", "jif", "jfif"}, false, kOptQuality | kOptProgressive},
      {"GIF", 8, "gif", {"gif"}, false, kOptDepth | kOptPalette | kOptDither | kOptInterlace | kOptTransparent},
      {"PCX", 16, "pcx", {"pcx"}, false, 0},
      {"PSD", 32, "psd", {"psd"}, true, 0, true, false},
      {"PNG", 64, "png", {"png"}, false, kOptDepth | kOptPalette | kOptDither | kOptInterlace},
      {"TIFF", 128, "tif", {"tif", "tiff"}, false, kOptCompress | kOptDepth},
      {"EPS", 256, "eps", {"eps"}, false, 0, false, true},
      {"PCD", 512, "pcd", {"pcd"}, false, 0, true, false},
      {"TGA", 1024, "tga", {"tga"}, false, kOptCompress},
      {"FPX", 2048, "fpx", {"fpx"}, false, kOptQuality, false, false},
      {"WMF", 4096, "wmf", {"wmf"}, false, 0, true, false},
      {"EMF", 8192, "emf", {"emf"}, false, 0, true, false},
      {"NEF", 16384, "nef", {"nef"}, false, 0, true, false},
      {"WBMP", 32768, "wbmp", {"wbmp"}, false, 0},
  };
  return f;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so a byte above 127 has to pass
  // through unsigned char first.
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Extension(const std::string &path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: "a.b/c" gives an empty string,
  // "x/Photo.JPG" gives "jpg".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return Lower(path.substr(dot + 1));
}

std::string BaseName(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string StripExtension(const std::string &name) {
  size_t dot = name.find_last_of('.');
  // A leading dot counts as part of the name, so ".png" stays whole; "a.tar.gz" loses its last
  // part and becomes "a.tar".
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Compares exactly, so ext must be lower case and without its dot, as Extension returns it.
const Format *FormatByExtension(const std::string &ext) {
  for (const Format &f : Formats())
    for (const char *e : f.exts)
      if (ext == e) return &f;
  return nullptr;
}

const Format *FormatByName(const std::string &name) {
  // Accepts a table name or an extension in either case: "Jpeg" and "JIF" both find the JPEG row.
  std::string n = Lower(name);
  for (const Format &f : Formats()) {
    if (Lower(f.name) == n) return &f;
    for (const char *e : f.exts)
      if (n == e) return &f;
  }
  return nullptr;
}

int CmdFormats(const Args &) {
  printf("%-6s %-24s %-5s %-6s %s\n", "name", "extensions", "read", "write", "layers kept");
  for (const Format &f : Formats()) {
    std::string e;
    for (const char *x : f.exts) e += std::string(e.empty() ? "" : ",") + x;
    printf("%-6s %-24s %-5s %-6s %s\n", f.name, e.c_str(), f.readable ? "yes" : "-", f.writable ? "yes" : "-",
           f.layered ? "yes" : "");
  }
  return kOk;
}

}  // namespace tivtool
