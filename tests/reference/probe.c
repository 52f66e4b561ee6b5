/* Plays one metafile with the system's GDI the way the library's loaders do,
 * and writes what was drawn as a 24-bit BMP file. Built for 32-bit Windows
 * and run as the reference renderer.
 *
 *   probe emf  FILE WIDTH HEIGHT OUT.bmp   over 0xE6E6E6, record by record
 *   probe wmf  FILE WIDTH HEIGHT OUT.bmp   over white, played whole
 *
 * The size is the frame the library computed (its virtual screen); the
 * drawing surface is a 24-bit DIB section of that size. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static HENHMETAFILE OpenWmf(const char *name) {
  FILE *f = fopen(name, "rb");
  unsigned char h[22];
  long start = 0, size;
  unsigned char *data;
  HENHMETAFILE mf;
  if (!f) return NULL;
  if (fread(h, 1, 4, f) == 4 && h[0] == 0xD7 && h[1] == 0xCD && h[2] == 0xC6 && h[3] == 0x9A) start = 22;
  fseek(f, 0, SEEK_END);
  size = ftell(f) - start;
  if (size < 18) { fclose(f); return NULL; }
  data = (unsigned char *)malloc(size);
  fseek(f, start, SEEK_SET);
  if (!data || fread(data, 1, size, f) != (size_t)size) { fclose(f); free(data); return NULL; }
  fclose(f);
  {
    unsigned long words = data[6] | (data[7] << 8) | (data[8] << 16) | ((unsigned long)data[9] << 24);
    if (words * 2 < (unsigned long)size) size = (long)(words * 2);
  }
  mf = SetWinMetaFileBits(size, data, NULL, NULL);
  free(data);
  return mf;
}

static int CALLBACK PlayOne(HDC dc, HANDLETABLE *table, const ENHMETARECORD *r, int handles, LPARAM data) {
  if (r->iType == EMR_DELETEOBJECT && r->nSize >= 12) {
    DWORD i = r->dParm[0];
    if (i > 0 && i < (DWORD)handles && table->objectHandle[i]) {
      HGDIOBJ o = table->objectHandle[i];
      switch (GetObjectType(o)) {
        case OBJ_BRUSH: if (GetCurrentObject(dc, OBJ_BRUSH) == o) SelectObject(dc, GetStockObject(WHITE_BRUSH)); break;
        case OBJ_PEN: case OBJ_EXTPEN: if (GetCurrentObject(dc, OBJ_PEN) == o) SelectObject(dc, GetStockObject(BLACK_PEN)); break;
        case OBJ_FONT: if (GetCurrentObject(dc, OBJ_FONT) == o) SelectObject(dc, GetStockObject(SYSTEM_FONT)); break;
        case OBJ_PAL: if (GetCurrentObject(dc, OBJ_PAL) == o) SelectPalette(dc, (HPALETTE)GetStockObject(DEFAULT_PALETTE), FALSE); break;
      }
    }
  }
  PlayEnhMetaFileRecord(dc, table, r, handles);
  return 1;
}

int main(int argc, char **argv) {
  int wmf, w, h, stride;
  HENHMETAFILE mf;
  HDC screen, dc;
  BITMAPINFO bi;
  void *bits = NULL;
  HBITMAP bm;
  RECT rc;
  FILE *out;
  BITMAPFILEHEADER fh;
  if (argc != 6) { fprintf(stderr, "usage: probe emf|wmf FILE WIDTH HEIGHT OUT.bmp\n"); return 2; }
  wmf = strcmp(argv[1], "wmf") == 0;
  w = atoi(argv[3]);
  h = atoi(argv[4]);
  if (w <= 0 || h <= 0) return 2;
  mf = wmf ? NULL : GetEnhMetaFileA(argv[2]);
  if (!mf) mf = OpenWmf(argv[2]);
  if (!mf) { fprintf(stderr, "probe: cannot open %s\n", argv[2]); return 1; }
  screen = GetDC(NULL);
  dc = CreateCompatibleDC(screen);
  memset(&bi, 0, sizeof bi);
  bi.bmiHeader.biSize = 40;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  bm = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, NULL, 0);
  if (!bm) { fprintf(stderr, "probe: no DIB section\n"); return 1; }
  SelectObject(dc, bm);
  SetRect(&rc, 0, 0, w, h);
  if (wmf) {
    SelectObject(dc, GetStockObject(WHITE_BRUSH));
    PatBlt(dc, 0, 0, w, h, PATCOPY);
    SelectObject(dc, GetStockObject(NULL_PEN));
    Rectangle(dc, 0, 0, w, h);
    PlayEnhMetaFile(dc, mf, &rc);
  } else {
    HBRUSH b = CreateSolidBrush(0xE6E6E6);
    HPEN p = CreatePen(PS_SOLID, 1, 0xE6E6E6);
    HGDIOBJ ob = SelectObject(dc, b), op = SelectObject(dc, p);
    Rectangle(dc, 0, 0, w, h);
    SelectObject(dc, ob);
    SelectObject(dc, op);
    DeleteObject(b);
    DeleteObject(p);
    EnumEnhMetaFile(dc, mf, PlayOne, NULL, &rc);
  }
  GdiFlush();
  stride = ((w * 24 + 31) / 32) * 4;
  memset(&fh, 0, sizeof fh);
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof fh + 40;
  fh.bfSize = fh.bfOffBits + stride * h;
  out = fopen(argv[5], "wb");
  if (!out) return 1;
  bi.bmiHeader.biSizeImage = stride * h;
  fwrite(&fh, sizeof fh, 1, out);
  fwrite(&bi.bmiHeader, 40, 1, out);
  fwrite(bits, 1, stride * h, out);
  fclose(out);
  DeleteEnhMetaFile(mf);
  return 0;
}
