// Format identification: the process-wide format table, extensions, default
// extensions and the filter lists that file dialogs and combo boxes show.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tiv {

// Format ids: one bit per format; 0 stands for all formats in lists.
enum FormatId : int32_t {
  kFormatAll = 0,
  kFormatKlf = 1,
  kFormatBmp = 2,
  kFormatJpeg = 4,
  kFormatGif = 8,
  kFormatPcx = 16,
  kFormatPsd = 32,
  kFormatPng = 64,
  kFormatTiff = 128,
  kFormatEps = 256,
  kFormatPcd = 512,
  kFormatTga = 1024,
  kFormatFpx = 2048,
  kFormatWmf = 4096,
  kFormatEmf = 8192,
  kFormatNef = 16384,
  kFormatWbmp = 32768,
};

constexpr int kFormatRowCount = 17;
constexpr size_t kFormatTextSize = 1024;  // texts hold at most 1023 characters
constexpr int kFilterEntriesMax = 32;

// The text after the last "." at position 1 or later; empty when there is
// none or the name ends in ".". The name is not split at path separators.
std::string ExtractExtension(std::string_view fileName);
// The id of the first row after "All" whose patterns contain the extension
// (compared in lower case, with or without its dot) as a substring; -1 when
// none does or the extension is empty.
int FormatFromExtension(std::string_view extension);
// FormatFromExtension(ExtractExtension(fileName)).
int FormatFromFileName(std::string_view fileName);
// ".jpg", ".tif", ".bmp" for JPEG, TIFF, BMP; for other ids with a row the
// row's first pattern without its "*"; empty for 0, negative or unknown ids.
std::string DefaultExtension(int id);
// The patterns of the first row (row 0 included) with that id; nullptr for
// none. Valid until the table changes.
const char *PatternOfFormat(int id);

// The entries of a type list, as BuildFilterList makes them.
struct FilterList {
  int count = 0;
  int32_t ids[kFilterEntriesMax];
  char descriptions[kFilterEntriesMax][kFormatTextSize];
  char patterns[kFilterEntriesMax][kFormatTextSize];
};
// Fills out with the "All" entry (withAll) and then every row whose id
// shares a bit with mask, GIF left out while LZW is switched off. Returns
// the number of entries (out.count).
int BuildFilterList(int mask, bool withAll, FilterList &out);

// A row of the table as it stands (0 <= row < kFormatRowCount).
struct FormatRow {
  int32_t id;
  std::string description;
  std::string patterns;
};
FormatRow GetFormatRow(int row);

}  // namespace tiv

namespace tiv_test {
// Restores the initial table, the LZW switch and the combo-box lists.
void ResetFormatTable();
}  // namespace tiv_test
