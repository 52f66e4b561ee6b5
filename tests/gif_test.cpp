// GIF reader and writer: frame images, extensions, the frame list, the
// logical-screen form, the LZW coder both ways, damaged input and faults.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/internal.h"
#include "core/lzw_switch.h"
#include "support/testing.h"

namespace {

// ---- a small GIF builder -----------------------------------------------------

std::string Le16s(int v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }

// Colour table bytes for 2^bits entries (missing ones black); colours 0xRRGGBB.
std::string Table(const std::vector<uint32_t> &colours, int bits) {
  // Missing entries become 0x000000, so a colour list may be shorter than the table size the
  // header declares. Each cast keeps the low eight bits, which puts the bytes out as red, green,
  // blue.
  std::string t;
  for (int i = 0; i < (1 << bits); ++i) {
    uint32_t c = i < static_cast<int>(colours.size()) ? colours[i] : 0;
    t += static_cast<char>(c >> 16);
    t += static_cast<char>(c >> 8);
    t += static_cast<char>(c);
  }
  return t;
}

// Builds the 13 bytes of signature and screen descriptor, then the global table. With an empty
// `global` the flags byte is 0, no table follows and `bits` is ignored, though the background
// index is still written. With bits 2 the flags are 0x81 and the table adds 12 bytes, so the first
// block starts at offset 25.
std::string Header(int w, int h, const std::vector<uint32_t> &global, int bits, int background = 0,
                   const char *sig = "GIF89a") {
  std::string s = sig;
  s += Le16s(w) + Le16s(h);
  s += static_cast<char>(global.empty() ? 0 : 0x80 | (bits - 1));
  s += static_cast<char>(background);
  // Appended as a char because appending the literal "\0" would add nothing: a C string ends at
  // its first NUL.
  s += '\0';
  if (!global.empty()) s += Table(global, bits);
  return s;
}

// Builds the whole 8-byte graphic control extension, a size the offset arithmetic in the tests
// counts on. The disposal sits above bit 1 and the transparency flag is bit 0, so Gce(true, 3, 2,
// 25) has flags 0x09.
std::string Gce(bool transparent, int index, int disposal = 0, int delay = 0) {
  std::string s = "\x21\xF9\x04";
  s += static_cast<char>((disposal << 2) | (transparent ? 1 : 0));
  s += Le16s(delay);
  s += static_cast<char>(index);
  s += '\0';
  return s;
}

// Packs data into sub-blocks of at most `chunk` bytes and a terminator.
std::string SubBlocks(const std::string &data, size_t chunk = 255) {
  // `chunk` must be from 1 to 255: the length has to fit one byte, and 0 would make the loop run
  // for ever. Empty data gives just the terminator.
  std::string s;
  for (size_t i = 0; i < data.size(); i += chunk) {
    size_t n = std::min(chunk, data.size() - i);
    s += static_cast<char>(n);
    s += data.substr(i, n);
  }
  return s + '\0';
}

// Packs codes into bytes, least significant bit first.
struct CodePacker {
  // Between calls `acc` holds fewer than 8 pending bits, counted by `bits`. Putting 4 and then 1
  // at size 3 leaves acc = 4 | (1 << 3) = 12 with 6 bits pending; the next code completes the
  // first byte.
  std::string bytes;
  uint64_t acc = 0;
  int bits = 0;
  void put(int code, int size) {
    // The code must fit in `size` bits, since nothing masks it and a larger value would spill into
    // the bits of the next code.
    acc |= static_cast<uint64_t>(code) << bits;
    bits += size;
    while (bits >= 8) {
      bytes += static_cast<char>(acc & 0xFF);
      acc >>= 8;
      bits -= 8;
    }
  }
  // The packed bytes, a last partial byte included.
  std::string done() const { return bits ? bytes + static_cast<char>(acc & 0xFF) : bytes; }
};

// LZW data that codes every pixel as a literal, with a clear code often
// enough that the code size never grows. `codes` may be given instead.
std::string LiteralLzw(int minCode, const std::vector<uint8_t> &pixels, bool leadingClear = true,
                       const std::vector<int> &codes = {}) {
  // All codes here are written at one width. For minCode 2 that means clear 4, end-of-information
  // 5 and 3-bit codes.
  const int clear = 1 << minCode, eoi = clear + 1, size = minCode + 1;
  std::vector<int> seq;
  if (!codes.empty()) {
    seq = codes;
  } else {
    // The first literal after a clear defines no entry, so n literals bring the free code to clear
    // + 1 + n. With n = clear - 2 it stops at 2 * clear - 1, one short of where the width grows.
    // For minCode 2 that allows two literals per clear, with the free code at 7. minCode must be
    // at least 2, as 1 gives a run of 0 and a modulo by zero.
    const size_t run = clear - 2;
    for (size_t i = 0; i < pixels.size(); ++i) {
      // Without `leadingClear` just the clear before pixel 0 is dropped; those between later runs
      // stay, because the width still depends on them.
      if ((i % run == 0) && (i || leadingClear)) seq.push_back(clear);
      seq.push_back(pixels[i]);
    }
    seq.push_back(eoi);
  }
  CodePacker out;
  for (int c : seq) out.put(c, size);
  return static_cast<char>(minCode) + SubBlocks(out.done());
}

// Describes one image for Image() to encode. Nothing checks that `pixels` has w * h entries: a
// non-interlaced frame may hold fewer, and the stream then ends early, while an interlaced one
// must be complete because its rows are copied by offset.
struct Frame {
  int left = 0, top = 0, w = 1, h = 1;
  std::vector<uint8_t> pixels;  // image order, top row first
  std::vector<uint32_t> local;
  // Read just when `local` is not empty, and must then be 1 to 8, because the descriptor stores it
  // less one in three bits.
  int localBits = 0;
  bool interlaced = false;
  int minCode = 0;  // 0: from the table size
};

// Writes the descriptor, the optional local table and the coded pixels. `globalBits` does not
// reach the descriptor; it picks the code size for a frame that has no local table and no explicit
// `minCode`.
std::string Image(const Frame &f, int globalBits) {
  std::string s = "\x2C";
  s += Le16s(f.left) + Le16s(f.top) + Le16s(f.w) + Le16s(f.h);
  uint8_t flags = f.interlaced ? 0x40 : 0;
  if (!f.local.empty()) flags |= 0x80 | (f.localBits - 1);
  s += static_cast<char>(flags);
  if (!f.local.empty()) s += Table(f.local, f.localBits);
  std::vector<uint8_t> stream;
  if (f.interlaced) {
    // Rows go out in the four GIF passes: every 8th from 0, every 8th from 4, every 4th from 2,
    // every 2nd from 1. For 11 rows the order is 0 8, 4, 2 6 10, 1 3 5 7 9.
    for (int start : {0, 4, 2, 1})
      for (int y = start; y < f.h; y += (start == 0 || start == 4) ? 8 : start == 2 ? 4 : 2)
        stream.insert(stream.end(), f.pixels.begin() + y * f.w, f.pixels.begin() + (y + 1) * f.w);
  } else {
    stream = f.pixels;
  }
  int bits = f.local.empty() ? globalBits : f.localBits;
  // GIF does not go below a code size of 2, so a two-colour frame also uses 2.
  int minCode = f.minCode ? f.minCode : std::max(2, bits);
  return s + LiteralLzw(minCode, stream);
}

// Gives repeatable indices below `colours`. The row number enters the sum, so rows differ and a
// swapped or misplaced row shows up in a comparison; `seed` tells frames of the same shape apart.
std::vector<uint8_t> Pattern(int w, int h, int colours, int seed = 0) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h);
  for (int i = 0; i < w * h; ++i) p[i] = static_cast<uint8_t>(((i * 7 + i / w * 3 + seed) ^ (i >> 3)) % colours);
  return p;
}

