// The exported procedures as a host sees them: Qoro.so of the build tree
// loaded with dlopen, the procedures found by name with C linkage.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_test_support.h"
#include "qoro/qoro.h"

namespace qoro {
namespace {

// A death test's child ends with exit(), which skips the fixture's clean-up:
// it removes its root folder at exit, after the library's own unload work.
char gvChildRoot[4096];
void RemoveChildRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(gvChildRoot, ignored);
}

class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(FRoot / "qoro");
    test::WriteFile(FRoot / "LocalKeepra.ini",
                    "[AccessControl]\nAccessControlType=IDSClient\n"
                    "[DataSource]\nDataSourceType=SQLite\nDatabaseFile=qoro.db\n"
                    "[General]\nDataPath=\n[Services]\nIdentityServiceURL=http://127.0.0.1:9/\n");
    test::WriteFile(FRoot / "qoro/Qoro.Hpk", test::MakeHpk(test::PlugInSettings(), "EXPORTS"));
    ::setenv("QORO_ROOT_DIRECTORY", (FRoot / "qoro").c_str(), 1);
    std::string library = std::string(QORO_BINARY_DIR) + "/Qoro.so";
    FHandle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(FHandle, nullptr) << ::dlerror();
  }
  // Call in a death test's child before starting the library.
  void RemoveRootAtExit() {
    std::snprintf(gvChildRoot, sizeof gvChildRoot, "%s", FRoot.Path().c_str());
    std::atexit(RemoveChildRoot);
  }
  template <class T>
  T Procedure(const char* name) {
    void* address = ::dlsym(FHandle, name);
    EXPECT_NE(address, nullptr) << name;
    return reinterpret_cast<T>(address);
  }

  test::TTempDir FRoot;
  void* FHandle = nullptr;
};

TEST_F(ExportsTest, VersionConfigurationStartAndStop) {
  auto get_version = Procedure<PFN_GetExtensionVersion>("GetExtensionVersion");
  auto conf = Procedure<PFN_PluginConfProc>("PluginConfProc");
  auto startup = Procedure<PFN_StartupProc>("StartupProc");
  auto shutdown = Procedure<PFN_ShutdownProc>("ShutdownProc");
  auto terminate = Procedure<PFN_TerminateExtension>("TerminateExtension");
  ASSERT_TRUE(get_version && conf && startup && shutdown && terminate);
  EXPECT_NE(::dlsym(FHandle, "EntryProc"), nullptr);
  EXPECT_NE(::dlsym(FHandle, "HttpExtensionProc"), nullptr);

  // An ISAPI host starts the application through the version call.
  HSE_VERSION_INFO version;
  std::memset(&version, 'x', sizeof(version));
  EXPECT_EQ(get_version(&version), 1);
  EXPECT_EQ(version.dwExtensionVersion, 0u);
  EXPECT_STREQ(version.lpszExtensionDesc, "Qoro");
  EXPECT_EQ(get_version(nullptr), 0);
  std::string log = test::ReadLogFiles(FRoot / "qoro/Log");
  EXPECT_NE(log.find("INFO  Plexa Starting..."), std::string::npos) << log;

  // A second start only logs.
  startup();
  log = test::ReadLogFiles(FRoot / "qoro/Log");
  EXPECT_NE(log.find("INFO  Loading Qoro [version 2020.1.0.2]..."), std::string::npos) << log;

  char buffer[4096];
  std::memset(buffer, 'x', sizeof(buffer));
  conf(buffer);
  std::string text(buffer);
  EXPECT_EQ(text.rfind("<Directory!@~#$\"" + (FRoot / "qoro") + "\">\r\n", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 19), "</Directory>!@~#$\r\n");

  EXPECT_EQ(terminate(0), 1);
  shutdown();
  log = test::ReadLogFiles(FRoot / "qoro/Log");
  std::size_t first = log.find("INFO  Plexa Shutdown Completed.");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find("INFO  Plexa Shutdown Completed.", first + 1), std::string::npos);
}

// A second StartupProc changes nothing: it does not read the service
// configuration again, so a file that can no longer be read does not stop a
// running host. Runs in a process of its own (the start is for good).
TEST_F(ExportsTest, SecondStartupKeepsTheRunningConfiguration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto startup = Procedure<PFN_StartupProc>("StartupProc");
  auto shutdown = Procedure<PFN_ShutdownProc>("ShutdownProc");
  ASSERT_TRUE(startup && shutdown);
  EXPECT_EXIT(
      {
        RemoveRootAtExit();
        startup();
        test::WriteFile(FRoot / "LocalKeepra.ini", "[General]\nDataPath=\n");
        startup();
        std::string log = test::ReadLogFiles(FRoot / "qoro/Log");
        std::size_t banner = log.find("INFO  Loading Qoro [version 2020.1.0.2]...");
        bool again = banner != std::string::npos &&
                     log.find("INFO  Startup Completed", banner) != std::string::npos &&
                     log.find("Plexa Starting...", banner) == std::string::npos;
        shutdown();
        std::exit(again ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// The process may end with the library loaded, started or not, and with or
// without ShutdownProc: the globals are freed at exit in an order that lets
// every thread of the library end first.
TEST_F(ExportsTest, ExitWithTheLibraryLoaded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto startup = Procedure<PFN_StartupProc>("StartupProc");
  ASSERT_TRUE(startup);
  EXPECT_EXIT(
      {
        RemoveRootAtExit();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        RemoveRootAtExit();
        startup();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qoro
