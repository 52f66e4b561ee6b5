// GIF against real peers: files written by ImageMagick, Pillow and giflib's
// gifbuild decode to the raw frames giflib's giftext reports (pixels, offsets,
// delays, disposal, transparency) and to ImageMagick's colours; files we
// write decode in giflib and ImageMagick to our pixels.
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/internal.h"
#include "support/testing.h"

namespace {

// Compares the GIF reader and writer with giflib and ImageMagick, frame by frame. Files made by
// other programs go through CheckAgainstPeers, which takes giflib's report as the expected frames,
// walks the linked list from TIVReadActiveGIFFile, loads each frame again by number and checks its
// colours against ImageMagick. Files written here take the opposite way and are read back by the
// same two tools. A PeerFrame carries what giflib says about one frame; a transparentIndex of -1
// means that it has no transparent colour. The outside programs have to be installed, as a missing
// one fails the test.
struct PeerFrame {
  int left = 0, top = 0, width = 0, height = 0;
  bool interlaced = false;
  int delay = 0, disposal = 0, transparentIndex = -1;
  std::vector<uint8_t> indices;  // top row first, de-interlaced
};

// Interlaced rows arrive in four passes: every 8th row from 0, every 8th from 4, every 4th from 2,
// every 2nd from 1. While y names the target row, s counts the rows taken from the stream. With 11
// rows the order is 0, 8, 4, 2, 6, 10, 1, 3, 5, 7, 9, so the sixth stream row lands in row 10. The
// stream must hold w * h bytes.
std::vector<uint8_t> Deinterlace(const std::vector<uint8_t> &stream, int w, int h) {
  std::vector<uint8_t> out(stream.size());
  int s = 0;
  for (int start : {0, 4, 2, 1}) {
    const int step = start == 0 ? 8 : start == 4 ? 8 : start == 2 ? 4 : 2;
    for (int y = start; y < h; y += step, ++s)
      std::copy(stream.begin() + s * w, stream.begin() + (s + 1) * w, out.begin() + y * w);
  }
  return out;
}

// Frames as giflib reads them: giftext for the descriptors and graphic
// control blocks, giftext -r for the raw pixels (in stream order).
std::vector<PeerFrame> GiflibFrames(const std::string &path) {
  std::vector<PeerFrame> frames;
  std::string giftext = tt::RequireTool("giftext");
  // Without the tool the list is empty, and the callers' check on the number of frames fails.
  if (giftext.empty()) return frames;
  std::string text, raw;
  EXPECT_EQ(tt::RunCommand(tt::Quote(giftext) + " " + tt::Quote(path), &text), 0) << path;
  EXPECT_EQ(tt::RunCommand(tt::Quote(giftext) + " -r " + tt::Quote(path), &raw), 0) << path;
  std::istringstream in(text);
  std::string line;
  // Collects the values of one frame until its interlace line completes it. Values from a graphic
  // control block printed before that line therefore go to the frame that follows them.
  PeerFrame pending;
  std::smatch m;
  const std::regex size(R"(Image Size - Left = (\d+), Top = (\d+), Width = (\d+), Height = (\d+))");
  const std::regex num(R"(^\s*(Disposal Mode|DelayTime|Transparent Index): (-?\d+))");
  // Position in the raw dump, where the frames follow one another with one byte per pixel and no
  // separators.
  size_t at = 0;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, num)) {
      int v = std::stoi(m[2]);
      if (m[1] == "Disposal Mode") pending.disposal = v;
      if (m[1] == "DelayTime") pending.delay = v;
      if (m[1] == "Transparent Index") pending.transparentIndex = v;
    } else if (std::regex_search(line, m, size)) {
      pending.left = std::stoi(m[1]);
      pending.top = std::stoi(m[2]);
      pending.width = std::stoi(m[3]);
      pending.height = std::stoi(m[4]);
    } else if (line.find("Image is Interlaced") != std::string::npos ||
               line.find("Image is Non Interlaced") != std::string::npos) {
      // This line closes the frame. It relies on the size line having come first, because width
      // and height decide how many raw bytes belong to it.
      pending.interlaced = line.find("Non Interlaced") == std::string::npos;
      const size_t n = static_cast<size_t>(pending.width) * pending.height;
      if (at + n > raw.size()) {
        ADD_FAILURE() << path << ": giftext -r gave too few pixels";
        return {};
      }
      std::vector<uint8_t> stream(raw.begin() + at, raw.begin() + at + n);
      at += n;
      pending.indices = pending.interlaced ? Deinterlace(stream, pending.width, pending.height) : stream;
      frames.push_back(pending);
      // Starting afresh keeps a delay or transparent index from carrying over to a frame without a
      // control block.
      pending = PeerFrame();
    }
  }
  // Pixels left over would mean that a frame was missed in the text report.
  EXPECT_EQ(at, raw.size()) << path << ": giftext -r gave more than the frames";
  return frames;
}

