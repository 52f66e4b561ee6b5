// The format table and everything that reads or changes it: extension
// lookup, default extensions, filter lists, and the exported functions that
// fill the host's combo boxes.
#include "dispatch/formats.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "core/lzw_switch.h"
#include "platform/windows.h"
#include "tiv.h"

namespace tiv {
namespace {

// Answers questions about file formats by scanning one process-wide table in row order: which
// format an extension means, what extension a format gets by default, and which entries a type
// list shows. Rows() fills the table on first use, and the lookups go through it, so changes by
// TivDefineFilter or TivDisableLzw show up in later answers. LoadFormatList builds a list, keeps
// it and sends it to a combo box. GetSelectFormat and GetSelectFormatString then use the box's
// selection as an index into that kept list, so LoadFormatList has to run first, and the latest
// call decides the list for whichever box is asked.
struct Row {
  int32_t id;
  char description[kFormatTextSize];
  char patterns[kFormatTextSize];
};

// Row order is the order of every list the library shows.
constexpr Row kInitialRows[kFormatRowCount] = {
    {0, "All Image Files",
     "*.klf;*.jpg;*.jpeg;*.jif;*.jfif;*.bmp;*.dib;*.rle;*.tif;*.tiff;*.gif;*.png;*.pcx;*.tga;*.fpx;*.psd;*.pcd;*.wmf;"
     "*.emf;*.wbmp"},
    {1, "Kelvanorium File (*.KLF)", "*.klf"},
    {4, "Jpeg File (*.JPG)", "*.jpg;*.jpeg;*.jif;*.jfif"},
    {2, "Windows Bitmap (*.BMP)", "*.bmp;*.dib;*.rle"},
    {128, "Tagged Image File (*.TIF)", "*.tif;*.tiff"},
    {8, "Compuserve GIF (*.GIF)", "*.gif"},
    {64, "Portable Network Graphics (*.PNG)", "*.png"},
    {16, "PC Paintbrush (*.PCX)", "*.pcx"},
    {1024, "Targa (*.TGA)", "*.tga"},
    {2048, "FlashPix (*.FPX)", "*.fpx"},
    {32, "Photoshop (*.PSD)", "*.psd"},
    {512, "Kodak Photo CD (*.PCD)", "*.pcd"},
    {256, "EPS (*.EPS)", "*.eps"},
    {4096, "Windows-format Meatfile (*.WMF)", "*.wmf"},
    {8192, "Windows enhanced-metafile (*.EMF)", "*.emf"},
    {16384, "Nikon RAW file (*.NEF)", "*.nef"},
    {32768, "Windows Bitmap (*.WBMP)", "*.wbmp"},
};

// "All" patterns once GIF is gone.
constexpr char kAllWithoutGif[] =
    "*.klf;*.jpg;*.jpeg;*.jif;*.jfif;*.bmp;*.dib;*.rle;*.tif;*.tiff;*.png;*.pcx;*.tga;*.fpx;*.psd;*.pcd;*.wmf;*.emf;"
    "*.nef;*.wbmp";

// Index of the GIF row in kInitialRows, counting "All" as 0. It has to follow any reordering of
// the rows.
constexpr int kGifRow = 5;

Row g_rows[kFormatRowCount] = {};

// The lists of the last LoadFormatList, read back by GetSelectFormat and
// GetSelectFormatString.
FilterList g_comboList;
std::mutex g_comboMutex;

// Filled once, on first use, however many threads ask at once.
Row *Rows() {
  // A static local is initialised exactly once, with other threads waiting, so later calls cannot
  // overwrite rows changed since.
  static const bool filled = [] {
    std::memcpy(g_rows, kInitialRows, sizeof g_rows);
    return true;
  }();
  (void)filled;
  return g_rows;
}

void CopyText(char *dest, const char *src, bool lower) {
  // Longer texts are cut to 1023 characters, which leaves room for the terminator.
  size_t n = std::min(std::strlen(src), kFormatTextSize - 1);
  for (size_t i = 0; i < n; ++i)
    dest[i] = lower ? static_cast<char>(std::tolower(static_cast<unsigned char>(src[i]))) : src[i];
  dest[n] = '\0';
}

void Append(FilterList &out, const Row &row) {
  if (out.count >= kFilterEntriesMax) return;
  out.ids[out.count] = row.id;
  CopyText(out.descriptions[out.count], row.description, false);
  CopyText(out.patterns[out.count], row.patterns, false);
  ++out.count;
}

}  // namespace

std::string ExtractExtension(std::string_view name) {
  // The test reads i before the decrement, so the last index looked at is 1: ".bmp" has no
  // extension, and an empty name never enters the loop.
  for (size_t i = name.size(); i-- > 1;)
    if (name[i] == '.') return std::string(name.substr(i + 1));
  return {};
}

int FormatFromExtension(std::string_view extension) {
  if (extension.empty()) return -1;
  std::string ext(extension);
  for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const Row *rows = Rows();
  // Starts past row 0, whose combined patterns would claim nearly every known extension with id 0.
  for (int r = 1; r < kFormatRowCount; ++r) {
    std::string_view patterns = rows[r].patterns;
    if (patterns.empty() || ext.size() > patterns.size()) continue;
    // The first matching row wins: "bmp" also occurs in "*.wbmp", but the BMP row comes earlier,
    // while "wbmp" is found only in the later row.
    if (patterns.find(ext) != std::string_view::npos) return rows[r].id;
  }
  return -1;
}

int FormatFromFileName(std::string_view fileName) { return FormatFromExtension(ExtractExtension(fileName)); }

std::string DefaultExtension(int id) {
  switch (id) {
    case kFormatJpeg: return ".jpg";
    case kFormatTiff: return ".tif";
    case kFormatBmp: return ".bmp";
  }
  if (id <= 0) return {};
  const Row *rows = Rows();
  for (int r = 0; r < kFormatRowCount; ++r) {
    if (rows[r].id != id) continue;
    std::string_view patterns = rows[r].patterns;
    if (patterns.size() < 2) return {};
    // Only the first pattern: a row redefined with several patterns must
    // not turn "x" into "x.png;*.apng".
    size_t end = patterns.find(';');
    // For "*.png;*.apng" the semicolon is at 5, so 4 characters from index 1 give ".png".
    return std::string(patterns.substr(1, end == std::string_view::npos ? end : end - 1));
  }
  return {};
}

const char *PatternOfFormat(int id) {
  // Keeps -1 from matching the slot freed by removing GIF.
  if (id < 0) return nullptr;
  const Row *rows = Rows();
  for (int r = 0; r < kFormatRowCount; ++r)
    if (rows[r].id == id) return rows[r].patterns;
  return nullptr;
}

int BuildFilterList(int mask, bool withAll, FilterList &out) {
  out.count = 0;
  const Row *rows = Rows();
  // Added separately because id 0 shares no bit with a mask. Mask 6 then gives JPEG before BMP, by
  // row order and not by bit value.
  if (withAll) Append(out, rows[0]);
  for (int r = 0; r < kFormatRowCount; ++r) {
    const Row &row = rows[r];
    // A negative id marks the slot freed by removing GIF; it has every bit.
    if (row.id <= 0 || (row.id & mask) == 0) continue;
    if (!LzwEnabled() && (row.id & kFormatGif)) continue;
    Append(out, row);
  }
  return out.count;
}

FormatRow GetFormatRow(int row) {
  if (row < 0 || row >= kFormatRowCount) return {-1, {}, {}};
  const Row &r = Rows()[row];
  // The texts are copied into strings, so the result outlives later table changes.
  return {r.id, r.description, r.patterns};
}

}  // namespace tiv

