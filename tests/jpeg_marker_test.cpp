// The private APP0 block (insert, replace, read, limits, failure leaves the
// file alone), the size probe, and the temporary-file services under them.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "jpeg/jpeg.h"
#include "platform/tempfiles.h"
#include "support/testing.h"

namespace {

// The length field is big-endian and counts its own two bytes and the body, but not the FF and
// code bytes: the 7 letters of "comment" give 00 09.
std::string Segment(uint8_t code, const std::string &body) {
  size_t len = body.size() + 2;
  return std::string{'\xFF', static_cast<char>(code), static_cast<char>(len >> 8), static_cast<char>(len)} + body;
}

// The size is passed because the two closing zeros belong to the signature: 7 letters and 2 zeros
// make 9 bytes.
std::string Signature() { return std::string("Moxelan\0\0", 9); }

// Bytes run 7, 38, 69 and so on, repeating after 256, so a block moved by a few bytes no longer
// matches. They include zeros and FF, but FF is followed by 1E, so the data itself cannot look
// like an APP0 marker.
std::string Payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

// Positions of the private markers in a file.
std::vector<size_t> OwnMarkers(const std::string &file) {
  std::vector<size_t> at;
  std::string needle = std::string("\xFF\xE0", 2);
  // Steps one byte at a time through the whole file without following segment lengths, so a stray
  // second block is found wherever it stands.
  for (size_t p = file.find(needle); p != std::string::npos; p = file.find(needle, p + 1))
    if (file.compare(p + 4, 9, Signature()) == 0) at.push_back(p);
  return at;
}

// Gives each test a fresh 64 x 48 JPEG. original_ keeps its bytes, against which the tests check
// that an edit touched nothing outside the private block.
class JpegMarkerTest : public tt::LeakCheckedTest {
 protected:
  void SetUp() override {
    tt::LeakCheckedTest::SetUp();
    dir_ = tt::TempDir();
    jpeg_ = dir_ + "/image.jpg";
    MOXHANDLE dib = tt::MakeDib(64, 48, 24, {}, [](int x, int y) { return static_cast<uint32_t>(x * 4 << 16 | y * 5); });
    ASSERT_EQ(TivDumpJpgFile(jpeg_.c_str(), dib, 90, 0), 0);
    MoxMemFree(dib);
    original_ = tt::ReadFileBytes(jpeg_);
  }
  std::string dir_, jpeg_, original_;
};

TEST_F(JpegMarkerTest, InsertsReplacesAndReadsBack) {
  std::string data = Payload(100);
  ASSERT_EQ(TivWriteOwnInfoToJpgHeader(jpeg_.c_str(), data.data(), 100), 1);
  std::string file = tt::ReadFileBytes(jpeg_);
  // Directly after the start marker, before the JFIF marker, the rest unchanged.
  EXPECT_EQ(OwnMarkers(file), std::vector<size_t>{2});
  EXPECT_EQ(file.substr(0, 2), original_.substr(0, 2));
  // The length 0x71 is 113: 2 for itself, 9 for the signature, 2 for the data size and 100 for the
  // data. The size follows the signature as 00 64, and the data starts at 2 + 15 = 17.
  EXPECT_EQ(file.substr(2, 15), std::string("\xFF\xE0\x00\x71", 4) + Signature() + std::string("\x00\x64", 2));
  EXPECT_EQ(file.substr(17, 100), data);
  EXPECT_EQ(file.substr(117), original_.substr(2));

  // With no buffer the call answers the stored size, so a caller can ask first and allocate
  // afterwards.
  EXPECT_EQ(TivReadOwnInfoFromJpgHeader(jpeg_.c_str(), nullptr, 0), 100);
  std::string buffer(10, '\0');
  // A short buffer receives the beginning of the data, and the answer is the number of bytes
  // copied, not the stored size.
  EXPECT_EQ(TivReadOwnInfoFromJpgHeader(jpeg_.c_str(), buffer.data(), 10), 10);
  EXPECT_EQ(buffer, data.substr(0, 10));
  buffer.assign(200, '\0');
  EXPECT_EQ(TivReadOwnInfoFromJpgHeader(jpeg_.c_str(), buffer.data(), 200), 100);
  EXPECT_EQ(buffer.substr(0, 100), data);
  // A negative size answers 0 although a block is present.
  EXPECT_EQ(TivReadOwnInfoFromJpgHeader(jpeg_.c_str(), buffer.data(), -5), 0);

  // A second write replaces the block where it stands.
  for (int n : {7, 0, 300}) {
    // The sizes make the block shrink, become empty and then grow, so the rest of the file has to
    // move both ways.
    SCOPED_TRACE(n);
    // Starting the pattern 3 bytes later makes the new data differ from the old at every position:
    // it begins with 100 instead of 7. Data left from the previous block would show.
    std::string other = Payload(static_cast<size_t>(n) + 3).substr(3);
    ASSERT_EQ(TivWriteOwnInfoToJpgHeader(jpeg_.c_str(), other.data(), n), 1);
    file = tt::ReadFileBytes(jpeg_);
    // Also needed for n = 0, where the reader answers 0 just as it does for a file with no block.
    // The marker scan shows that the empty block exists.
    ASSERT_EQ(OwnMarkers(file), std::vector<size_t>{2});
    // 13 is the fixed part of the length: 2 + 9 + 2. For n = 300 the field is 313, or 01 39, so
    // both of its bytes are tested.
    EXPECT_EQ((static_cast<uint8_t>(file[4]) << 8) | static_cast<uint8_t>(file[5]), n + 13);
    EXPECT_EQ(file.substr(17 + n), original_.substr(2));
    buffer.assign(400, '\0');
    EXPECT_EQ(TivReadOwnInfoFromJpgHeader(jpeg_.c_str(), buffer.data(), 400), n);
    EXPECT_EQ(buffer.substr(0, static_cast<size_t>(n)), other);
  }
}

// The largest block accepted is 65521 bytes, which puts 65534 in the length field; one byte more
// is refused. Each refusal answers 0 and has to leave the file as it was.
TEST_F(JpegMarkerTest, SizeLimitAndRefusals) {
  std::string big = Payload(65522);
  EXPECT_EQ(TivWriteOwnInfoToJpgHeader(jpeg_.c_str(), big.data(), 65522), 0);
  EXPECT_EQ(TivWriteOwnInfoToJpgHeader(jpeg_.c_str(), big.data(), -1), 0);
  // A null pointer is refused when the size says there is data to copy.
  EXPECT_EQ(TivWriteOwnInfoToJpgHeader(jpeg_.c_str(), nullptr, 5), 0);
  EXPECT_EQ(tt::ReadFileBytes(jpeg_), original_);
  ASSERT_EQ(TivWriteOwnInfoToJpgHeader(jpeg_.c_str(), big.data(), 65521), 1);
  // 65521 is FFF1 as two bytes, so the stored size has to be read back as unsigned; as a signed
  // 16-bit value it would be negative.
  EXPECT_EQ(TivReadOwnInfoFromJpgHeader(jpeg_.c_str(), nullptr, 0), 65521);
  std::string back(65521, '\0');
  EXPECT_EQ(TivReadOwnInfoFromJpgHeader(jpeg_.c_str(), back.data(), 65521), 65521);
  EXPECT_EQ(back, big.substr(0, 65521));

  std::string notJpeg = dir_ + "/text.jpg";
  // 3000 bytes without a start marker: both the writer and the reader answer 0.
  tt::WriteFileBytes(notJpeg, std::string(3000, 'x'));
  EXPECT_EQ(TivWriteOwnInfoToJpgHeader(notJpeg.c_str(), "a", 1), 0);
  EXPECT_EQ(tt::ReadFileBytes(notJpeg), std::string(3000, 'x'));
  EXPECT_EQ(TivReadOwnInfoFromJpgHeader(notJpeg.c_str(), nullptr, 0), 0);
  // When the start scan cannot run (its block fails) the file must still not
  // be taken for JPEG data and rewritten.
  tt::WalkAllocationFailures([&] { return static_cast<long>(TivWriteOwnInfoToJpgHeader(notJpeg.c_str(), "a", 1)); },
                             [](long r, bool) { EXPECT_EQ(r, 0); }, [](long) {});
  EXPECT_EQ(tt::ReadFileBytes(notJpeg), std::string(3000, 'x'));
  EXPECT_EQ(TivWriteOwnInfoToJpgHeader((dir_ + "/missing.jpg").c_str(), "a", 1), 0);
  EXPECT_EQ(TivReadOwnInfoFromJpgHeader((dir_ + "/missing.jpg").c_str(), nullptr, 0), 0);
}

TEST_F(JpegMarkerTest, FindsTheMarkerAmongSegments) {
  // Despite its name, sof is the whole original file after the start marker, so it begins with the
  // encoder's JFIF segment and not with the frame header.
  std::string soi("\xFF\xD8", 2), sof = original_.substr(2);
  // A complete block built by hand: its length is 2 + 9 + 2 + 3 = 16, and the data is "abc".
  std::string own = Segment(0xE0, Signature() + std::string("\x00\x03", 2) + "abc");
  std::string jfif = Segment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
  std::string exif = Segment(0xE1, "Exif\0\0stuff");
  std::string com = Segment(0xFE, "comment");
  std::string dqt = Segment(0xDB, std::string(65, '\x01'));
  struct Case {
    std::string bytes;
    // Offset of the private marker within bytes. The three bytes put in front of the file are
    // added when it is compared with the stream position.
    long at;  // -1: not found
  } cases[] = {
      {soi + jfif + own + sof, static_cast<long>(2 + jfif.size())},
      {soi + jfif + exif + com + own + sof, static_cast<long>(2 + jfif.size() + exif.size() + com.size())},
      {soi + jfif + dqt + own + sof, -1},  // the search stops at the first non-APP, non-COM marker
      {soi + jfif + sof, -1},
      {soi + std::string("\xFF\xE0\x00\x01", 4) + own, -1},  // a length that cannot step forward
      {soi + jfif.substr(0, 8), -1},
      {"\xFF\xD9" + own, -1},
  };
  std::string path = dir_ + "/segments.jpg";
  for (const Case &c : cases) {
    tt::WriteFileBytes(path, "pre" + c.bytes);
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // The search starts at the stream's current position, so the stream is placed on the start
    // marker, behind "pre".
    std::fseek(f, 3, SEEK_SET);
    EXPECT_EQ(tiv::FindOwnInfoMarker(f), c.at >= 0 ? 1 : 0) << c.at;
    // On success the stream stands on the marker's FF byte; the first case gives 3 + 2 + 18 = 23.
    // On failure it is back where the search began, so the caller can go on from there.
    EXPECT_EQ(std::ftell(f), c.at >= 0 ? 3 + c.at : 3);
    std::fclose(f);
    // The path-based reader starts at offset 0 and has to get past "pre" by itself. The 3 is the
    // size of "abc".
    EXPECT_EQ(TivReadOwnInfoFromJpgHeader(path.c_str(), nullptr, 0), c.at >= 0 ? 3 : 0);
  }
  // A marker after the JFIF one is replaced in place; bytes before the JPEG data stay.
  tt::WriteFileBytes(path, "pre" + soi + jfif + own + sof);
  ASSERT_EQ(TivWriteOwnInfoToJpgHeader(path.c_str(), "wxyz", 4), 1);
  EXPECT_EQ(tt::ReadFileBytes(path), "pre" + soi + jfif +
                                         Segment(0xE0, Signature() + std::string("\x00\x04", 2) + "wxyz") + sof);
  // An old block that ends the file, or is cut short by its end, is replaced
  // too, never kept beside the new one.
  std::string cut = own.substr(0, 2) + std::string("\x01\x00", 2) + own.substr(4);
  // The cut block claims a length of 0x0100 = 256 while 16 bytes are left after its marker, so
  // skipping it by its length would go past the end of the file.
  for (const std::string &old : {own, cut}) {
    tt::WriteFileBytes(path, soi + old);
    ASSERT_EQ(TivWriteOwnInfoToJpgHeader(path.c_str(), "wxyz", 4), 1);
    EXPECT_EQ(tt::ReadFileBytes(path), soi + Segment(0xE0, Signature() + std::string("\x00\x04", 2) + "wxyz"));
  }
}

TEST_F(JpegMarkerTest, FailureLeavesTheFileAsItWas) {
  // No room for the temporary file: nothing changes and nothing is left over.
  std::string noTemp = dir_ + "/not-a-folder";
  // An ordinary file stands where the temporary folder should be, so no file can be created under
  // it.
  tt::WriteFileBytes(noTemp, "x");
  const char *old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer getenv returned. Afterwards old only tells
  // whether the variable was set, which decides between restoring and removing it.
  std::string saved = old ? old : "";
  setenv("TMPDIR", noTemp.c_str(), 1);
  EXPECT_EQ(TivWriteOwnInfoToJpgHeader(jpeg_.c_str(), "abc", 3), 0);
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_EQ(tt::ReadFileBytes(jpeg_), original_);

  // A successful write leaves no temporary file behind and keeps the permissions.
  std::string temps = dir_ + "/temps";
  ASSERT_EQ(mkdir(temps.c_str(), 0700), 0);
  setenv("TMPDIR", temps.c_str(), 1);
  // The mode differs from that of a private temporary file, so the check below notices when the
  // rewritten file takes over the temporary file's permissions.
  ASSERT_EQ(chmod(jpeg_.c_str(), 0640), 0);
  EXPECT_EQ(TivWriteOwnInfoToJpgHeader(jpeg_.c_str(), "abc", 3), 1);
  std::string listing;
  // Lists the temporary folder and the image's own folder, as a working copy could be left in
  // either. The -A option includes names that begin with a dot.
  tt::RunCommand("ls -A " + tt::Quote(temps) + " " + tt::Quote(dir_), &listing);
  EXPECT_EQ(listing.find(".tmp"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(".tivcopy"), std::string::npos) << listing;
  struct stat st {};
  ASSERT_EQ(stat(jpeg_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

TEST_F(JpegMarkerTest, TempFileServicesCreateExclusively) {
  char path[win::MAX_PATH];
  uint32_t len = win::GetTempPathA(sizeof path, path);
  ASSERT_GT(len, 0u);
  ASSERT_LT(len, win::MAX_PATH);
  EXPECT_EQ(path[len - 1], '/');
  // The answer counts the closing zero here, while the successful call above answers the length
  // without it.
  EXPECT_EQ(win::GetTempPathA(2, path), len + 1);  // too small: the size needed

  char a[win::MAX_PATH], b[win::MAX_PATH];
  // The number 0 asks the service to choose a unique name and to create the file at once. Two
  // calls with the same folder and a like prefix must therefore give different files.
  ASSERT_NE(win::GetTempFileNameA(dir_.c_str(), "jpgxyz", 0, a), 0u);
  ASSERT_NE(win::GetTempFileNameA(dir_.c_str(), "jpg", 0, b), 0u);
  EXPECT_STRNE(a, b);
  // rfind with position 0 tests for a prefix without searching the rest of the string.
  EXPECT_EQ(std::string(a).rfind(dir_ + "/jpg", 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(a, &st), 0);  // created, empty, private
  EXPECT_EQ(st.st_size, 0);
  // No permission bit may be set for the group or for others.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_EQ(win::GetTempFileNameA(dir_.c_str(), "jpg", 1234, b), 0u);  // a guessed number is refused

  // CREATE_NEW refuses an existing file; links are not followed.
  EXPECT_EQ(win::CreateFileA(a, win::GENERIC_WRITE, 0, nullptr, win::CREATE_NEW, 0, 0), win::INVALID_HANDLE_VALUE);
  std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(a, link.c_str()), 0);
  EXPECT_EQ(win::CreateFileA(link.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS, 0, 0),
            win::INVALID_HANDLE_VALUE);
  // The same call that failed on the link works on the file itself, so the link was the reason for
  // the refusal.
  win::HANDLE h = win::CreateFileA(a, win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS, 0, 0);
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  EXPECT_NE(win::CloseHandle(h), 0);

  tt::WriteFileBytes(a, "new contents");
  tt::WriteFileBytes(b, "old");
  // The last argument 1 forbids overwriting, so b keeps its contents; with 0 the copy below
  // replaces them.
  EXPECT_EQ(win::CopyFileA(a, b, 1), 0);
  EXPECT_EQ(tt::ReadFileBytes(b), "old");
  EXPECT_NE(win::CopyFileA(a, b, 0), 0);
  EXPECT_EQ(tt::ReadFileBytes(b), "new contents");
  EXPECT_EQ(win::CopyFileA((dir_ + "/missing").c_str(), b, 0), 0);
  // A missing source has to be noticed before the target is emptied.
  EXPECT_EQ(tt::ReadFileBytes(b), "new contents");
  EXPECT_NE(win::DeleteFileA(a), 0);
  EXPECT_EQ(win::DeleteFileA(a), 0);
}

TEST_F(JpegMarkerTest, SizeProbeReadsTheHeaderOnly) {
  int w = -1, h = -1;
  EXPECT_EQ(GetJpgSize(jpeg_.c_str(), &w, &h), 0);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);
  // Both result pointers are optional.
  EXPECT_EQ(GetJpgSize(jpeg_.c_str(), nullptr, nullptr), 0);
  // Only the header is there: still answered.
  std::string path = dir_ + "/head.jpg";
  size_t sos = original_.find("\xFF\xDA");
  // The scan header of a three-component image takes 14 bytes: a 2-byte marker and a length of 12.
  // The file therefore ends just before the coded pixels, with 500 bytes of junk in front.
  tt::WriteFileBytes(path, std::string(500, 'j') + original_.substr(0, sos + 14));
  w = h = -1;
  EXPECT_EQ(GetJpgSize(path.c_str(), &w, &h), 0);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);
  struct Case {
    std::string bytes;
    // -2 is the answer for a damaged header. A file without a start marker answers 0, the same as
    // success, so a caller can tell it apart only by the sizes staying as they were.
    int want;
  } cases[] = {{original_.substr(0, 30), -2}, {std::string(2000, 'x'), 0}, {"\xFF\xD8\xFF\xD9", -2}};
  for (const Case &c : cases) {
    tt::WriteFileBytes(path, c.bytes);
    w = h = -1;
    EXPECT_EQ(GetJpgSize(path.c_str(), &w, &h), c.want);
    EXPECT_EQ(w, -1);  // nothing stored
  }
  EXPECT_EQ(GetJpgSize((dir_ + "/missing.jpg").c_str(), &w, &h), -1);
  // A marker value shows that the probe leaves the last error alone, even on a file it cannot
  // read.
  TivSetLastError(7);
  tt::WriteFileBytes(path, original_.substr(0, 30));
  GetJpgSize(path.c_str(), &w, &h);
  EXPECT_EQ(TivGetLastError(), 7);
}

TEST_F(JpegMarkerTest, PeersStillReadTheFile) {
  std::string djpeg = tt::RequireTool("djpeg"), exiftool = tt::RequireTool("exiftool");
  ASSERT_FALSE(djpeg.empty() || exiftool.empty());
  std::string before, after;
  ASSERT_EQ(tt::RunCommand(tt::Quote(djpeg) + " -pnm " + tt::Quote(jpeg_) + " 2>/dev/null", &before), 0);
  std::string data = "private block for the host";
  ASSERT_EQ(TivWriteOwnInfoToJpgHeader(jpeg_.c_str(), data.data(), static_cast<int>(data.size())), 1);
  // Error output is merged into the result here but discarded in the first run, so a warning about
  // the new block would make the two texts differ.
  ASSERT_EQ(tt::RunCommand(tt::Quote(djpeg) + " -pnm " + tt::Quote(jpeg_) + " 2>&1", &after), 0);
  EXPECT_EQ(after, before);  // same pixels, no warning
  std::string dump;
  ASSERT_EQ(tt::RunCommand(tt::Quote(exiftool) + " -v3 " + tt::Quote(jpeg_), &dump), 0);
  // Counts matches in the dump, moving on by one character after each, so overlapping matches
  // count too.
  auto count = [&](const std::string &needle) {
    size_t n = 0;
    for (size_t p = dump.find(needle); p != std::string::npos; p = dump.find(needle, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("JPEG APP0 ("), 2u);  // ours and JFIF
  EXPECT_EQ(count("4d 6f 78 65 6c 61 6e 00 00"), 1u);
  // The segment body is 9 + 2 + 26 = 37 bytes; exiftool leaves out the two length bytes. Offset
  // 0006 follows the start marker, the APP0 marker and the length, two bytes each, so our block
  // comes first in the file.
  EXPECT_NE(dump.find("JPEG APP0 (" + std::to_string(data.size() + 11) + " bytes):\n    0006: 4d 6f 78 65 6c 61 6e 00 00"),
            std::string::npos)
      << dump;
}

}  // namespace