// Starts at 0x102030, so even Ramp(256) is not the grey ramp the reader turns into a 24-bit image,
// and tests that compare indices keep a palette.
std::vector<uint32_t> Ramp(int n, uint32_t mul = 0x010203) {
  std::vector<uint32_t> c;
  for (int i = 0; i < n; ++i) c.push_back((i * mul + 0x102030) & 0xFFFFFF);
  return c;
}

// ---- helpers ---------------------------------------------------------------------

std::string WriteTemp(const std::string &bytes, const std::string &name = "t.gif") {
  // One directory serves all calls, so writing the same name again replaces the earlier file.
  // Tests that need two files at once pass different names.
  static std::string dir = tt::TempDir();
  std::string path = dir + "/" + name;
  tt::WriteFileBytes(path, bytes);
  return path;
}

MOXHANDLE LoadBytes(const std::string &bytes, int frame, bool onScreen = false) {
  return tt::LoadFromBytes(bytes, [&](FILE *f) { return onScreen ? TivLoadGifG(f, frame) : TivLoadGif(f, frame); });
}

// Copies each node while it is locked, then takes the next handle from the copy. The `image`
// handles in the copies still belong to the list, so they can be used until FreeGifHead and must
// not be freed one by one.
std::vector<GifFrameNode> Nodes(MOXHANDLE head) {
  std::vector<GifFrameNode> v;
  for (MOXHANDLE h = head; h;) {
    tiv::HandleLock lk(h);
    v.push_back(*lk.as<GifFrameNode>());
    h = v.back().next;
  }
  return v;
}

// Returns the bytes rather than the path, because the next call reuses out.gif. The return code is
// checked with EXPECT, so a failed dump still yields whatever the file holds.
std::string Dump(MOXHANDLE dib, int interlace = 0, int transparent = 0, uint32_t colour = 0) {
  std::string path = WriteTemp("", "out.gif");
  int rc = TivDumpGifFile(path.c_str(), dib, interlace, transparent, colour);
  EXPECT_EQ(rc, 0);
  return tt::ReadFileBytes(path);
}

using GifReadTest = tt::LeakCheckedTest;
using GifWriteTest = tt::LeakCheckedTest;
using GifDamageTest = tt::LeakCheckedTest;

// ---- reading ---------------------------------------------------------------------

TEST_F(GifReadTest, DepthAndTableFollowTheColourTableSize) {
  // The depth is the smallest of 1, 4 and 8 bits that holds the table size, while clrUsed keeps
  // the real entry count: a 3-bit table gives a 4-bit image with 8 colours.
  struct Case {
    int tableBits, depth;
  } cases[] = {{1, 1}, {2, 4}, {3, 4}, {4, 4}, {5, 8}, {6, 8}, {8, 8}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tableBits);
    const int n = 1 << c.tableBits;
    Frame f;
    f.w = 13;
    f.h = 7;
    f.pixels = Pattern(f.w, f.h, n);
    std::vector<uint32_t> colours = Ramp(n, 0x030507);
    MOXHANDLE dib = LoadBytes(Header(13, 7, colours, c.tableBits) + Image(f, c.tableBits) + ";", 1);
    ASSERT_NE(dib, 0u);
    tt::DibInfo info = tt::GetInfo(dib);
    EXPECT_EQ(info.bits, c.depth);
    EXPECT_EQ(info.clrUsed, static_cast<uint32_t>(n));
    EXPECT_EQ(tt::DibIndices(dib), f.pixels);
    for (int i = 0; i < n; ++i) EXPECT_EQ(tt::TableEntry(dib, i), colours[i]);
    tiv::HandleLock lk(dib);
    const TivBitmapInfoHeader *bi = lk.header();
    EXPECT_EQ(bi->biSize, 40u);
    // Rows are padded to 4 bytes. At 4 bits, 13 pixels need 7 bytes and take 8, so seven rows make
    // 56.
    EXPECT_EQ(bi->biSizeImage, tiv::DibRowSizeUnchecked(13, c.depth) * 7u);
    EXPECT_EQ(bi->biXPelsPerMeter, 0);
    EXPECT_EQ(bi->biClrImportant, 0u);
    // The lock ends before the block is freed, and `bi` points into that block, so nothing may use
    // it from here on.
    lk.reset();
    MoxMemFree(dib);
  }
}

TEST_F(GifReadTest, GreyRampBecomes24BitOtherTablesStayPalette) {
  std::vector<uint32_t> grey;
  for (int i = 0; i < 256; ++i) grey.push_back(i * 0x010101u);
  Frame f;
  f.w = 9;
  f.h = 5;
  f.pixels = Pattern(9, 5, 256);
  // Multiplying by an odd number modulo 256 keeps different indices different and spreads them
  // over the whole ramp, so the expected greys are not all dark.
  for (auto &p : f.pixels) p = static_cast<uint8_t>(p * 37);
  MOXHANDLE dib = LoadBytes(Header(9, 5, grey, 8) + Image(f, 8) + ";", 1);
  ASSERT_NE(dib, 0u);
  EXPECT_EQ(tt::GetInfo(dib).bits, 24);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 9; ++x) EXPECT_EQ(tt::DibPixel(dib, x, y), f.pixels[y * 9 + x] * 0x010101u);
  MoxMemFree(dib);

  // A single blue value off by one is enough to keep the image at 8 bits, so the ramp test has to
  // be exact.
  grey[7] = 0x070708;  // one entry off the ramp
  dib = LoadBytes(Header(9, 5, grey, 8) + Image(f, 8) + ";", 1);
  ASSERT_NE(dib, 0u);
  EXPECT_EQ(tt::GetInfo(dib).bits, 8);
  EXPECT_EQ(tt::DibIndices(dib), f.pixels);
  MoxMemFree(dib);
}