// Frame n (0-based) as ImageMagick decodes it, not coalesced: RGBA bytes.
std::string MagickRgba(const std::string &path, int n) {
  // A missing tool gives an empty string, which the caller's size check then reports.
  std::string convert = tt::RequireTool("convert");
  std::string out;
  if (convert.empty()) return out;
  // The number in brackets picks a single frame. Quoting the whole name keeps the shell from
  // treating the brackets as a pattern.
  EXPECT_EQ(tt::RunCommand(tt::Quote(convert) + " " + tt::Quote(path + "[" + std::to_string(n) + "]") +
                               " -depth 8 rgba:- 2>/dev/null",
                           &out),
            0);
  return out;
}

// Colours of a frame against ImageMagick's decode; transparent pixels must
// be transparent there and are not compared.
void ExpectColoursMatchMagick(MOXHANDLE dib, const std::string &path, int n, const std::vector<uint8_t> &indices,
                              int transparentIndex) {
  tt::DibInfo info = tt::GetInfo(dib);
  std::string rgba = MagickRgba(path, n);
  // Four bytes per pixel for the frame's own rectangle, so a decode that was widened to the full
  // screen fails here.
  ASSERT_EQ(rgba.size(), static_cast<size_t>(info.width) * info.height * 4) << path << " frame " << n;
  // Stops after five bad pixels, so that a wholly wrong frame does not flood the output.
  int bad = 0;
  for (int y = 0; y < info.height && bad < 5; ++y)
    for (int x = 0; x < info.width && bad < 5; ++x) {
      const size_t i = static_cast<size_t>(y) * info.width + x;
      const uint8_t *p = reinterpret_cast<const uint8_t *>(rgba.data()) + 4 * i;
      // The index is a byte and is widened for the comparison, so a transparentIndex of -1 matches
      // no pixel and all of them are compared.
      if (indices[i] == transparentIndex) {
        if (p[3] != 0) ++bad, ADD_FAILURE() << path << " frame " << n << ": (" << x << "," << y << ") not transparent";
        continue;
      }
      const uint32_t want = (p[0] << 16) | (p[1] << 8) | p[2];
      // Besides the colour, a pixel that is not transparent must be fully opaque.
      if (tt::DibColor(dib, x, y) != want || p[3] != 255)
        ++bad, ADD_FAILURE() << path << " frame " << n << ": (" << x << "," << y << ") " << std::hex
                             << tt::DibColor(dib, x, y) << " vs " << want;
    }
}

