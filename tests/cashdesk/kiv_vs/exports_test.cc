// The logger that libkiv_vs exports, reached as a program that loads the library does: every
// operation by its symbol through dlsym, called on an object in storage of our own. The
// header gives only the object's size and layout; nothing of the logger is linked here.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "log/slogger.h"
#include "units/files/temp_dir.h"

namespace {

// The operations as the C++ ABI lays them out: the object comes first.
using Ctor = void (*)(void*);
using NamedCtor = void (*)(void*, const char*, bool);
using Dtor = void (*)(void*);
using Open = void (*)(void*, const char*, bool);
using Close = void (*)(void*);
using Write = void (*)(void*, int, const char*, ...);
using Data = void (*)(void*, int, const char*, const char*, int, bool);
using SetLevel = void (*)(void*, int);
using GetLevel = int (*)(const void*);
using ItIsMe = bool (*)(void*, int);
using PutGlobLogLevel = void (*)(char);
using GetGlobLogLevel = char (*)();
using SetGlobLogLevel = void (*)(void*);
using AppendToFLog = bool (*)(const char*, const char*, ...);

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ExportedLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept loaded once opened, as a cash desk keeps it: its lock table is meant to live as
    // long as the process.
    lib_ = dlopen(KIV_VS_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(lib_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (lib_ != nullptr) dlclose(lib_);
  }
  template <typename Fn>
  Fn Get(const char* symbol) {
    void* found = dlsym(lib_, symbol);
    EXPECT_NE(found, nullptr) << symbol;
    return reinterpret_cast<Fn>(found);
  }

  void* lib_ = nullptr;
};

TEST_F(ExportedLoggerTest, EveryOperationIsExported) {
  for (const char* symbol :
       {"_ZN7SLoggerC1Ev", "_ZN7SLoggerC1EPKcb", "_ZN7SLoggerD1Ev", "_ZN7SLogger4openEPKcb",
        "_ZN7SLogger5closeEv", "_ZN7SLogger5WriteEiPKcz", "_ZN7SLogger4DataEiPKcS1_ib",
        "_ZN7SLogger8SetLevelEi", "_ZNK7SLogger8GetLevelEv", "_ZN7SLogger6ItIsMeEPvi",
        "_ZN7SLogger15PutGlobLogLevelEc", "_ZN7SLogger15GetGlobLogLevelEv",
        "_ZN7SLogger15SetGlobLogLevelEPS_", "_ZN7SLogger12AppendToFLogEPKcS1_z"}) {
    EXPECT_NE(dlsym(lib_, symbol), nullptr) << symbol;
  }
  // Nothing of the logger's inside is.
  EXPECT_EQ(dlsym(lib_, "poGSLog"), nullptr);
}

TEST_F(ExportedLoggerTest, NamedLoggerWorksThroughItsExports) {
  TempDir dir;
  const std::string first = dir / "first.log";
  const std::string second = dir / "second.log";
  alignas(SLogger) unsigned char storage[sizeof(SLogger)];
  void* log = storage;

  Get<NamedCtor>("_ZN7SLoggerC1EPKcb")(log, first.c_str(), true);
  const auto is_me = Get<ItIsMe>("_ZN7SLogger6ItIsMeEPvi");
  EXPECT_TRUE(is_me(log, 0));
  const auto get_level = Get<GetLevel>("_ZNK7SLogger8GetLevelEv");
  const auto set_level = Get<SetLevel>("_ZN7SLogger8SetLevelEi");
  const auto write = Get<Write>("_ZN7SLogger5WriteEiPKcz");
  EXPECT_EQ(get_level(log), 0);
  write(log, 300, "a=%d", 5);
  Get<Data>("_ZN7SLogger4DataEiPKcS1_ib")(log, 300, "D: ", "\x1B\x41", 2, true);
  set_level(log, 400);
  EXPECT_EQ(get_level(log), 400);
  write(log, 300, "below the level");

  Get<Close>("_ZN7SLogger5closeEv")(log);
  write(log, 500, "closed");
  Get<Open>("_ZN7SLogger4openEPKcb")(log, second.c_str(), false);
  write(log, 500, "reopened");

  Get<PutGlobLogLevel>("_ZN7SLogger15PutGlobLogLevelEc")('P');
  EXPECT_STREQ(std::getenv("KIV_L_LEVEL"), "P");
  EXPECT_EQ(Get<GetGlobLogLevel>("_ZN7SLogger15GetGlobLogLevelEv")(), 'P');
  Get<SetGlobLogLevel>("_ZN7SLogger15SetGlobLogLevelEPS_")(log);
  EXPECT_EQ(get_level(log), 100);
  EXPECT_TRUE(static_cast<SLogger*>(log)->LogPL);
  unsetenv("KIV_L_LEVEL");

  EXPECT_TRUE(Get<AppendToFLog>("_ZN7SLogger12AppendToFLogEPKcS1_z")(
      (dir / "emergency.log").c_str(), "code %d", 7));

  Get<Dtor>("_ZN7SLoggerD1Ev")(log);
  EXPECT_FALSE(is_me(log, 0));

  const std::string pid = [] {
    char tag[32];
    std::snprintf(tag, sizeof(tag), "{%08X}", static_cast<unsigned>(getpid()));
    return std::string(tag);
  }();
  const std::string text = Read(first);
  EXPECT_NE(text.find(pid + " L[0:300] : a=5\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(pid + " L[0:300] : D: 1B41\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("below the level"), std::string::npos) << text;
  EXPECT_EQ(text.find("closed"), std::string::npos) << text;
  EXPECT_NE(Read(second).find(pid + " : reopened\r\n"), std::string::npos) << Read(second);
  EXPECT_NE(Read(dir / "emergency.log").find(pid + " : code 7\r\n"), std::string::npos);
}

TEST_F(ExportedLoggerTest, GlobalLoggerConstructorIsExported) {
  // Made beside the library's own global logger, from the same veltamgl.cfg (none next to a
  // build: silent).
  alignas(SLogger) unsigned char storage[sizeof(SLogger)];
  void* log = storage;
  Get<Ctor>("_ZN7SLoggerC1Ev")(log);
  EXPECT_TRUE(Get<ItIsMe>("_ZN7SLogger6ItIsMeEPvi")(log, 0));
  Get<Dtor>("_ZN7SLoggerD1Ev")(log);
}

}  // namespace
