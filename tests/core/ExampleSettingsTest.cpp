// The example settings shipped under docs/: each names a connection method of the table and
// its target, so that a copied example opens something.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "app/core/ConnectionMethod.hpp"

namespace zirido {
namespace {

// Every .json file under docs/example-settings must parse as an object, name a known connection
// method and hold a non-empty string under that method's target key, plus the matrix type name for
// the serial plug-in method. Together the files must cover as many methods as kConnectionMethods
// lists.
TEST(ExampleSettings, OneFileForEveryConnectionMethodWithItsTarget) {
  const std::filesystem::path folder = std::filesystem::path(ZIRIDO_SOURCE_DIR) / "docs" / "example-settings";
  std::set<std::int32_t> methods;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path());
    // Parsing without exceptions yields a discarded value for a broken file, which is not an
    // object, so the assertion below fails instead of the test throwing.
    const auto settings = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(settings.is_object());
    ASSERT_TRUE(settings.contains("Connection Method"));
    // An unknown number gives an empty result, failing this file at the next assertion.
    const auto method = connectionMethodFromValue(settings["Connection Method"].get<long>());
    ASSERT_TRUE(method);
    methods.insert(toValue(*method));
    const char* target = connectionMethodInfo(*method).targetKey;
    if (*method == ConnectionMethod::serialPlugin) {
      ASSERT_TRUE(settings.contains(keys::kMatrixTypeName));
      EXPECT_FALSE(settings[keys::kMatrixTypeName].get<std::string>().empty());
    }
    ASSERT_TRUE(settings.contains(target)) << target;
    EXPECT_FALSE(settings[target].get<std::string>().empty()) << target;
  }
  // The set keeps each method once, so two files for the same method do not make up for a missing
  // one.
  EXPECT_EQ(methods.size(), kConnectionMethods.size());
}

}  // namespace
}  // namespace zirido