namespace tiv_test {
void ResetFormatTable() {
  std::memcpy(tiv::Rows(), tiv::kInitialRows, sizeof tiv::g_rows);
  tiv::g_comboList.count = 0;
  tiv::SetLzwEnabled(true);
}
}  // namespace tiv_test

using namespace tiv;

extern "C" {

TIV_API int TIV_CALL TivDefineFilter(int id, const char *description, const char *patterns) {
  // Id 0 is accepted, so the "All" row can be redefined too.
  if (id < 0 || !description || !patterns) return 0;
  Row *rows = Rows();
  for (int r = 0; r < kFormatRowCount; ++r) {
    if (rows[r].id != id) continue;
    CopyText(rows[r].description, description, false);
    // Stored in lower case because FormatFromExtension lowers only the extension it searches for.
    CopyText(rows[r].patterns, patterns, true);
    return 1;
  }
  return 0;
}

TIV_API void TIV_CALL TivDisableLzw(int on) {
  SetLzwEnabled(on == 0);
  if (on == 0) return;
  Row *rows = Rows();
  // After a removal this slot holds PNG, so a repeated call does not remove another row.
  if (rows[kGifRow].id == kFormatGif) {
    // The ranges overlap, hence memmove: rows 6 to 16 move down to 5 to 15, and the stale copy
    // left in row 16 is blanked below.
    std::memmove(&rows[kGifRow], &rows[kGifRow + 1], sizeof(Row) * (kFormatRowCount - kGifRow - 1));
    Row &last = rows[kFormatRowCount - 1];
    last.id = -1;
    last.description[0] = '\0';
    last.patterns[0] = '\0';
  }
  CopyText(rows[0].patterns, kAllWithoutGif, false);
}

TIV_API int TIV_CALL LoadFormatList(TIVHWND combo, int mask, int noAll) {
  if (!win::IsWindow(combo) || mask < 1) return 0;
  std::lock_guard<std::mutex> lock(g_comboMutex);
  // Zero entries are possible only without "All", when the mask matches no row.
  if (BuildFilterList(mask, noAll == 0, g_comboList) == 0) return 0;
  for (int i = 0; i < g_comboList.count; ++i)
    win::SendMessageA(combo, win::CB_ADDSTRING, 0, reinterpret_cast<win::LPARAM>(g_comboList.descriptions[i]));
  return 1;
}

TIV_API int TIV_CALL GetSelectFormat(TIVHWND combo, int) {
  if (!win::IsWindow(combo)) return -1;
  // CB_GETCURSEL gives -1 when nothing is selected, which the range check below turns away. The
  // index fits the kept list only if the box was empty before loading and does not sort.
  win::LRESULT sel = win::SendMessageA(combo, win::CB_GETCURSEL, 0, 0);
  std::lock_guard<std::mutex> lock(g_comboMutex);
  // Entries the host added beyond the kept list have no format.
  if (sel < 0 || sel >= g_comboList.count) return -1;
  return g_comboList.ids[sel];
}

TIV_API int TIV_CALL GetSelectFormatString(TIVHWND combo, char *buffer) {
  if (!buffer || !win::IsWindow(combo)) return 0;
  win::LRESULT sel = win::SendMessageA(combo, win::CB_GETCURSEL, 0, 0);
  std::lock_guard<std::mutex> lock(g_comboMutex);
  if (sel < 0 || sel >= g_comboList.count) return 0;
  // Patterns can take 1024 bytes with the terminator, and the caller's buffer must have room for
  // them.
  std::strcpy(buffer, g_comboList.patterns[sel]);
  return 1;
}

}  // extern "C"

extern "C" TIV_API int TIV_CALL TivIsLZWFile(const char *fileName) {
  if (!fileName) return 0;
  try {
    const int id = tiv::FormatFromFileName(fileName);
    if (id == tiv::kFormatGif) return 1;
    // GIF is settled by extension alone, but a TIFF may use other compression, so the file itself
    // is checked.
    return id == tiv::kFormatTiff && TivIsLZWTifFile(fileName) == 1 ? 1 : 0;
  } catch (...) {  // an extension that could not be held
    return 0;
  }
}