// Every frame of the file through the list, the frame loader and the
// logical-screen loader, against giflib and ImageMagick.
void CheckAgainstPeers(const std::string &path, size_t wantFrames) {
  SCOPED_TRACE(path);
  std::vector<PeerFrame> peer = GiflibFrames(path);
  ASSERT_EQ(peer.size(), wantFrames);
  int count = 0;
  MOXHANDLE head = TIVReadActiveGIFFile(path.c_str(), &count);
  ASSERT_NE(head, 0u);
  EXPECT_EQ(count, static_cast<int>(peer.size()));
  MOXHANDLE node = head;
  // The node is tested as well, so a list that ends too early does not lead to reading a null
  // handle.
  for (size_t i = 0; i < peer.size() && node; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    // Copied out so that the lock lasts only for this block; the image and next handles are used
    // afterwards from the copy.
    GifFrameNode n;
    {
      tiv::HandleLock lk(node);
      n = *lk.as<GifFrameNode>();
    }
    const PeerFrame &p = peer[i];
    EXPECT_EQ(n.left, p.left);
    EXPECT_EQ(n.top, p.top);
    EXPECT_EQ(n.delay, p.delay);
    EXPECT_EQ(n.disposal, p.disposal);
    EXPECT_EQ(n.transparent, p.transparentIndex >= 0 ? 1 : 0);
    // The index means something only when the frame has a transparent colour, so it is not
    // compared otherwise.
    if (p.transparentIndex >= 0) { EXPECT_EQ(n.transparentIndex, p.transparentIndex); }
    tt::DibInfo info = tt::GetInfo(n.image);
    // The image keeps the size of the frame itself, not that of the logical screen.
    EXPECT_EQ(info.width, p.width);
    EXPECT_EQ(info.height, p.height);
    EXPECT_EQ(tt::DibIndices(n.image), p.indices);

    // The frame loader gives the same frame (24-bit for a grey ramp).
    MOXHANDLE one = TivLoadGifFile(path.c_str(), static_cast<int>(i + 1));
    ASSERT_NE(one, 0u);
    // A 24-bit image has no indices to compare; its pixels are still covered by the colour check
    // below.
    if (tt::GetInfo(one).bits != 24) { EXPECT_EQ(tt::DibIndices(one), p.indices); }
    ExpectColoursMatchMagick(one, path, static_cast<int>(i), p.indices, p.transparentIndex);
    MoxMemFree(one);
    node = n.next;
  }
  FreeGifHead(head);
  // One past the last frame must be refused with 0.
  EXPECT_EQ(TivLoadGifFile(path.c_str(), static_cast<int>(peer.size() + 1)), 0u);
}

class GifInteropTest : public tt::LeakCheckedTest {
 protected:
  std::string dir_ = tt::TempDir();
  // Puts the quoted path in place of each OUT and runs the command. Every search starts again from
  // the front, so the path itself must not contain OUT, or the loop would not end.
  std::string Make(const std::string &name, const std::string &command) {
    std::string path = dir_ + "/" + name;
    std::string cmd = command;
    for (size_t p; (p = cmd.find("OUT")) != std::string::npos;) cmd.replace(p, 3, tt::Quote(path));
    EXPECT_EQ(tt::RunCommand(cmd + " 2>&1"), 0) << cmd;
    return path;
  }
};

TEST_F(GifInteropTest, ImageMagickFiles) {
  const std::string convert = tt::RequireTool("convert");
  ASSERT_FALSE(convert.empty());
  const std::string c = tt::Quote(convert);
  // Between them the files cover 2, 16 and 256 colours, interlacing, the older GIF87 format, a
  // grey ramp, transparency, and an animation whose frames have their own offsets, delays and
  // disposal modes.
  struct Case {
    const char *name, *args;
    size_t frames;
  } cases[] = {
      {"im2.gif", "rose: -colors 2 OUT", 1},
      {"im16i.gif", "rose: -colors 16 -interlace GIF OUT", 1},
      {"im256.gif", "rose: -resize 300% -colors 256 OUT", 1},
      {"im87.gif", "rose: -colors 7 GIF87:OUT", 1},
      {"imgrey.gif", "-size 256x3 gradient:black-white -colorspace gray OUT", 1},
      {"imtrans.gif", "-size 30x20 xc:none -fill red -draw 'circle 15,10 15,2' OUT", 1},
      {"imanim.gif",
       "-dispose Background -delay 10 -size 20x10 xc:red -dispose Previous -delay 35 "
       "( rose: -resize 10x8! -colors 50 -repage 20x10+3+1 ) -dispose None -delay 0 "
       "( netscape: -resize 6x6! -repage 20x10+11+2 ) OUT",
       3},
  };
  for (const Case &k : cases) {
    std::string args = k.args;
    // ImageMagick needs the parentheses as arguments, but the shell would take them as its own
    // syntax, so each gets a backslash. Stepping on by 2 passes the backslash and the parenthesis,
    // which would otherwise be found again.
    for (size_t p = 0; (p = args.find_first_of("()", p)) != std::string::npos; p += 2) args.insert(p, "\\");
    CheckAgainstPeers(Make(k.name, c + " " + args), k.frames);
  }
}

