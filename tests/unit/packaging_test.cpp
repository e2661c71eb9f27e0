// The configuration file that the package ships: it loads, and what it documents as the defaults
// is what the programs have compiled in.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

std::string shippedConfig() {
  std::ifstream in(std::string(TAVREL_PACKAGING_DIR) + "/agent.yaml");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
    EXPECT_EQ(*cfg, config::Defaults());
  }
}

}  // namespace
}  // namespace tavrel
