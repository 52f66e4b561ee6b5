// A save that fails leaves the file it would have replaced as it was: under a
// file-size limit for every format (through the save dispatch and each
// writer by file name), for refused images, and with the target's
// permission bits and symbolic links kept.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/internal.h"
#include "dispatch/codec_table.h"
#include "layers/layered.h"
#include "support/testing.h"

namespace {

struct Format {
  int id;
  const char *ext;
};

// Every format the save dispatch writes by file name.
std::vector<Format> WrittenFormats() {
  static const Format all[] = {{TIV_FMT_KLF, "klf"}, {TIV_FMT_BMP, "bmp"},  {TIV_FMT_JPEG, "jpg"},
                               {TIV_FMT_GIF, "gif"}, {TIV_FMT_PCX, "pcx"},  {TIV_FMT_PNG, "png"},
                               {TIV_FMT_TIFF, "tif"}, {TIV_FMT_EPS, "eps"}, {TIV_FMT_TGA, "tga"},
                               {TIV_FMT_FPX, "fpx"}, {TIV_FMT_WBMP, "wbmp"}};
  std::vector<Format> out;
  for (const Format &f : all) {
    const tiv::CodecEntry *c = tiv::FindCodec(f.id);
    if (c && (c->write || c->saveDib)) out.push_back(f);
  }
  return out;
}

// Noise compresses badly, so every format's file is well past the limit.
MOXHANDLE Noise(int seed) {
  return tt::MakeDib(300, 200, 24, {}, [seed](int x, int y) {
    uint32_t v = static_cast<uint32_t>(x * 73856093u ^ y * 19349663u ^ seed * 83492791u);
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    return (v ^ (v >> 15)) & 0xFFFFFFu;
  });
}

std::vector<std::string> FolderEntries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

class SafeSaveTest : public tt::LeakCheckedTest {};

// Runs `save` in a child whose files may not grow past 4 KB (the limit holds
// for the whole process; writes past it fail with EFBIG) and checks that the
// file `path` is kept byte for byte with its mode, and that no temporary is
// left in its folder.
void ExpectLimitedSaveKeepsTheFile(const std::string &path, const std::function<bool()> &save) {
  const std::string dir = path.substr(0, path.rfind('/'));
  const std::string before = tt::ReadFileBytes(path);
  ASSERT_GT(before.size(), 6000u) << "the file must pass the limit";
  const std::vector<std::string> entries = FolderEntries(dir);
  chmod(path.c_str(), 0640);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(save() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the save cannot have succeeded";
  EXPECT_EQ(tt::ReadFileBytes(path), before) << "the old file, byte for byte";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(FolderEntries(dir), entries) << "no temporary left";
}

TEST_F(SafeSaveTest, SaveCutShortByTheFileSizeLimitKeepsTheOldFile) {
  tiv::OwnedHandle oldImage(Noise(1)), newImage(Noise(2));
  for (const Format &f : WrittenFormats()) {
    SCOPED_TRACE(f.ext);
    const std::string dir = tt::TempDir();
    tt::NameBuffer name(dir + "/picture." + f.ext);
    ASSERT_EQ(TivSaveFile(oldImage.get(), name, f.id, nullptr), 0);
    const std::string before = tt::ReadFileBytes(name.text);
    ExpectLimitedSaveKeepsTheFile(name.text, [&] { return TivSaveFile(newImage.get(), name, f.id, nullptr) == 0; });

    // Without the limit the same save replaces the file, keeping its mode.
    ASSERT_EQ(TivSaveFile(newImage.get(), name, f.id, nullptr), 0);
    EXPECT_NE(tt::ReadFileBytes(name.text), before);
    struct stat st {};
    ASSERT_EQ(stat(name.text, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

// The same for each writer called by file name, and for the layered save.
TEST_F(SafeSaveTest, FileNameWritersCutShortKeepTheOldFile) {
  tiv::OwnedHandle wide(Noise(4)), other(Noise(5));
  auto indexed = [](int bits, int seed) {
    std::vector<uint32_t> palette;
    for (uint32_t i = 0; i < (1u << bits); ++i) palette.push_back(i * 0x010203u * (256u >> bits));
    return tt::MakeDib(300, 200, bits, palette, [bits, seed](int x, int y) {
      uint32_t v = static_cast<uint32_t>(x * 2654435761u ^ y * 40503u ^ seed * 977u);
      v ^= v >> 11;
      return (v * 0x45d9f3bu >> 7) & ((1u << bits) - 1);
    });
  };
  tiv::OwnedHandle eight(indexed(8, 1)), eightOther(indexed(8, 2));
  struct Record {
    MOXHANDLE h;
    ~Record() { tiv::DestroyLayeredImage(h); }
  } first{tiv::BuildLayeredImage(Noise(6))}, second{tiv::BuildLayeredImage(Noise(7))};
  ASSERT_TRUE(first.h && second.h);
  const MOXHANDLE record = first.h, recordOther = second.h;
  using Writer = std::function<bool(const char *, MOXHANDLE)>;
  struct Case {
    const char *name, *ext;
    MOXHANDLE first, second;
    Writer write;
  } cases[] = {
      {"bmp", "bmp", wide.get(), other.get(), [](const char *n, MOXHANDLE d) { return TivDumpBmpFile(n, d, 0) == 0; }},
      {"bmp rle8", "bmp", eight.get(), eightOther.get(),
       [](const char *n, MOXHANDLE d) { return TivDumpBmpFile(n, d, 1) == 0; }},
      {"plain bmp", "bmp", wide.get(), other.get(), [](const char *n, MOXHANDLE d) { return ImgSaveDib(n, d) == 1; }},
      {"settings", "bmp", wide.get(), other.get(), [](const char *n, MOXHANDLE d) { return ImgSaveFile(d, n) == 1; }},
      {"jpeg", "jpg", wide.get(), other.get(),
       [](const char *n, MOXHANDLE d) { return TivDumpJpgFile(n, d, 95, 0) == 0; }},
      {"gif", "gif", eight.get(), eightOther.get(),
       [](const char *n, MOXHANDLE d) { return TivDumpGifFile(n, d, 0, 0, 0) == 0; }},
      {"pcx", "pcx", wide.get(), other.get(), [](const char *n, MOXHANDLE d) { return TivDumpPcxFile(n, d) == 0; }},
      {"png", "png", wide.get(), other.get(), [](const char *n, MOXHANDLE d) { return TivDumpPngFile(n, d, 0, 0) == 0; }},
      {"tga", "tga", wide.get(), other.get(), [](const char *n, MOXHANDLE d) { return TivDumpTgaFile(n, d, 0) == 0; }},
      {"tif", "tif", wide.get(), other.get(), [](const char *n, MOXHANDLE d) { return TivDumpTifFile(n, d, 0) == 0; }},
      {"eps", "eps", wide.get(), other.get(), [](const char *n, MOXHANDLE d) { return TivDumpEpsFile(n, d) == 0; }},
      {"klf", "klf", record, recordOther,
       [](const char *n, MOXHANDLE r) { return TivDumpKlfFileAsImage(n, r, 100) == 0; }},
      {"layered klf", "klf", record, recordOther,
       [](const char *n, MOXHANDLE r) {
         tt::NameBuffer name(n);
         return TivSaveFileAsImage(r, name, TIV_FMT_KLF, nullptr) == 0;
       }},
      {"layered jpeg", "jpg", record, recordOther,
       [](const char *n, MOXHANDLE r) {
         tt::NameBuffer name(n);
         return TivSaveFileAsImage(r, name, TIV_FMT_JPEG, nullptr) == 0;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tt::TempDir() + "/picture." + c.ext;
    ASSERT_TRUE(c.write(path.c_str(), c.first)) << "the writer takes the image";
    ExpectLimitedSaveKeepsTheFile(path, [&] { return c.write(path.c_str(), c.second); });
  }
}

TEST_F(SafeSaveTest, RefusedImageLeavesTheTargetUntouched) {
  tiv::OwnedHandle four(tt::MakeDib(8, 8, 4, std::vector<uint32_t>(16, 0x808080), [](int x, int) {
    return static_cast<uint32_t>(x);
  }));
  const std::string dir = tt::TempDir();
  const std::string png = dir + "/old.png", jpg = dir + "/old.jpg";
  tt::WriteFileBytes(png, "old png");
  tt::WriteFileBytes(jpg, "old jpeg");
  EXPECT_NE(TivDumpPngFile(png.c_str(), four.get(), 0, 0), 0);
  EXPECT_NE(TivDumpJpgFile(jpg.c_str(), four.get(), 90, 0), 0);
  EXPECT_EQ(tt::ReadFileBytes(png), "old png");
  EXPECT_EQ(tt::ReadFileBytes(jpg), "old jpeg");
  EXPECT_EQ(FolderEntries(dir).size(), 2u);
  // A name that does not exist yet is not created for a refused image.
  const std::string fresh = dir + "/fresh.png";
  EXPECT_NE(TivDumpPngFile(fresh.c_str(), four.get(), 0, 0), 0);
  EXPECT_NE(access(fresh.c_str(), F_OK), 0);
}

TEST_F(SafeSaveTest, LinksAreFollowedAndFoldersWithoutRoomWrittenInPlace) {
  tiv::OwnedHandle image(Noise(3));
  const std::string dir = tt::TempDir();
  // A symbolic link: the file it names is replaced, the link stays a link.
  const std::string real = dir + "/real.bmp", link = dir + "/link.bmp";
  tt::WriteFileBytes(real, "old");
  ASSERT_EQ(symlink("real.bmp", link.c_str()), 0);
  ASSERT_EQ(TivDumpBmpFile(link.c_str(), image.get(), 0), 0);
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_GT(tt::ReadFileBytes(real).size(), 1000u);

  // A new file gets the mode the process creates files with.
  const mode_t mask = umask(022);
  umask(mask);
  const std::string fresh = dir + "/fresh.bmp";
  ASSERT_EQ(TivDumpBmpFile(fresh.c_str(), image.get(), 0), 0);
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

  // A folder that takes no new file, with a writable file in it: written in
  // place as before. (Root ignores folder permissions; then the temporary
  // route is taken and the result is the same.)
  const std::string locked = dir + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  const std::string inside = locked + "/x.bmp";
  tt::WriteFileBytes(inside, "old");
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  EXPECT_EQ(TivDumpBmpFile(inside.c_str(), image.get(), 0), 0);
  EXPECT_EQ(tt::ReadFileBytes(inside), tt::ReadFileBytes(fresh));
  EXPECT_EQ(TivDumpBmpFile((locked + "/new.bmp").c_str(), image.get(), 0), geteuid() == 0 ? 0 : TIV_ERR_FILE);
  chmod(locked.c_str(), 0755);
}

}  // namespace
