// The shared library exports exactly the functions declared in tiv.h, all of
// them from the intended set, and a call through dlopen works.
#include <dlfcn.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/testing.h"

namespace {

// Compares three sets of function names: those listed in the linker map, those the header
// declares, and those nm reports as defined dynamic symbols. Lines pulls the first two out of the
// text by keeping capture group 1 of each regex match. The declared names must all be in the map
// and must equal the exported ones, after which the library is loaded and one function is called.
std::set<std::string> Lines(const std::string &text, const std::regex &re) {
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

TEST(ExportsTest, ExactlyTheDeclaredSubsetOfTheIntendedSet) {
  std::string map = tt::ReadFileBytes(std::string(TIV_SOURCE_DIR) + "/cmake/libtiv.map");
  std::set<std::string> intended = Lines(map, std::regex(R"(\n\s+([A-Za-z_][A-Za-z0-9_]*);)"));
  // Pins the size of the map, so an entry lost from it or missed by the regex fails here.
  ASSERT_EQ(intended.size(), 101u);

  std::string header = tt::ReadFileBytes(std::string(TIV_SOURCE_DIR) + "/include/tiv.h");
  std::set<std::string> declared = Lines(header, std::regex(R"(TIV_API[^;(]*?TIV_CALL\s*\**\s*([A-Za-z_][A-Za-z0-9_]*)\s*\()"));
  ASSERT_FALSE(declared.empty());
  for (auto &d : declared) EXPECT_TRUE(intended.count(d)) << d << " is declared but not an intended export";

  std::string out;
  ASSERT_EQ(tt::RunCommand("nm -D --defined-only " + tt::Quote(TIV_SHARED_LIB), &out), 0);
  std::set<std::string> exported;
  std::istringstream in(out);
  std::string addr, type, name;
  // Reads three fields per symbol; without --defined-only an undefined symbol would come without
  // an address and shift the fields.
  while (in >> addr >> type >> name) {
    if (type == "T" || type == "W" || type == "D" || type == "B" || type == "R") exported.insert(name);
  }
  EXPECT_EQ(exported, declared);

  void *lib = dlopen(TIV_SHARED_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto getq = reinterpret_cast<int (*)()>(dlsym(lib, "ImgGetJpgQuality"));
  ASSERT_NE(getq, nullptr);
  EXPECT_EQ(getq(), 90);
  EXPECT_EQ(dlsym(lib, "CreateBlankDib"), nullptr);
  dlclose(lib);
}

}  // namespace
