// tiv marker: the library's private data block in a JPEG file.
#include <cstdio>
#include <vector>

#include "commands.h"

namespace tivtool {

// Reads the private block of a JPEG file out to a file or standard output, or replaces it with the
// contents of a file. Both directions hold the whole block in memory, and the JPEG is chosen by
// its extension before the library is asked.
int CmdMarker(const Args &a) {
  const auto &p = a.positional;
  if (p.size() < 2 || (p[0] != "get" && p[0] != "set") || (p[0] == "set" && p.size() != 3) || p.size() > 3) {
    return UsageOf("marker");
  }
  const std::string &jpeg = p[1];
  if (!FileExists(jpeg)) {
    Message("%s: no such file", jpeg.c_str());
    return kMissing;
  }
  const Format *f = FormatByExtension(Extension(jpeg));
  if (!f || f->id != 4) {
    Message("%s: not a JPEG file name", jpeg.c_str());
    return kUnknownFormat;
  }
  if (p[0] == "get") {
    // With no buffer the call gives the block's size; the second call must then return that same
    // count, or nothing is written out.
    int n = TivReadOwnInfoFromJpgHeader(jpeg.c_str(), nullptr, 0);
    if (n <= 0) {
      Message("%s: no private block", jpeg.c_str());
      return kReadFailed;
    }
    std::vector<char> data(static_cast<size_t>(n));
    int got = TivReadOwnInfoFromJpgHeader(jpeg.c_str(), data.data(), n);
    if (got != n) {
      Message("%s: the private block cannot be read", jpeg.c_str());
      return kReadFailed;
    }
    FILE *out = p.size() == 3 ? fopen(p[2].c_str(), "wb") : stdout;
    if (!out || fwrite(data.data(), 1, data.size(), out) != data.size()) {
      Message("%s: write failed", p.size() == 3 ? p[2].c_str() : "standard output");
      if (out && out != stdout) fclose(out);
      return kWriteFailed;
    }
    // Buffered data may reach the disk only at fclose, so its result counts as part of the write.
    if (out != stdout && fclose(out) != 0) return kWriteFailed;
    return kOk;
  }
  FILE *in = fopen(p[2].c_str(), "rb");
  if (!in) {
    Message("%s: no such file", p[2].c_str());
    return kMissing;
  }
  std::vector<char> data;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) data.insert(data.end(), buf, buf + n);
  fclose(in);
  if (data.size() > 65521) {
    Message("%s: %zu bytes; the private block holds at most 65521", p[2].c_str(), data.size());
    return kRefused;
  }
  // This call reports success as 1, not 0. The size check above comes first, so an oversized block
  // leaves the JPEG untouched.
  if (TivWriteOwnInfoToJpgHeader(jpeg.c_str(), data.data(), static_cast<int>(data.size())) != 1) {
    Message("%s: cannot write the private block (not a JPEG file, or the file cannot be rewritten)", jpeg.c_str());
    return kWriteFailed;
  }
  return kOk;
}

}  // namespace tivtool