TEST_F(GifInteropTest, PillowFiles) {
  // The script fills each image from a formula, taken modulo the number of colours so that every
  // index lies within the palette. Its durations are in milliseconds while GIF stores hundredths
  // of a second, so 50, 120 and 30 become 5, 12 and 3.
  const std::string script = dir_ + "/pil.py";
  tt::WriteFileBytes(script, R"(import sys
from PIL import Image
out = sys.argv[1]
def pal_image(w, h, n, seed):
    im = Image.new("P", (w, h))
    im.putpalette([(i * 37 + seed * 11 + k * 91) % 256 for i in range(n) for k in range(3)])
    im.putdata([((x * 3 + y * 5 + seed) ^ (x * y)) % n for y in range(h) for x in range(w)])
    return im
pal_image(21, 13, 2, 1).save(out + "/pil2.gif")
pal_image(40, 27, 16, 2).save(out + "/pil16i.gif", interlace=1)
pal_image(64, 50, 256, 3).save(out + "/pil256.gif", optimize=False)
pal_image(30, 20, 8, 4).save(out + "/piltrans.gif", transparency=3)
frames = [pal_image(30, 20, 64, 5), pal_image(30, 20, 16, 6), pal_image(30, 20, 4, 7)]
frames[0].save(out + "/pilanim.gif", save_all=True, append_images=frames[1:], duration=[50, 120, 30],
               disposal=[1, 2, 3], loop=0, optimize=False)
)");
  ASSERT_EQ(tt::RunCommand("/usr/bin/python3 " + tt::Quote(script) + " " + tt::Quote(dir_) + " 2>&1"), 0);
  for (const char *name : {"pil2.gif", "pil16i.gif", "pil256.gif", "piltrans.gif"}) CheckAgainstPeers(dir_ + "/" + name, 1);
  CheckAgainstPeers(dir_ + "/pilanim.gif", 3);
}

TEST_F(GifInteropTest, GiflibFilesAndApplicationData) {
  const std::string gifbuild = tt::RequireTool("gifbuild");
  ASSERT_FALSE(gifbuild.empty());
  const std::string description = dir_ + "/gifbuild.txt";
  // The control block stands between the images and so applies to the second one. That image has a
  // colour map of its own, is interlaced with 11 rows so that all four passes occur, and at top 3
  // reaches below the 9 rows of the screen.
  tt::WriteFileBytes(description, R"(screen width 12
screen height 9
screen colors 4
screen background 1
pixel aspect byte 0
screen map
	rgb 000 000 000 is a
	rgb 255 000 000 is b
	rgb 000 255 000 is c
	rgb 000 000 255 is d
end
comment
first line of a comment
second line
end
image # 1
image left 0
image top 0
image bits 5 by 3
abcda
bbccd
dcbaa
graphics control
	disposal mode 2
	user input flag off
	delay 33
	transparent index 2
end
image # 2
image left 4
image top 3
image interlaced
image map
	rgb 010 020 030 is 0
	rgb 040 050 060 is 1
	rgb 070 080 090 is 2
	rgb 100 110 120 is 3
	rgb 130 140 150 is 4
	rgb 160 170 180 is 5
	rgb 190 200 210 is 6
	rgb 220 230 240 is 7
end
image bits 8 by 11
01234567
12345670
23456701
34567012
45670123
56701234
67012345
70123456
01234567
12345670
23456701
)");
  const std::string built = Make("giflib.gif", tt::Quote(gifbuild) + " " + tt::Quote(description) + " > OUT");
  CheckAgainstPeers(built, 2);
  // gifbuild without extensions writes GIF87a.
  std::string plain = tt::ReadFileBytes(description);
  // Keeps the screen and its colour map and drops everything from the comment on, so the one image
  // added here has no extension before it.
  plain = plain.substr(0, plain.find("comment")) + "image # 1\nimage bits 3 by 2\nabc\ndcb\n";
  tt::WriteFileBytes(description, plain);
  const std::string built87 = Make("giflib87.gif", tt::Quote(gifbuild) + " " + tt::Quote(description) + " > OUT");
  EXPECT_EQ(tt::ReadFileBytes(built87).substr(0, 6), "GIF87a");
  CheckAgainstPeers(built87, 1);

  // XMP adds an application extension of many sub-blocks whose bytes include
  // introducers; the frames read as before.
  const std::string exiftool = tt::RequireTool("exiftool");
  ASSERT_FALSE(exiftool.empty());
  const std::string xmp = dir_ + "/xmp.gif";
  // A copy is changed, so that the file without the added data remains for comparison.
  tt::WriteFileBytes(xmp, tt::ReadFileBytes(built));
  // The text contains a comma, an exclamation mark and a semicolon. Outside of data these bytes
  // begin an image, an extension and the end of the file, so a reader must skip sub-blocks by
  // their length and not search for the next introducer.
  ASSERT_EQ(tt::RunCommand(tt::Quote(exiftool) +
                           " -q -overwrite_original '-XMP-dc:Description=a, b; c! (0x2C 0x21 0x3B)' " + tt::Quote(xmp) +
                           " 2>&1"),
            0);
  // Makes sure the data really was added; without it the comparison below would prove nothing.
  ASSERT_GT(tt::ReadFileBytes(xmp).size(), tt::ReadFileBytes(built).size() + 256);
  std::vector<PeerFrame> before = GiflibFrames(built);
  int count = 0;
  MOXHANDLE head = TIVReadActiveGIFFile(xmp.c_str(), &count);
  ASSERT_NE(head, 0u);
  ASSERT_EQ(count, static_cast<int>(before.size()));
  MOXHANDLE node = head;
  for (const PeerFrame &p : before) {
    tiv::HandleLock lk(node);
    EXPECT_EQ(tt::DibIndices(lk.as<GifFrameNode>()->image), p.indices);
    EXPECT_EQ(lk.as<GifFrameNode>()->delay, p.delay);
    node = lk.as<GifFrameNode>()->next;
  }
  FreeGifHead(head);
}

