// The tiv command-line tool on the bundled samples: each command, the
// messages and exit codes of the common mistakes, batch runs and aborts.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/testing.h"

namespace {

const std::string kTool = std::string(TIV_BINARY_DIR) + "/tools/tiv";
const std::string kSamples = std::string(TIV_SOURCE_DIR) + "/samples";

struct Result {
  int status;
  std::string out;  // stdout and stderr together
};

Result Tiv(const std::string &args) {
  Result r;
  r.status = tt::RunCommand("TIV_MODULE_PATH=" + tt::Quote(std::string(TIV_BINARY_DIR) + "/components") + " " +
                                tt::Quote(kTool) + " " + args + " 2>&1",
                            &r.out);
  return r;
}

bool Exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

std::vector<std::string> List(const std::string &dir) {
  std::string out;
  tt::RunCommand("ls -A " + tt::Quote(dir), &out);
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t i = 0; i <= out.size(); ++i)
    if (i == out.size() || out[i] == '\n') {
      if (i > start) names.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  return names;
}

TEST(ToolTest, InfoDescribesFilesFramesAndLayers) {
  Result r = Tiv("info " + tt::Quote(kSamples + "/rgb24.bmp") + " " + tt::Quote(kSamples + "/anim.gif"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("format: BMP"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("size: 301x171"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("depth: 24"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("frames: 3"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("delay 20/100 s"), std::string::npos) << r.out;
  r = Tiv("info " + tt::Quote(kSamples + "/layer.klf"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("layers: 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("normal   at (0,0) 301x171 opacity 100% visible"), std::string::npos) << r.out;
}

TEST(ToolTest, ConvertThumbAndSheetWritePictures) {
  std::string dir = tt::TempDir();
  Result r = Tiv("convert " + tt::Quote(kSamples + "/photo.jpg") + " " + tt::Quote(dir + "/p.bmp") + " --depth 8 --palette cube216 --dither ordered");
  ASSERT_EQ(r.status, 0) << r.out;
  r = Tiv("info " + tt::Quote(dir + "/p.bmp"));
  EXPECT_NE(r.out.find("size: 320x240"), std::string::npos) << r.out;
  r = Tiv("thumb " + tt::Quote(kSamples + "/rgb24.bmp") + " " + tt::Quote(dir + "/t.bmp") + " --box 100x100");
  ASSERT_EQ(r.status, 0) << r.out;
  r = Tiv("info " + tt::Quote(dir + "/t.bmp"));
  EXPECT_NE(r.out.find("size: 100x57"), std::string::npos) << r.out;
  r = Tiv("sheet " + tt::Quote(kSamples + "/rgb24.bmp") + " " + tt::Quote(kSamples + "/mono.bmp") + " -o " +
          tt::Quote(dir + "/sheet.bmp") + " --box 80x60 --columns 2");
  ASSERT_EQ(r.status, 0) << r.out;
  r = Tiv("info " + tt::Quote(dir + "/sheet.bmp"));
  EXPECT_NE(r.out.find("size: 192x88"), std::string::npos) << r.out;  // 2 x (80 + 16), 60 + 16 + 12
  for (auto &name : List(dir)) EXPECT_EQ(name.rfind(".tiv-", 0), std::string::npos) << "temporary left: " << name;
  struct stat st;
  ASSERT_EQ(stat((dir + "/sheet.bmp").c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "output keeps the temporary's private mode";
}

TEST(ToolTest, JpegPrivateBlockAndHeaderSize) {
  std::string dir = tt::TempDir();
  std::string jpg = dir + "/p.jpg";
  ASSERT_EQ(Tiv("convert " + tt::Quote(kSamples + "/photo.jpg") + " " + tt::Quote(jpg) + " --progressive --quality 80").status, 0);
  Result r = Tiv("info " + tt::Quote(jpg));
  EXPECT_NE(r.out.find("header size: 320x240"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("private block: none"), std::string::npos) << r.out;
  EXPECT_EQ(Tiv("marker get " + tt::Quote(jpg)).status, 5);
  std::string payload("secret\0payload\xff", 15);
  tt::WriteFileBytes(dir + "/data.bin", payload);
  r = Tiv("marker set " + tt::Quote(jpg) + " " + tt::Quote(dir + "/data.bin"));
  ASSERT_EQ(r.status, 0) << r.out;
  r = Tiv("marker get " + tt::Quote(jpg) + " " + tt::Quote(dir + "/back.bin"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(tt::ReadFileBytes(dir + "/back.bin"), payload);
  r = Tiv("info " + tt::Quote(jpg));
  EXPECT_NE(r.out.find("private block: 15 bytes"), std::string::npos) << r.out;
  // Progressive output really is progressive (start-of-frame 2).
  std::string bytes = tt::ReadFileBytes(jpg);
  EXPECT_NE(bytes.find("\xff\xc2"), std::string::npos);
}

TEST(ToolTest, MistakesGiveClearMessagesAndCodes) {
  std::string dir = tt::TempDir();
  tt::WriteFileBytes(dir + "/notes.xyz", "hello");
  struct Case {
    std::string args;
    int status;
    std::string message;
  } cases[] = {
      {"convert " + tt::Quote(dir + "/missing.bmp") + " " + tt::Quote(dir + "/o.bmp"), 2, "no such file"},
      {"convert " + tt::Quote(dir + "/notes.xyz") + " " + tt::Quote(dir + "/o.bmp"), 3, "unknown format"},
      {"convert " + tt::Quote(kSamples + "/rgb24.bmp") + " " + tt::Quote(dir + "/o.zzz"), 3, "unknown output format"},
      {"convert " + tt::Quote(kSamples + "/mono.bmp") + " " + tt::Quote(dir + "/o.bmp") + " --depth 4", 4,
       "cannot be made from a 8-bit image"},
      {"convert " + tt::Quote(kSamples + "/rgb24.bmp") + " " + tt::Quote(dir + "/o.png") + " --depth 8", 4,
       "means nothing for PNG"},
      {"convert " + tt::Quote(kSamples + "/rgb24.bmp") + " " + tt::Quote(dir + "/o.bmp") + " --dither dot --depth 8", 4,
       "--dither dot means nothing"},
      {"frobnicate", 1, "unknown command"},
  };
  for (auto &c : cases) {
    Result r = Tiv(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
  }
  EXPECT_FALSE(Exists(dir + "/o.bmp"));
  EXPECT_FALSE(Exists(dir + "/o.png"));
  EXPECT_EQ(Tiv("--help").status, 0);
  EXPECT_NE(Tiv("convert --help").out.find("--palette"), std::string::npos);
}

TEST(ToolTest, ParallelBatchMatchesSerial) {
  std::string serial = tt::TempDir(), parallel = tt::TempDir();
  std::string inputs;
  for (auto n : {"rgb24.bmp", "mono.bmp", "palette-rle8.bmp", "photo.jpg", "plasma64.gif", "grey.png"})
    inputs += " " + tt::Quote(kSamples + "/" + n);
  Result a = Tiv("convert" + inputs + " --out-dir " + tt::Quote(serial) + " --to bmp -q");
  Result b = Tiv("convert" + inputs + " --out-dir " + tt::Quote(parallel) + " --to bmp -j 3 -q");
  ASSERT_EQ(a.status, 0) << a.out;
  ASSERT_EQ(b.status, 0) << b.out;
  auto names = List(serial);
  EXPECT_EQ(names.size(), 6u);
  EXPECT_EQ(names, List(parallel));
  for (auto &n : names) EXPECT_EQ(tt::ReadFileBytes(serial + "/" + n), tt::ReadFileBytes(parallel + "/" + n)) << n;
}

TEST(ToolTest, InterruptLeavesNoPartialOutput) {
  std::string dir = tt::TempDir();
  // A large image so that the save is still running when the signal comes.
  std::string big = dir + "/big.bmp";
  ASSERT_EQ(tt::RunCommand("convert -size 4000x4000 -seed 3 plasma:fractal BMP3:" + tt::Quote(big)), 0);
  std::string out = dir + "/big-out.bmp";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("TIV_MODULE_PATH", (std::string(TIV_BINARY_DIR) + "/components").c_str(), 1);
    execl(kTool.c_str(), "tiv", "convert", big.c_str(), out.c_str(), "--depth", "8", "-q", (char *)nullptr);
    _exit(127);
  }
  usleep(150 * 1000);
  kill(pid, SIGINT);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  int code = WEXITSTATUS(st);
  ASSERT_TRUE(code == 130 || code == 0) << code;
  if (code == 130)
    EXPECT_FALSE(Exists(out)) << "interrupted run left its output";
  else
    EXPECT_TRUE(Exists(out));
  for (auto &name : List(dir)) EXPECT_EQ(name.rfind(".tiv-", 0), std::string::npos) << "temporary left: " << name;
}

TEST(ToolTest, InstalledTreeServesPkgConfigAndCMake) {
#ifdef TIV_SANITIZED
  // A sanitized library needs its runtime in the program too.
  const std::string extra = " -fsanitize=address,undefined";
#else
  const std::string extra;
#endif
  std::string prefix = tt::TempDir() + "/prefix";
  std::string log;
  ASSERT_EQ(tt::RunCommand("cmake --install " + tt::Quote(TIV_BINARY_DIR) + " --prefix " + tt::Quote(prefix) + " 2>&1", &log), 0)
      << log;
  EXPECT_TRUE(Exists(prefix + "/bin/tiv"));
  EXPECT_TRUE(Exists(prefix + "/include/tiv.h"));
  std::string src = prefix + "/../hello.c";
  tt::WriteFileBytes(src,
                     "#include <tiv.h>\n#include <stdio.h>\nint main(void){char b[64];"
                     "printf(\"%d\\n\", ImgGetSupportSaveFileList(b));return ImgGetJpgQuality()==90?0:1;}\n");
  std::string cmd = "PKG_CONFIG_PATH=" + tt::Quote(prefix + "/lib/pkgconfig") + ":" + tt::Quote(prefix + "/lib/x86_64-linux-gnu/pkgconfig") +
                    " cc" + extra + " " + tt::Quote(src) + " -o " + tt::Quote(prefix + "/../hello") +
                    " $(PKG_CONFIG_PATH=" + tt::Quote(prefix + "/lib/pkgconfig") + ":" + tt::Quote(prefix + "/lib/x86_64-linux-gnu/pkgconfig") +
                    " pkg-config --cflags --libs tiv) -Wl,-rpath," + tt::Quote(prefix + "/lib") + " 2>&1";
  ASSERT_EQ(tt::RunCommand(cmd, &log), 0) << log;
  ASSERT_EQ(tt::RunCommand(tt::Quote(prefix + "/../hello"), &log), 0) << log;
  EXPECT_EQ(log, "10\n");

  std::string proj = prefix + "/../cmproj";
  tt::RunCommand("mkdir -p " + tt::Quote(proj));
  tt::WriteFileBytes(proj + "/CMakeLists.txt",
                     "cmake_minimum_required(VERSION 3.20)\nproject(hello C)\nfind_package(tiv REQUIRED)\n"
                     "add_executable(hello ../hello.c)\ntarget_link_libraries(hello PRIVATE tiv::tiv)\n");
  ASSERT_EQ(tt::RunCommand("cmake -S " + tt::Quote(proj) + " -B " + tt::Quote(proj + "/b") + " -DCMAKE_PREFIX_PATH=" +
                               tt::Quote(prefix) + " -DCMAKE_C_FLAGS='" + extra + "' >/dev/null 2>&1 && cmake --build " + tt::Quote(proj + "/b") + " 2>&1",
                           &log),
            0)
      << log;
  ASSERT_EQ(tt::RunCommand("LD_LIBRARY_PATH=" + tt::Quote(prefix + "/lib") + " " + tt::Quote(proj + "/b/hello"), &log), 0) << log;
  EXPECT_EQ(log, "10\n");
}

}  // namespace
