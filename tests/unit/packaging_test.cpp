// What the package ships beside the programs: the configuration file loads, and what it documents
// as the defaults is what the programs have compiled in; the README shows the unit as it is.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string shippedConfig() { return readFile(std::string(TAVREL_PACKAGING_DIR) + "/agent.yaml"); }

// The lines of `text` that are neither blank nor comments.
std::vector<std::string> settings(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

// The shipped file sets the commit deadline and documents every other key at its default.
TEST(ShippedConfig, LoadsAsTheDefaultsCommentedOrNot) {
  const std::string shipped = shippedConfig();
  ASSERT_NE(shipped.find("#api_base:"), std::string::npos);
  // Every commented key line ("#key: value") and list entry ("#  - value"), with its '#' taken away.
  std::string uncommented;
  std::istringstream lines(shipped);
  for (std::string line; std::getline(lines, line);) {
    const bool key = line.size() > 1 && line[0] == '#' && line[1] >= 'a' && line[1] <= 'z' && line.find(':') != std::string::npos;
    const bool entry = line.starts_with("#  - ");
    uncommented += (key || entry ? line.substr(1) : line) + "\n";
  }
  ASSERT_NE(uncommented.find("\napi_base:"), std::string::npos);
  struct Case {
    const char* name;
    const std::string& text;
  };
  for (const Case& c : {Case{"as shipped", shipped}, Case{"every key set to its documented value", uncommented}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/agent.yaml";
    std::ofstream(path) << c.text;
    auto cfg = config::LoadFrom(path);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message() << "\n" << c.text;
    config::Config want = config::Defaults();
    want.CommitDeadline = {600'000'000'000, "10m"};
    EXPECT_EQ(*cfg, want);
  }
}

TEST(ShippedUnit, TheReadmeShowsEverySettingOfTheUnitFile) {
  const std::string unit = readFile(std::string(TAVREL_PACKAGING_DIR) + "/tavrel-supervisor.service");
  const std::string readme = readFile(std::string(TAVREL_PACKAGING_DIR) + "/../README.md");
  const size_t section = readme.find("\n## Installing on a device");
  ASSERT_NE(section, std::string::npos);
  const size_t begin = readme.find("```ini\n", section);
  ASSERT_NE(begin, std::string::npos);
  const size_t end = readme.find("```", begin + 7);
  ASSERT_NE(end, std::string::npos);
  const std::vector<std::string> shown = settings(readme.substr(begin + 7, end - begin - 7));
  EXPECT_GT(shown.size(), 20u);
  EXPECT_EQ(shown, settings(unit));
}

}  // namespace
}  // namespace tavrel