TEST_F(GifReadTest, FramesLocalTablesInterlaceAndFrameNumbers) {
  const std::vector<uint32_t> global = Ramp(4), local = Ramp(16, 0x0A0B0C);
  // The middle frame differs from its neighbours in table, depth of colour and row order. The
  // third one shows that the local table and the interlace flag end with their own frame.
  Frame a, b, c;
  a.w = 6, a.h = 11, a.pixels = Pattern(6, 11, 4);
  b.w = 5, b.h = 19, b.pixels = Pattern(5, 19, 16, 3), b.local = local, b.localBits = 4, b.interlaced = true;
  c.w = 3, c.h = 2, c.pixels = Pattern(3, 2, 4, 1);  // global table again
  std::string file = Header(20, 20, global, 2) + Image(a, 2) + Gce(true, 2) + Image(b, 2) + Image(c, 2) + ";";
  MOXHANDLE f1 = LoadBytes(file, 1), f2 = LoadBytes(file, 2), f3 = LoadBytes(file, 3);
  ASSERT_TRUE(f1 && f2 && f3);
  EXPECT_EQ(tt::DibIndices(f1), a.pixels);
  EXPECT_EQ(tt::DibIndices(f2), b.pixels);
  EXPECT_EQ(tt::DibIndices(f3), c.pixels);
  EXPECT_EQ(tt::GetInfo(f2).clrUsed, 16u);
  EXPECT_EQ(tt::TableEntry(f2, 9), local[9]);
  EXPECT_EQ(tt::GetInfo(f3).clrUsed, 4u);
  EXPECT_EQ(tt::TableEntry(f3, 3), global[3]);
  for (MOXHANDLE h : {f1, f2, f3}) MoxMemFree(h);
  // Frame numbers start at 1. Zero, negative numbers, a number past the last frame, a null stream
  // or path and a missing file all give a zero handle.
  EXPECT_EQ(LoadBytes(file, 4), 0u);
  EXPECT_EQ(LoadBytes(file, 0), 0u);
  EXPECT_EQ(LoadBytes(file, -1), 0u);
  EXPECT_EQ(TivLoadGif(nullptr, 1), 0u);
  EXPECT_EQ(TivLoadGifFile(nullptr, 1), 0u);
  EXPECT_EQ(TivLoadGifFile("/nonexistent/x.gif", 1), 0u);
}

TEST_F(GifReadTest, ExtensionsAreSkippedWhole) {
  const std::vector<uint32_t> global = Ramp(4);
  Frame a, b;
  a.w = 4, a.h = 3, a.pixels = Pattern(4, 3, 4);
  b.w = 2, b.h = 2, b.pixels = Pattern(2, 2, 4, 2);
  // Data that looks like introducers and descriptors, and a NUL in a comment.
  std::string tricky = std::string("\x2C\x21\x3B\x00\x2C", 5) + std::string(300, '\x2C');
  // The application block proper is the first sub-block (11 bytes).
  std::string xmp = std::string("\x21\xFF\x0B") + "XMP DataXMP" + SubBlocks(tricky, 50);
  // The explicit length 10 keeps the NUL and the text after it. In sub-blocks of 7 the bytes that
  // look like block introducers also land at different places, so a reader that looked for them
  // instead of following the lengths would go astray.
  std::string comment = "\x21\xFE" + SubBlocks(std::string("two\0blocks", 10) + tricky, 7);
  // The plain text extension has a fixed 12-byte block before its sub-blocks, and the reader has
  // to pass over both parts.
  std::string text = std::string("\x21\x01\x0C", 3) + std::string(12, '\x01') + SubBlocks("hello" + tricky, 9);
  // Frames 1 and 2 are a and b, and there is no third.
  auto expectAThenB = [&](const std::string &file) {
    MOXHANDLE f1 = LoadBytes(file, 1), f2 = LoadBytes(file, 2);
    ASSERT_TRUE(f1 && f2);
    EXPECT_EQ(tt::DibIndices(f1), a.pixels);
    EXPECT_EQ(tt::DibIndices(f2), b.pixels);
    EXPECT_EQ(LoadBytes(file, 3), 0u);
    MoxMemFree(f1);
    MoxMemFree(f2);
  };
  expectAThenB(Header(8, 8, global, 2) + xmp + comment + Image(a, 2) + text + Gce(false, 0) + Image(b, 2) + ";");

  // Sub-blocks after end-of-information belong to the image data too.
  std::string padded = Image(a, 2);
  // With the terminator gone, the sub-blocks added next continue the same image data after the
  // end-of-information code. If the reader stopped at that code, it would take the 0x2C bytes in
  // them for image descriptors and miss frame b.
  padded.pop_back();  // its terminator
  padded += SubBlocks(tricky, 40);
  expectAThenB(Header(8, 8, global, 2) + padded + Image(b, 2) + ";");

  // An unknown label ends the stream; bytes between blocks are passed over.
  std::string unknown = Header(8, 8, global, 2) + "\x21\x42" + SubBlocks("x") + Image(a, 2) + ";";
  // Zero although a sound image follows the unknown extension, because the reader does not try to
  // resume after it.
  EXPECT_EQ(LoadBytes(unknown, 1), 0u);
  std::string junk = Header(8, 8, global, 2) + "\x01\x02\x00" + Image(a, 2) + ";";
  MOXHANDLE j = LoadBytes(junk, 1);
  ASSERT_NE(j, 0u);
  MoxMemFree(j);
}

TEST_F(GifReadTest, FrameListCarriesTimingPlacementAndResetsGraphicControl) {
  const std::vector<uint32_t> global = Ramp(4);
  Frame a, b, c;
  a.w = 4, a.h = 3, a.pixels = Pattern(4, 3, 4);
  b.left = 3, b.top = 5, b.w = 2, b.h = 4, b.pixels = Pattern(2, 4, 16), b.local = Ramp(16), b.localBits = 4;
  c.left = 1, c.top = 2, c.w = 3, c.h = 3, c.pixels = Pattern(3, 3, 4, 5);
  // The delay 700 is 0x02BC, so both of its bytes matter. There is no graphic control before c,
  // which is what the reset check needs.
  std::string file = Header(10, 10, global, 2) + Gce(true, 3, 2, 25) + Image(a, 2) + Gce(false, 1, 3, 700) +
                     Image(b, 2) + Image(c, 2) + ";";
  std::string path = WriteTemp(file);
  // A value no result can have, so the check below proves that the call wrote the count.
  int count = -1;
  MOXHANDLE head = TIVReadActiveGIFFile(path.c_str(), &count);
  ASSERT_NE(head, 0u);
  EXPECT_EQ(count, 3);
  std::vector<GifFrameNode> n = Nodes(head);
  ASSERT_EQ(n.size(), 3u);
  // The last row wants zeros for delay, flag, index and disposal. Values of 700, 1 and 3 there
  // would mean that b's graphic control had leaked into c.
  struct Want {
    int delay, left, top, transparent, index, disposal;
    const Frame *f;
  } want[] = {{25, 0, 0, 1, 3, 2, &a}, {700, 3, 5, 0, 1, 3, &b}, {0, 1, 2, 0, 0, 0, &c}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(n[i].delay, want[i].delay);
    EXPECT_EQ(n[i].left, want[i].left);
    EXPECT_EQ(n[i].top, want[i].top);
    EXPECT_EQ(n[i].transparent, want[i].transparent);
    EXPECT_EQ(n[i].transparentIndex, want[i].index);
    EXPECT_EQ(n[i].disposal, want[i].disposal);
    EXPECT_EQ(tt::DibIndices(n[i].image), want[i].f->pixels);
  }
  EXPECT_EQ(tt::GetInfo(n[1].image).bits, 4);
  // Frees the nodes together with their images, and a zero head is accepted, which lets the tests
  // free a list without looking at it first.
  FreeGifHead(head);
  FreeGifHead(0);

  EXPECT_EQ(TIVReadActiveGIFFile(nullptr, &count), 0u);
  count = 77;
  EXPECT_EQ(TIVReadActiveGIFFile(WriteTemp(Header(4, 4, global, 2) + ";").c_str(), &count), 0u);
  EXPECT_EQ(count, 77);  // no descriptor: the count is left alone
}

