// Shared libraries loaded at run time: a system library's function found and called, a missing
// symbol or library reported without failing, and the reason given for a library that is not there.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "platform/library.h"
#include "platform/system.h"

namespace platform = nimbra::platform;

namespace {

// A library every installation of the system has, and a function it exports.
const std::string SYSTEM_LIBRARY = platform::IS_WINDOWS ? "kernel32.dll" : "libm.so.6";

}  // namespace

TEST(SharedLibrary, LoadsASystemLibraryAndCallsItsFunction) {
  std::string error;
  auto lib = platform::SharedLibrary::load(SYSTEM_LIBRARY, &error);
  ASSERT_NE(lib, nullptr) << error;
  EXPECT_EQ(lib->name(), SYSTEM_LIBRARY);
  if constexpr (platform::IS_WINDOWS) {
    auto get_version = lib->function<unsigned long (*)()>("GetVersion");
    ASSERT_NE(get_version, nullptr);
    EXPECT_NE(get_version(), 0u);
  } else {
    auto cosine = lib->function<double (*)(double)>("cos");
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  }
  EXPECT_EQ(lib->symbol("nimbra_no_such_symbol"), nullptr);
  EXPECT_EQ(lib->function<void (*)()>(""), nullptr);
  // A second load of the same library is independent: unloading one leaves the other usable.
  auto again = platform::SharedLibrary::load(SYSTEM_LIBRARY);
  ASSERT_NE(again, nullptr);
  lib.reset();
  EXPECT_NE(again->symbol(platform::IS_WINDOWS ? "GetVersion" : "cos"), nullptr);
}

TEST(SharedLibrary, MissingLibrariesGiveNothingWithTheReason) {
  const std::string names[] = {"libnimbra-no-such-library.so.9", "/no/such/folder/libnimbra.so", ""};
  for (const std::string& name : names) {
    std::string error;
    EXPECT_EQ(platform::SharedLibrary::load(name, &error), nullptr) << name;
    EXPECT_FALSE(error.empty()) << name;
    EXPECT_EQ(platform::SharedLibrary::load(name), nullptr) << name;  // no error wanted: none written
  }
  std::string error;
  platform::SharedLibrary::load("libnimbra-no-such-library.so.9", &error);
  EXPECT_NE(error.find("libnimbra-no-such-library.so.9"), std::string::npos) << error;
}
