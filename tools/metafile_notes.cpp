// What a WMF or EMF file's playback could not draw as recorded: records
// skipped by type, EMF+ and OpenGL records, substituted fonts. The library's
// interface gives the picture only, so the tool plays the file once more on
// the same player (built into the tool) and reads its report.
#include "metafile/metafile.h"
#include "tool.h"

namespace tivtool {

std::vector<std::string> MetafileNotes(const std::string &path, const Format &f) {
  using namespace win;
  std::vector<std::string> notes;
  if (f.id != 4096 && f.id != 8192) return notes;
  tiv_metafile::PlaceableHeader placeable;
  const HENHMETAFILE mf = f.id == 4096 ? tiv_metafile::ReadWindowsMetafile(path.c_str(), &placeable)
                                       : tiv_metafile::OpenMetafileFile(path.c_str(), &placeable);
  if (!mf) return notes;
  // What is skipped or substituted does not depend on the size drawn at.
  const HDC screen = GetDC(0);
  const HDC dc = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = 40;
  bi.bmiHeader.biWidth = bi.bmiHeader.biHeight = 16;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  void *bits = nullptr;
  const HBITMAP bitmap = dc ? CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, 0, 0) : 0;
  if (bitmap) {
    const HGDIOBJ old = SelectObject(dc, bitmap);
    const RECT rect{0, 0, 16, 16};
    PlayEnhMetaFile(dc, mf, &rect);
    SelectObject(dc, old);
    DeleteObject(bitmap);
    tiv_metafile::PlaybackReport report;
    if (tiv_metafile::GetPlaybackReport(mf, &report)) notes = tiv_metafile::DescribeReport(report);
  }
  if (dc) DeleteDC(dc);
  ReleaseDC(0, screen);
  DeleteEnhMetaFile(mf);
  return notes;
}

}  // namespace tivtool
