// The GDI layer: handles, device contexts, stock objects, the virtual
// screen and fonts with their metrics.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/gdi.h"

namespace {

using namespace win;

// Checks the platform's GDI calls for the results that callers rely on: fixed screen measures, the
// rules for selecting and deleting objects, rounding, and font matching with its metrics. A
// drawing object is made, selected into a context, inspected, swapped out for a stock object and
// only then deleted, since deletion is refused while it is selected. Two tests compare the count
// of live objects before and after to catch leaks. Font builds the request they pass in; its
// structure starts zeroed and at most LF_FACESIZE - 1 characters are copied, so the name stays
// terminated.
win::LOGFONTA Font(const char *face, int height, int weight = FW_NORMAL) {
  LOGFONTA lf{};
  lf.lfHeight = height;
  lf.lfWeight = weight;
  std::strncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
  return lf;
}

TEST(GdiTest, ScreenReportsTheFixedVirtualScreen) {
  const HDC screen = GetDC(0);
  ASSERT_NE(screen, 0u);
  EXPECT_EQ(GetDeviceCaps(screen, HORZRES), 1920);
  EXPECT_EQ(GetDeviceCaps(screen, VERTRES), 1080);
  EXPECT_EQ(GetDeviceCaps(screen, LOGPIXELSX), 96);
  EXPECT_EQ(GetDeviceCaps(screen, LOGPIXELSY), 96);
  EXPECT_EQ(GetDeviceCaps(screen, BITSPIXEL), 32);
  // Millimetres that agree with 96 dots per inch to the nearest millimetre.
  EXPECT_EQ(GetDeviceCaps(screen, HORZSIZE), 508);
  // 1080 pixels at 96 per inch are 11.25 inches or 285.75 mm, which rounds to 286; 1920 pixels
  // give exactly 508.
  EXPECT_EQ(GetDeviceCaps(screen, VERTSIZE), 286);
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 1080);
  EXPECT_EQ(GetDC(5), 0u) << "only the screen has a window context";
  EXPECT_EQ(ReleaseDC(0, screen), 1);
  EXPECT_EQ(GetDeviceCaps(screen, HORZRES), 0) << "a released context is gone";
}

TEST(GdiTest, SelectionAndDeletionFollowTheRules) {
  // Taken before the first handle is made, so that the comparison at the end covers all objects of
  // this test.
  const long live = tiv_platform::LiveGdiObjects();
  const HDC screen = GetDC(0);
  const HDC dc = CreateCompatibleDC(screen);
  ASSERT_NE(dc, 0u);
  EXPECT_EQ(GetObjectType(dc), OBJ_MEMDC);
  EXPECT_EQ(GetCurrentObject(dc, OBJ_PEN), GetStockObject(BLACK_PEN));
  EXPECT_EQ(GetCurrentObject(dc, OBJ_BRUSH), GetStockObject(WHITE_BRUSH));
  EXPECT_EQ(GetCurrentObject(dc, OBJ_FONT), GetStockObject(SYSTEM_FONT));
  EXPECT_EQ(GetCurrentObject(dc, OBJ_PAL), GetStockObject(DEFAULT_PALETTE));
  // A new memory context holds a bitmap of its own, one pixel wide with one bit per pixel, until
  // another is selected.
  BITMAP bm{};
  ASSERT_EQ(GetObjectA(GetCurrentObject(dc, OBJ_BITMAP), sizeof bm, &bm), int(sizeof bm));
  EXPECT_EQ(bm.bmWidth, 1);
  EXPECT_EQ(bm.bmBitsPixel, 1);

  const HPEN pen = CreatePen(PS_DASH, 3, RGB(1, 2, 3));
  ASSERT_NE(pen, 0u);
  LOGPEN lp{};
  ASSERT_EQ(GetObjectA(pen, sizeof lp, &lp), int(sizeof lp));
  EXPECT_EQ(lp.lopnStyle, PS_SOLID) << "a wide plain pen draws solid";
  EXPECT_EQ(lp.lopnWidth.x, 3);
  EXPECT_EQ(lp.lopnColor, RGB(1, 2, 3));
  // SelectObject returns the object it replaces, so this also proves which pen was in place.
  EXPECT_EQ(SelectObject(dc, pen), GetStockObject(BLACK_PEN));
  EXPECT_EQ(DeleteObject(pen), 0) << "a selected object stays";
  EXPECT_EQ(SelectObject(dc, GetStockObject(NULL_PEN)), pen);
  EXPECT_EQ(DeleteObject(pen), 1);
  EXPECT_EQ(DeleteObject(pen), 0) << "a stale handle names nothing";
  EXPECT_EQ(GetObjectType(pen), 0u);
  EXPECT_EQ(DeleteObject(GetStockObject(WHITE_BRUSH)), 1) << "stock objects are never deleted";
  EXPECT_NE(GetObjectType(GetStockObject(WHITE_BRUSH)), 0u);
  // Both styles lie just past the defined ranges: pen styles end at 8 and hatch styles at 5.
  EXPECT_EQ(CreatePen(9, 1, 0), 0u);
  EXPECT_EQ(CreateHatchBrush(6, 0), 0u);
  EXPECT_EQ(SelectObject(dc, 0x12345), 0u);
  EXPECT_EQ(DeleteDC(dc), 1);
  EXPECT_EQ(DeleteDC(dc), 0);
  EXPECT_EQ(ReleaseDC(0, screen), 1);
  EXPECT_EQ(tiv_platform::LiveGdiObjects(), live) << "contexts take their own bitmap with them";
}