TEST_F(GifInteropTest, FilesWeWriteDecodeInGiflibAndImageMagick) {
  // All three palette depths appear, each with and without interlacing. The last case has 65,100
  // noisy pixels, which compress badly and use up the 4096 LZW codes, so the code table has to be
  // started anew.
  struct Case {
    int bits, w, h, interlace, transparent;
    bool noise;
  } cases[] = {{1, 37, 19, 0, 0, false}, {1, 16, 16, 1, 1, false}, {4, 45, 31, 1, 0, false},
               {4, 20, 20, 0, 1, false}, {8, 77, 53, 0, 1, false}, {8, 300, 217, 1, 0, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, interlace " + std::to_string(c.interlace) + ", transparent " +
                 std::to_string(c.transparent));
    const int n = 1 << c.bits;
    std::vector<uint32_t> palette;
    // The multiplier is odd, so no two entries are equal after the mask. The transparent colour
    // therefore matches exactly one index.
    for (int i = 0; i < n; ++i) palette.push_back((i * 0x3B1F07u + 0x204060u) & 0xFFFFFF);
    uint32_t seed = 99;
    MOXHANDLE src = tt::MakeDib(c.w, c.h, c.bits, palette, [&](int x, int y) {
      if (!c.noise) return static_cast<uint32_t>((x / 3 + y * 7 + x * y) % n);
      // The unsigned product wraps by design. The low bits of such a generator repeat quickly, so
      // the value is taken from bit 13 upwards.
      seed = seed * 1664525u + 1013904223u;
      return (seed >> 13) % n;
    });
    const uint32_t key = palette[n / 2];  // 0xRRGGBB -> COLORREF
    // Swaps red and blue: for 1 bit, entry 1 is 0x5B5F67 and becomes 0x675F5B.
    const uint32_t colorref = ((key & 0xFF) << 16) | (key & 0xFF00) | (key >> 16);
    const std::string path = dir_ + "/ours" + std::to_string(c.bits) + std::to_string(c.interlace) + ".gif";
    ASSERT_EQ(TivDumpGifFile(path.c_str(), src, c.interlace, c.transparent, colorref), 0);
    std::vector<PeerFrame> peer = GiflibFrames(path);
    ASSERT_EQ(peer.size(), 1u);
    EXPECT_EQ(peer[0].width, c.w);
    EXPECT_EQ(peer[0].height, c.h);
    EXPECT_EQ(peer[0].interlaced, c.interlace != 0);
    EXPECT_EQ(peer[0].transparentIndex, c.transparent ? n / 2 : -1);
    // The expected indices are read back from the image, so the noise need not be generated a
    // second time.
    const std::vector<uint8_t> ours = tt::DibIndices(src);
    EXPECT_EQ(peer[0].indices, ours);
    ExpectColoursMatchMagick(src, path, 0, ours, c.transparent ? n / 2 : -1);
    MoxMemFree(src);
  }
}

}  // namespace