TEST_F(GifReadTest, FrameListEndsAtUndecodableFrameAndFailsWithoutTable) {
  const std::vector<uint32_t> global = Ramp(4);
  Frame a;
  a.w = 4, a.h = 3, a.pixels = Pattern(4, 3, 4);
  // The explicit length is needed because the descriptor contains NULs. It describes a 4 x 3 frame
  // without a local table, followed by a code size byte of 12 and one sub-block.
  std::string bad = std::string("\x2C\0\0\0\0\x04\0\x03\0\0", 10) + "\x0C\x01\x00\x00";  // code size 12
  int count = 0;
  // The good frame after the bad one is not picked up: the list stops at the first frame that
  // fails to decode, which makes the count 1 and not 2.
  MOXHANDLE head = TIVReadActiveGIFFile(WriteTemp(Header(8, 8, global, 2) + Image(a, 2) + bad + Image(a, 2) + ";").c_str(), &count);
  ASSERT_NE(head, 0u);
  EXPECT_EQ(count, 1);
  FreeGifHead(head);
  // Here a descriptor was met, so the count is set to 0, unlike the file without any image, where
  // it keeps its old value.
  EXPECT_EQ(TIVReadActiveGIFFile(WriteTemp(Header(8, 8, global, 2) + bad + ";").c_str(), &count), 0u);
  EXPECT_EQ(count, 0);
  // A frame with no table at all fails the whole list.
  EXPECT_EQ(TIVReadActiveGIFFile(WriteTemp(Header(8, 8, {}, 2) + Image(a, 2) + ";").c_str(), &count), 0u);
  // The first frame brings its own table and decodes, the second has none to use. The whole list
  // is dropped, and the leak check of the fixture covers the frame already read.
  Frame l = a;
  l.local = global, l.localBits = 2;
  count = -1;
  EXPECT_EQ(TIVReadActiveGIFFile(WriteTemp(Header(8, 8, {}, 2) + Image(l, 2) + Image(a, 2) + ";").c_str(), &count), 0u);
  EXPECT_EQ(count, 0);  // agrees with the empty result, not the frame read before
}