TEST(GdiTest, MulDivRoundsHalfAwayFromZero) {
  // Halves move away from zero: -5 / 2 is -2.5 and gives -3, 21 / -2 is -10.5 and gives -11. A
  // zero divisor gives -1, and so does a result too large for an int, as 0x40000000 * 4 is.
  struct Case {
    int n, num, den, want;
  } cases[] = {{12, 96, 96, 12}, {5, 1, 2, 3}, {-5, 1, 2, -3}, {7, 3, -2, -11}, {1, 1, 0, -1}, {0x40000000, 4, 1, -1}};
  for (const Case &c : cases) EXPECT_EQ(MulDiv(c.n, c.num, c.den), c.want) << c.n << "*" << c.num << "/" << c.den;
}

TEST(GdiTest, FontsMatchInstalledFacesAndRecordSubstitutions) {
  const HDC screen = GetDC(0);
  const HDC dc = CreateCompatibleDC(screen);
  // A name that differs only in case still counts as a match, and an empty name asks for no face,
  // so neither is a substitution.
  struct Case {
    const char *face;
    bool substituted;
  } cases[] = {{"DejaVu Sans", false}, {"dejavu serif", false}, {"Wingdings", true}, {"NoSuchFace Zzq", true}, {"", false}};
  for (const Case &c : cases) {
    // 12 points at 96 dots per inch are 12 * 96 / 72 = 16 pixels. The minus sign asks for that em
    // height; a positive value asks for the height of the whole cell.
    const LOGFONTA lf = Font(c.face, -MulDiv(12, GetDeviceCaps(screen, LOGPIXELSY), 72));
    const HFONT font = CreateFontIndirectA(&lf);
    ASSERT_NE(font, 0u) << c.face;
    tiv_platform::FontMatch match;
    ASSERT_TRUE(tiv_platform::GetFontMatch(font, &match));
    EXPECT_EQ(match.requested, c.face);
    EXPECT_FALSE(match.family.empty()) << "a face is always found: " << c.face;
    EXPECT_EQ(match.substituted, c.substituted) << c.face << " -> " << match.family;
    LOGFONTA back{};
    ASSERT_EQ(GetObjectA(font, sizeof back, &back), int(sizeof back));
    // The font gives back the request as it was made, even when another face stands in for it.
    EXPECT_EQ(back.lfHeight, -16);
    EXPECT_STREQ(back.lfFaceName, c.face);

    SelectObject(dc, font);
    TEXTMETRICA tm{};
    ASSERT_EQ(GetTextMetricsA(dc, &tm), 1);
    // A 16-pixel em: the cell is at least the em, the parts add up.
    EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent) << c.face;
    // The cell without its internal leading is the em, so this must give back the 16 pixels asked
    // for.
    EXPECT_EQ(tm.tmHeight - tm.tmInternalLeading, 16) << c.face;
    EXPECT_GE(tm.tmAscent, 11) << c.face;
    EXPECT_GT(tm.tmAveCharWidth, 3) << c.face;
    EXPECT_GE(tm.tmMaxCharWidth, tm.tmAveCharWidth) << c.face;
    EXPECT_GE(tm.tmExternalLeading, 0);
    SIZE ext{};
    ASSERT_EQ(GetTextExtentPoint32A(dc, "WWWW", 4, &ext), 1);
    SIZE one{};
    ASSERT_EQ(GetTextExtentPoint32A(dc, "W", 1, &one), 1);
    EXPECT_EQ(ext.cx, 4 * one.cx);
    EXPECT_EQ(ext.cy, tm.tmHeight);
    // The font has to leave the context first, or DeleteObject would refuse it.
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    EXPECT_EQ(DeleteObject(font), 1);
  }
  // A cell height (positive) is met by the whole cell.
  const LOGFONTA cell = Font("DejaVu Sans", 40);
  const HFONT font = CreateFontIndirectA(&cell);
  SelectObject(dc, font);
  TEXTMETRICA tm{};
  ASSERT_EQ(GetTextMetricsA(dc, &tm), 1);
  // One pixel of tolerance, since scaling a face to a whole cell height involves rounding.
  EXPECT_NEAR(tm.tmHeight, 40, 1);
  EXPECT_GT(tm.tmInternalLeading, 0);
  SelectObject(dc, GetStockObject(SYSTEM_FONT));
  DeleteObject(font);
  DeleteDC(dc);
  ReleaseDC(0, screen);
}

TEST(GdiTest, ManyThreadsMakeAndMeasureFonts) {
  const long live = tiv_platform::LiveGdiObjects();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 50; ++i) {
        const HDC dc = CreateCompatibleDC(0);
        // Neighbouring threads ask for different sizes at the same step: at i = 0 the first thread
        // wants 10 pixels and the last 13. Sizes run from 10 to 29.
        const LOGFONTA lf = Font(i % 2 ? "DejaVu Sans" : "Arial", -(10 + (i + t) % 20), i % 3 ? FW_BOLD : FW_NORMAL);
        const HFONT font = CreateFontIndirectA(&lf);
        const HGDIOBJ old = SelectObject(dc, font);
        TEXTMETRICA tm{};
        // Failures are only counted, so the clean-up below still runs and the live count stays
        // meaningful.
        if (!dc || !font || !old || !GetTextMetricsA(dc, &tm) || tm.tmHeight <= 0) ++failures;
        SelectObject(dc, old);
        DeleteObject(font);
        DeleteDC(dc);
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // Valid only after the joins, when no thread still holds objects.
  EXPECT_EQ(tiv_platform::LiveGdiObjects(), live);
}

}  // namespace