TEST_F(GifReadTest, OnScreenPlacesFrameWithTransparentColour) {
  // Entries 1 and 3 share a colour: both are skipped as transparent.
  const std::vector<uint32_t> global = {0x112233, 0xFF0000, 0x00FF00, 0xFF0000, 0x0000FF};
  Frame f;
  // Placed at column 2, row 1, the first row is K, skipped, G and the second is skipped, G, K.
  // Index 3 is skipped although the transparent index is 1, since the comparison is by colour.
  // Skipped pixels show the background, entry 4.
  f.left = 2, f.top = 1, f.w = 3, f.h = 2, f.pixels = {0, 1, 2, 3, 2, 0};
  std::string file = Header(6, 4, global, 3, /*background*/ 4) + Gce(true, 1) + Image(f, 3) + ";";
  MOXHANDLE dib = LoadBytes(file, 1, true);
  ASSERT_NE(dib, 0u);
  tt::DibInfo info = tt::GetInfo(dib);
  EXPECT_EQ(info.bits, 24);
  EXPECT_EQ(info.width, 6);
  EXPECT_EQ(info.height, 4);
  const uint32_t B = 0x0000FF, K = 0x112233, G = 0x00FF00;
  const uint32_t want[4][6] = {{B, B, B, B, B, B}, {B, B, K, B, G, B}, {B, B, B, G, K, B}, {B, B, B, B, B, B}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(tt::DibPixel(dib, x, y), want[y][x]) << x << "," << y;
  {
    tiv::HandleLock lk(dib);
    // The plain loader leaves this field 0, so the value also shows that the screen path built the
    // bitmap.
    EXPECT_EQ(lk.header()->biXPelsPerMeter, 1000);
    EXPECT_EQ(lk.header()->biYPelsPerMeter, 1000);
  }
  MoxMemFree(dib);

  // Past the screen's edge: none.
  Frame out = f;
  // Left 4 plus width 3 is 7 on a screen 6 wide; below, top 3 plus height 2 is 5 on a screen 4
  // high. Such frames are refused, not clipped.
  out.left = 4;
  EXPECT_EQ(LoadBytes(Header(6, 4, global, 3, 4) + Image(out, 3) + ";", 1, true), 0u);
  out.left = 0, out.top = 3;
  EXPECT_EQ(LoadBytes(Header(6, 4, global, 3, 4) + Image(out, 3) + ";", 1, true), 0u);
  // Without a global table, or with the background index outside it: the frame.
  Frame loc = f;
  loc.local = global, loc.localBits = 3;
  struct Case {
    std::string file;
  } cases[] = {{Header(6, 4, {}, 3) + Image(loc, 3) + ";"}, {Header(6, 4, Ramp(4), 2, 9) + Image(f, 2) + ";"}};
  for (const Case &c : cases) {
    dib = LoadBytes(c.file, 1, true);
    ASSERT_NE(dib, 0u);
    // The fallback hands back the frame itself, 4-bit and with its own indices, instead of a
    // 24-bit screen image.
    EXPECT_EQ(tt::GetInfo(dib).bits, 4);
    EXPECT_EQ(tt::DibIndices(dib), f.pixels);
    MoxMemFree(dib);
  }
  EXPECT_EQ(TivLoadGifFileG(nullptr, 1), 0u);
}

// ---- damaged input ---------------------------------------------------------------

TEST_F(GifDamageTest, BadCodeStreamsFailCleanly) {
  const std::vector<uint32_t> global = Ramp(4);
  // Wraps raw code data in a 4 x 2 frame that uses the global table, so each stream has eight
  // pixels to fill.
  auto frame = [&](const std::string &lzw) {
    return Header(4, 2, global, 2) + std::string("\x2C\0\0\0\0\x04\0\x02\0\0", 10) + lzw + ";";
  };
  // minCode 2: clear 4, eoi 5, first free 6.
  struct Case {
    const char *what;
    // In {4, 1, 7, 5} the free code is still 6 when 7 arrives, so 7 names nothing. In {4, 6, 5}
    // the free code comes straight after a clear, with no previous string to extend. A stream that
    // ends with too few pixels still loads.
    std::string lzw;
    bool loads;
  } cases[] = {
      {"min code size 12", std::string("\x0C\x02\x00\x10\x00", 5), false},
      {"min code size 11 is allowed", LiteralLzw(11, {1, 2, 3}), true},
      {"code above the free code", LiteralLzw(2, {}, true, {4, 1, 7, 5}), false},
      {"free code right after clear", LiteralLzw(2, {}, true, {4, 6, 5}), false},
      {"no leading clear", LiteralLzw(2, {1, 2, 3, 0, 1, 2, 3, 0}, false), true},
      {"free code (KwKwK)", LiteralLzw(2, {}, true, {4, 1, 6, 7, 5}), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MOXHANDLE dib = LoadBytes(frame(c.lzw), 1);
    EXPECT_EQ(dib != 0, c.loads);
    if (dib) MoxMemFree(dib);
  }
  // After code 7 the free code reaches 8 and the width becomes 4 bits, yet the 5 was packed in 3.
  // It occupies bits 12 to 14 and the padding bit 15 is 0, so a 4-bit read still gives 5.
  MOXHANDLE k = LoadBytes(frame(LiteralLzw(2, {}, true, {4, 1, 6, 7, 5})), 1);
  ASSERT_NE(k, 0u);
  // 1, then 1 1, then 1 1 1; two pixels never reached.
  EXPECT_EQ(tt::DibIndices(k), (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 0, 0}));
  MoxMemFree(k);
}

TEST_F(GifDamageTest, FullTableIsKeptUntilTheClear) {
  // 8-bit literals that keep defining entries without a clear fill the table
  // (entry 4095); codes sent while it is full define nothing, and may use
  // its entries, until a clear starts over at 9 bits (a deferred clear).
  const std::vector<uint32_t> global = Ramp(256);
  std::vector<uint8_t> lits;
  // That is 3839 literals: the first defines nothing, and the other 3838 define entries 258 to
  // 4095.
  for (int i = 0; i < 4096 - 258 + 1; ++i) lits.push_back(static_cast<uint8_t>((i * 31) % 256));
  CodePacker out;
  // These mirror the decoder's state, because the writer must widen its codes at the same moment
  // the reader does. LiteralLzw cannot serve here, as it keeps one width.
  int size = 9, freeCode = 258;
  bool prev = false;
  auto put = [&](int c) { out.put(c, size); };
  put(256);
  for (uint8_t c : lits) {
    put(c);
    // The order of the tests matters: the free code moves just when there is a previous code and
    // room in the table. The 255th literal brings it to 512, so the 256th is written in 10 bits.
    // At 12 bits the width stays put.
    if (prev && freeCode < 4096 && ++freeCode >= (1 << size) && size < 12) ++size;
    prev = true;
  }
  ASSERT_EQ(freeCode, 4096);
  ASSERT_EQ(size, 12);
  std::vector<uint8_t> want = lits;
  put(7);    // a literal with the table full
  // Entry 300 is 258 + 42, so it expands to lits[42] and lits[43], that is 22 and 53. If the
  // literal 7 had overwritten an entry or moved the free code, this part would go wrong.
  put(300);  // entry 258 + j is lits[j] lits[j + 1]
  want.insert(want.end(), {7, lits[42], lits[43]});
  put(256);
  // Set after the clear has gone out, since the clear itself still uses 12 bits. freeCode need not
  // be reset: the two literals that follow define one entry, far from a change of width.
  size = 9;
  put(5);
  put(6);
  put(257);
  want.insert(want.end(), {5, 6});
  // The codes give 3839 + 3 + 2 = 3844 pixels, which leaves 252 of the 4096 to fill.
  want.resize(64 * 64, 0);  // never reached: index 0
  std::string file = Header(64, 64, global, 8) + std::string("\x2C\0\0\0\0\x40\0\x40\0\0", 10) + "\x08" +
                     SubBlocks(out.done()) + ";";
  MOXHANDLE dib = LoadBytes(file, 1);
  ASSERT_NE(dib, 0u);
  EXPECT_EQ(tt::DibIndices(dib), want);
  MoxMemFree(dib);
}

TEST_F(GifDamageTest, TruncationAtEveryOffset) {
  const std::vector<uint32_t> global = Ramp(4);
  Frame a, b;
  a.w = 7, a.h = 9, a.pixels = Pattern(7, 9, 4);
  b.w = 5, b.h = 3, b.pixels = Pattern(5, 3, 4, 1), b.interlaced = true;
  const std::string head = Header(8, 9, global, 2);
  const std::string first = Gce(true, 3) + Image(a, 2);
  const std::string file = head + first + Image(b, 2) + ";";
  // The earliest cut at which frame 1 loads: once its descriptor is complete the frame exists,
  // even with no image data at all. Here that is 25 + 18 = 43 bytes.
  const size_t dataStart = head.size() + 8 + 10;  // graphic control and descriptor
  for (size_t cut = 0; cut < file.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string part = file.substr(0, cut);
    MOXHANDLE f1 = LoadBytes(part, 1);
    EXPECT_EQ(f1 != 0, cut >= dataStart);
    if (f1) {
      // What was decoded matches; the rest shows the transparent index.
      std::vector<uint8_t> got = tt::DibIndices(f1);
      bool prefix = true;
      size_t firstFill = got.size();
      for (size_t i = 0; i < got.size(); ++i) {
        // From the first mismatch on, each pixel must be the fill index 3. Fill that happens to
        // equal the expected pixel counts as decoded, which does no harm, because the check starts
        // at the next difference.
        if (prefix && got[i] != a.pixels[i]) prefix = false, firstFill = i;
        if (!prefix) { EXPECT_EQ(got[i], 3) << i; }
      }
      if (cut >= head.size() + first.size()) { EXPECT_EQ(firstFill, got.size()); }
      MoxMemFree(f1);
    }
    MOXHANDLE f2 = LoadBytes(part, 2);
    if (f2) MoxMemFree(f2);
    // Frame b has no graphic control, so its 10-byte descriptor is all it needs before it loads.
    EXPECT_EQ(f2 != 0, cut >= head.size() + first.size() + 10);
    // No result is asserted here; the call has to survive every cut and leave nothing allocated.
    MOXHANDLE g = LoadBytes(part, 2, true);
    if (g) MoxMemFree(g);
    std::string path = WriteTemp(part, "cut.gif");
    int count = 0;
    MOXHANDLE list = TIVReadActiveGIFFile(path.c_str(), &count);
    EXPECT_EQ(list != 0, cut >= dataStart);
    if (list) { EXPECT_EQ(count, cut >= head.size() + first.size() + 10 ? 2 : 1); }
    FreeGifHead(list);
  }
}

TEST_F(GifDamageTest, IndexWiderThanDepthIsMaskedAndEmptyFramesRefused) {
  // A 2-entry table gives a 1-bit frame; the code size allows indices to 15.
  Frame f;
  f.w = 4, f.h = 1, f.pixels = {3, 2, 15, 14}, f.minCode = 4;
  MOXHANDLE dib = LoadBytes(Header(4, 1, {0, 0xFFFFFF}, 1) + Image(f, 1) + ";", 1);
  ASSERT_NE(dib, 0u);
  // The indices are masked to the depth of one bit: 3, 2, 15 and 14 become 1, 0, 1 and 0.
  EXPECT_EQ(tt::DibIndices(dib), (std::vector<uint8_t>{1, 0, 1, 0}));
  MoxMemFree(dib);
  // 4-bit frame with a 4-entry table.
  f.pixels = {3, 17, 255, 4}, f.minCode = 8;
  dib = LoadBytes(Header(4, 1, Ramp(4), 2) + Image(f, 2) + ";", 1);
  ASSERT_NE(dib, 0u);
  // The mask follows the depth and not the table size. 17 becomes 1 and 255 becomes 15, while 4
  // stays as it is although the table has just four entries.
  EXPECT_EQ(tt::DibIndices(dib), (std::vector<uint8_t>{3, 1, 15, 4}));
  MoxMemFree(dib);
  Frame z;
  z.w = 0, z.h = 3;
  EXPECT_EQ(LoadBytes(Header(4, 4, Ramp(4), 2) + Image(z, 2) + ";", 1), 0u);
  // 65535 x 65535 at 8 bits needs a 4 GiB block: out of memory, and the
  // list keeps the frames before it.
  Frame small, huge;
  small.w = 2, small.h = 2, small.pixels = Pattern(2, 2, 4);
  // No pixels are given, so the image data is a lone end-of-information code. The file stays tiny
  // and the refusal comes from the size in the descriptor.
  huge.w = huge.h = 65535;
  const std::string big = Header(4, 4, Ramp(256), 8) + Image(small, 8) + Image(huge, 8) + ";";
  TivSetLastError(0);
  EXPECT_EQ(LoadBytes(big, 2), 0u);
  EXPECT_EQ(TivGetLastError(), TIV_ERR_MEMORY);
  TivSetLastError(0);
  int count = 0;
  MOXHANDLE list = TIVReadActiveGIFFile(WriteTemp(big, "huge.gif").c_str(), &count);
  // A list can come back together with an error code, so a caller that looks at the handle alone
  // would miss that frames were lost.
  EXPECT_NE(list, 0u);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(TivGetLastError(), TIV_ERR_MEMORY);
  FreeGifHead(list);
  TivSetLastError(0);
  // Cutting the first six bytes removes Header's own signature, so the version digits are what is
  // wrong at the start of this file.
  EXPECT_EQ(LoadBytes("GIF88a" + Header(4, 4, Ramp(4), 2).substr(6), 1), 0u);
}

// ---- writing ---------------------------------------------------------------------

// Parses the code stream of a file we wrote: number of clear codes, checked
// against the decoder's own code-size rule; -1 when the codes run out before
// end-of-information, -2 when a clear comes other than with the table
// defined up to 4093 (the decoder is one entry behind the encoder).
int CountClears(const std::string &file, size_t dataAt) {
  // `dataAt` is the offset of the code size byte. The loop below joins the sub-blocks into one bit
  // stream, since codes may cross their borders.
  int m = static_cast<uint8_t>(file[dataAt]);
  std::string bytes;
  for (size_t p = dataAt + 1; p < file.size() && file[p];) {
    size_t n = static_cast<uint8_t>(file[p]);
    bytes += file.substr(p + 1, n);
    p += n + 1;
  }
  int clear = 1 << m, size = m + 1, freeCode = clear + 2, clears = 0;
  bool prev = false;
  uint64_t bitpos = 0;
  for (;;) {
    if (bitpos + size > bytes.size() * 8) return -1;
    int code = 0;
    // Collects the code from its lowest bit up, the reverse of CodePacker.
    for (int i = 0; i < size; ++i, ++bitpos)
      code |= ((static_cast<uint8_t>(bytes[bitpos / 8]) >> (bitpos % 8)) & 1) << i;
    if (code == clear) {
      // The first clear opens the stream and is exempt. The check has to precede the reset on the
      // next line, which would overwrite the free code it looks at.
      if (clears && freeCode != 4093) return -2;
      ++clears, size = m + 1, freeCode = clear + 2, prev = false;
      continue;
    }
    if (code == clear + 1) return clears;
    // The code after a clear defines no entry, hence `prev`. Testing the limit before the
    // increment keeps the free code at 4096 once the table is full.
    if (prev && freeCode < 4096 && ++freeCode >= (1 << size) && size < 12) ++size;
    prev = true;
  }
}

TEST_F(GifWriteTest, RoundTripsAtEveryDepthPlainAndInterlaced) {
  struct Case {
    int bits, w, h;
  } cases[] = {{1, 1, 1}, {1, 33, 17}, {4, 7, 3}, {4, 50, 41}, {8, 1, 9}, {8, 123, 45}};
  for (const Case &c : cases) {
    for (int interlace : {0, 1}) {
      SCOPED_TRACE(std::to_string(c.bits) + " bits " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                   (interlace ? " interlaced" : ""));
      const int n = 1 << c.bits;
      MOXHANDLE src = tt::MakeDib(c.w, c.h, c.bits, Ramp(n, 0x050607),
                                  [&](int x, int y) { return static_cast<uint32_t>((x * 3 + y * 5 + x * y) % n); });
      std::string file = Dump(src, interlace);
      const int table = 3 * n;
      // Header, table, graphic control, descriptor and code size byte add up to this sum, so the
      // fixed offsets read below lie inside the string.
      ASSERT_GT(file.size(), 13u + table + 8 + 11);
      EXPECT_EQ(file.substr(0, 6), "GIF87a");
      // Bit 7 marks the table, bits 4 to 6 hold the colour resolution less one and bits 0 to 2 the
      // table bits less one. For 4 bits that is 0x80 | 0x30 | 3 = 0xB3.
      EXPECT_EQ(static_cast<uint8_t>(file[10]), c.bits == 1 ? 0x80 : c.bits == 4 ? 0xB3 : 0xF7);
      const size_t desc = 13 + table + 8;
      EXPECT_EQ(static_cast<uint8_t>(file[desc + 9]), interlace ? 0x40 : 0);
      // A 1-bit image is coded with a minimum code size of 2, like in Image().
      EXPECT_EQ(static_cast<uint8_t>(file[desc + 10]), c.bits == 1 ? 2 : c.bits);
      EXPECT_EQ(file.back(), ';');
      MOXHANDLE back = LoadBytes(file, 1);
      ASSERT_NE(back, 0u);
      EXPECT_EQ(tt::GetInfo(back).bits, c.bits);
      EXPECT_EQ(tt::DibIndices(back), tt::DibIndices(src));
      for (int i = 0; i < n; ++i) EXPECT_EQ(tt::TableEntry(back, i), tt::TableEntry(src, i));
      MoxMemFree(back);
      MoxMemFree(src);
    }
  }
}

TEST_F(GifWriteTest, HeaderGraphicControlAndTransparentIndex) {
  // Table shorter than the depth: the rest is written black.
  MOXHANDLE pal = tt::MakeDib(4, 4, 8, {0x000000, 0x10F020, 0x0FF024, 0xFFFFFF}, [](int x, int y) { return (x + y) % 4; });
  std::string f = Dump(pal, 0, 1, 0x2AF010);  // COLORREF: red 0x10, green 0xF0, blue 0x2A
  EXPECT_EQ(f.substr(0, 6), "GIF89a");
  EXPECT_EQ(f.substr(13, 12), std::string("\0\0\0\x10\xF0\x20\x0F\xF0\x24\xFF\xFF\xFF", 12));
  // Entry 4 is the first one the bitmap does not supply. The table still has 256 entries, which
  // puts the graphic control at 13 + 768.
  EXPECT_EQ(f.substr(13 + 12, 3), std::string(3, '\0'));
  // distance to entry 1 = 0+0+10, to entry 2 = 1+0+6: entry 2 wins.
  EXPECT_EQ(f.substr(13 + 768, 8), std::string("\x21\xF9\x04\x01\x00\x00\x02\x00", 8));
  f = Dump(pal, 0, 0, 0x20F010);  // flag off: 87a, flags 0, index still worked out (entry 1)
  EXPECT_EQ(f.substr(0, 6), "GIF87a");
  EXPECT_EQ(f.substr(13 + 768, 8), std::string("\x21\xF9\x04\x00\x00\x00\x01\x00", 8));
  MoxMemFree(pal);

  std::vector<uint32_t> grey;
  for (int i = 0; i < 256; ++i) grey.push_back(i * 0x010101u);
  MOXHANDLE g = tt::MakeDib(3, 3, 8, grey, [](int x, int y) { return x * 80 + y; });
  f = Dump(g, 0, 1, 0x1E140A);  // 0.3*10 + 0.59*20 + 0.11*30 + 0.5 = 18.6
  // Byte 6 of the graphic control is the index, after three lead bytes, the flags and a two-byte
  // delay. By summed distance the nearest grey would be entry 20, so 18 shows that a grey ramp is
  // indexed by weighted brightness.
  EXPECT_EQ(static_cast<uint8_t>(f[13 + 768 + 6]), 18);
  f = Dump(g, 0, 1, 0x3264C9);  // 0.3*201 + 0.59*100 + 0.11*50 + 0.5 = 125.3
  EXPECT_EQ(static_cast<uint8_t>(f[13 + 768 + 6]), 125);
  MoxMemFree(g);

  MOXHANDLE mono = tt::MakeDib(9, 2, 1, {0, 0xFFFFFF}, [](int x, int) { return x & 1; });
  f = Dump(mono, 0, 1, 0xF0F0F0);
  EXPECT_EQ(f.substr(13, 6), std::string("\0\0\0\xFF\xFF\xFF", 6));
  EXPECT_EQ(static_cast<uint8_t>(f[13 + 6 + 6]), 1);
  EXPECT_EQ(static_cast<uint8_t>(f[13 + 6 + 8 + 10]), 2);
  MoxMemFree(mono);
  // A table longer than the depth holds: only the two written entries can
  // be the transparent one, though entry 3 matches exactly.
  mono = tt::MakeDib(9, 2, 1, {0, 0xFFFFFF, 0x808080, 0xF0F0F0}, [](int x, int) { return x & 1; });
  f = Dump(mono, 0, 1, 0xF0F0F0);
  EXPECT_EQ(f.substr(13, 6), std::string("\0\0\0\xFF\xFF\xFF", 6));
  EXPECT_EQ(static_cast<uint8_t>(f[13 + 6 + 6]), 1);
  MoxMemFree(mono);
}

TEST_F(GifWriteTest, ManyStringsEmitClearCodesAndDecodeBack) {
  // Pseudo-random 8-bit pixels: many more than 4093 distinct strings.
  uint32_t seed = 12345;
  MOXHANDLE src = tt::MakeDib(211, 157, 8, Ramp(256), [&](int, int) {
    seed = seed * 1103515245 + 12345;
    // The low bits of such a generator repeat after short periods, so the index is taken from bits
    // 16 to 23 to get many different strings.
    return (seed >> 16) & 0xFF;
  });
  std::string file = Dump(src, 1);
  // CountClears reports its failures as negative numbers, so this also rejects a stream that ends
  // early or clears at the wrong moment.
  EXPECT_GE(CountClears(file, 13 + 768 + 8 + 10), 5);
  MOXHANDLE back = LoadBytes(file, 1);
  ASSERT_NE(back, 0u);
  EXPECT_EQ(tt::DibIndices(back), tt::DibIndices(src));
  MoxMemFree(back);
  MoxMemFree(src);

  // 56 zero pixels at 1 bit define entries 6 to 15 and end with the free
  // code at 16: end-of-information needs the 5 bits the decoder has reached.
  MOXHANDLE zeros = tt::MakeDib(56, 1, 1, {0, 0xFFFFFF}, [](int, int) { return 0u; });
  // The encoder sends runs of 1, 2, 3 and so on up to 10 zeros, 55 pixels in all, and the last
  // pixel as an eleventh code. The decoder has then defined ten entries, 6 to 15. An end code in
  // too few bits can make CountClears run out of data and return -1.
  EXPECT_EQ(CountClears(Dump(zeros), 13 + 6 + 8 + 10), 1);
  MoxMemFree(zeros);
}

TEST_F(GifWriteTest, RefusalsAndFileErrors) {
  std::string dir = tt::TempDir();
  MOXHANDLE rgb = tt::MakeDib(2, 2, 24, {}, [](int, int) { return 0x123456u; });
  MOXHANDLE pal = tt::MakeDib(2, 2, 8, Ramp(256), [](int x, int) { return x; });
  EXPECT_EQ(TivDumpGifFile((dir + "/a.gif").c_str(), rgb, 0, 0, 0), TIV_ERR_MISSING);
  EXPECT_EQ(TivDumpGifFile((dir + "/a.gif").c_str(), 0, 0, 0, 0), TIV_ERR_FAIL);
  EXPECT_EQ(TivDumpGifFile(nullptr, pal, 0, 0, 0), TIV_ERR_FAIL);
  EXPECT_EQ(TivDumpGif(nullptr, pal, 0, 0, 0), TIV_ERR_FAIL);
  EXPECT_EQ(TivDumpGifFile((dir + "/no/such/dir.gif").c_str(), pal, 0, 0, 0), TIV_ERR_FILE);
  // Opening this Linux device works, but each write to it fails for lack of space.
  FILE *full = fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  // Without buffering the error appears inside TivDumpGif; otherwise this small file could sit in
  // the stream's buffer until fclose. The call must come before any other use of the stream.
  setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_EQ(TivDumpGif(full, pal, 0, 0, 0), TIV_ERR_FILE);
  fclose(full);
  MoxMemFree(rgb);
  MoxMemFree(pal);
}

// ---- switch, callbacks, faults ---------------------------------------------------

TEST_F(GifReadTest, LzwSwitchTurnsEveryEntryOff) {
  MOXHANDLE pal = tt::MakeDib(3, 3, 4, Ramp(16), [](int x, int y) { return x + y; });
  // The file has to be written before the switch goes off, because the writer is refused too.
  std::string path = WriteTemp(Dump(pal), "switch.gif");
  std::string out = tt::TempDir() + "/never.gif";
  tiv::SetLzwEnabled(false);
  // An arbitrary value that must survive: with the switch off the count is not touched.
  int count = 5;
  EXPECT_EQ(TivLoadGifFile(path.c_str(), 1), 0u);
  EXPECT_EQ(TivLoadGifFileG(path.c_str(), 1), 0u);
  EXPECT_EQ(TIVReadActiveGIFFile(path.c_str(), &count), 0u);
  EXPECT_EQ(count, 5);
  FILE *f = fopen(path.c_str(), "rb");
  EXPECT_EQ(TivLoadGif(f, 1), 0u);
  EXPECT_EQ(TivLoadGifG(f, 1), 0u);
  fclose(f);
  EXPECT_EQ(TivDumpGifFile(out.c_str(), pal, 0, 0, 0), TIV_ERR_FAIL);
  EXPECT_NE(access(out.c_str(), F_OK), 0) << "file created while LZW is off";
  // The switch outlives this test, so it must go back on. The checks in between are EXPECTs, which
  // do not return early and skip this line.
  tiv::SetLzwEnabled(true);
  MOXHANDLE back = TivLoadGifFile(path.c_str(), 1);
  EXPECT_NE(back, 0u);
  MoxMemFree(back);
  MoxMemFree(pal);
}

std::vector<std::pair<int, int>> g_progress;
// Number of calls to let pass before stopping; negative means that no call stops the work.
int g_abortAfter = -1;
int g_abortCalls = 0;
void TIV_CALL RecordProgress(int p, int flag) { g_progress.push_back({p, flag}); }
int TIV_CALL CountingAbort(int arg) {
  EXPECT_EQ(arg, 1);
  // With a negative limit the second half is not evaluated, so calls are not counted either.
  // Because the count is compared before it goes up, a limit of 0 stops at the first call, and a
  // limit of 7 at the eighth, leaving the counter at 8.
  return g_abortAfter >= 0 && g_abortCalls++ >= g_abortAfter;
}

TEST_F(GifReadTest, ProgressEverySixteenRowsAndAbort) {
  MOXHANDLE pal = tt::MakeDib(5, 40, 8, Ramp(256), [](int x, int y) { return x * y; });
  std::string file = Dump(pal);
  SetProgressFunc(RecordProgress);
  SetAbortFunc(CountingAbort);
  g_progress.clear();
  g_abortAfter = -1;
  MOXHANDLE back = LoadBytes(file, 1);
  ASSERT_NE(back, 0u);
  MoxMemFree(back);
  // Rows 8 and 24 complete with 32 and 16 rows left; the abort callback is
  // asked there and nowhere else.
  EXPECT_EQ(g_progress, (std::vector<std::pair<int, int>>{{20, 0}, {60, 0}}));
  // High enough not to stop anything, yet not negative, so that the calls are counted.
  g_abortAfter = 1000;
  for (bool list : {false, true}) {
    g_abortCalls = 0;
    int count = 0;
    MOXHANDLE r = list ? TIVReadActiveGIFFile(WriteTemp(file, "count.gif").c_str(), &count) : LoadBytes(file, 1);
    ASSERT_NE(r, 0u);
    if (list)
      FreeGifHead(r);
    else
      MoxMemFree(r);
    EXPECT_EQ(g_abortCalls, 2) << list;
  }
  for (int stop = 0; stop < 2; ++stop) {
    g_abortAfter = stop;
    g_abortCalls = 0;
    EXPECT_EQ(LoadBytes(file, 1), 0u) << stop;
    int count = 0;
    // The load above has used up the allowed calls; without the reset the list would not be
    // stopped at the call this round is meant to test.
    g_abortCalls = 0;
    EXPECT_EQ(TIVReadActiveGIFFile(WriteTemp(file, "abort.gif").c_str(), &count), 0u);
  }
  {
    // A stop during the second frame drops the first one too.
    Frame a;
    // A frame of 16 rows asks once, so with a limit of 1 the first frame passes and the second is
    // stopped.
    a.w = 2, a.h = 16, a.pixels = Pattern(2, 16, 4);
    const std::vector<uint32_t> global = Ramp(4);
    std::string two = WriteTemp(Header(2, 16, global, 2) + Image(a, 2) + Image(a, 2) + ";", "abort2.gif");
    g_abortAfter = 1;
    g_abortCalls = 0;
    int count = -1;
    EXPECT_EQ(TIVReadActiveGIFFile(two.c_str(), &count), 0u);
    EXPECT_EQ(g_abortCalls, 2);
    EXPECT_EQ(count, 0);
  }
  // The writer asks before every row and ends with 100.
  g_abortAfter = -1;
  g_progress.clear();
  MOXHANDLE big = tt::MakeDib(1000, 30, 8, Ramp(256), [](int x, int y) { return x ^ y; });
  Dump(big);
  ASSERT_FALSE(g_progress.empty());
  EXPECT_EQ(g_progress.back(), std::make_pair(100, 1));
  // 10 of 30 rows is 33 percent. The flag is 1 when writing and 0 when reading.
  EXPECT_EQ(g_progress.front(), std::make_pair(33, 1));  // after 10 of 30 rows of 1000 bytes
  g_abortAfter = 7;
  g_abortCalls = 0;
  std::string path = WriteTemp("", "abort-out.gif");
  EXPECT_EQ(TivDumpGifFile(path.c_str(), big, 0, 0, 0), TIV_ERR_FAIL);
  EXPECT_EQ(g_abortCalls, 8);
  // Ends the stopping, so that the callback lets later work through if it is still installed.
  g_abortAfter = -1;
  MoxMemFree(big);
  MoxMemFree(pal);
}

TEST_F(GifReadTest, AllocationFailuresLeakNothing) {
  const std::vector<uint32_t> global = Ramp(4);
  Frame a, b;
  a.w = 40, a.h = 20, a.pixels = Pattern(40, 20, 4);
  b.left = 1, b.w = 3, b.h = 3, b.pixels = Pattern(3, 3, 4);
  // The transparent colour, the background index and a second frame off the left edge make the
  // screen loader take its longer path, with more allocations to fail.
  std::string path = WriteTemp(Header(40, 20, global, 2, 1) + Gce(true, 1) + Image(a, 2) + Image(b, 2) + ";", "faults.gif");
  // The memory error is expected just in runs where a failure was injected. Clearing it afterwards
  // keeps one run's error from satisfying the check in the next.
  auto check = [](long r, bool injected) {
    if (injected) { EXPECT_EQ(TivGetLastError(), TIV_ERR_MEMORY); }
    TivSetLastError(0);
  };
  auto freeDib = [](long r) {
    if (r) MoxMemFree(static_cast<MOXHANDLE>(r));
  };
  for (int frame : {1, 2}) {
    // The handle travels as a long so that one walker can serve loaders and lists alike; the last
    // argument frees whatever a run returned.
    tt::WalkAllocationFailures([&] { return static_cast<long>(TivLoadGifFile(path.c_str(), frame)); }, check, freeDib);
    tt::WalkAllocationFailures([&] { return static_cast<long>(TivLoadGifFileG(path.c_str(), frame)); }, check, freeDib);
  }
  int count = 0;
  // A run may return the frames read before the failure. Such a list still has to come with the
  // memory error, and it is freed whole.
  tt::WalkAllocationFailures([&] { return static_cast<long>(TIVReadActiveGIFFile(path.c_str(), &count)); }, check,
                             [](long r) { FreeGifHead(static_cast<MOXHANDLE>(r)); });
  MOXHANDLE pal = tt::MakeDib(30, 30, 4, Ramp(16), [](int x, int y) { return x + y; });
  std::string out = WriteTemp("", "faults-out.gif");
  tt::WalkWriteAllocationFailures([&] { return static_cast<long>(TivDumpGifFile(out.c_str(), pal, 1, 1, 0)); },
                                  TIV_ERR_MEMORY);
  MoxMemFree(pal);
}

}  // namespace
