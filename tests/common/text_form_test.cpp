#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/json.h"

namespace common {
namespace {

TEST(TextForm, Table) {
  struct Case {
    Json value;
    std::string want;
  } cases[] = {
      {"plain <text> \"as is\"", "plain <text> \"as is\""},
      {"", ""},
      {42, "42"},
      {-7, "-7"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {42.0, "42"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {123456.0, "123456"},
      {999999.0, "999999"},
      {1000000.0, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {-1000000.0, "-1e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {1e21, "1e+21"},
      {1.2345678901234567e20, "1.2345678901234567e+20"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {true, "true"},
      {false, "false"},
      {nullptr, "<nil>"},
      {Json::array(), "[]"},
      {Json::object(), "map[]"},
      {Json::array({1, "a b", nullptr, 2.5}), "[1 a b <nil> 2.5]"},
      {Json::array({Json::array(), Json::array({1, Json::array({2})})}), "[[] [1 [2]]]"},
      {Json::object({{"b", Json::array({1, 2})}, {"a", Json::object({{"y", true}, {"x", Json::object()}})}}),
       "map[a:map[x:map[] y:true] b:[1 2]]"},
      {Json::object({{"z", 1}, {"Z", 2}, {"\xc3\xa9", 3}}), "map[Z:2 z:1 \xc3\xa9:3]"},
      {Json::array({Json::object({{"k", "v"}}), 1000000.0}), "[map[k:v] 1e+06]"},
  };
  for (const auto& c : cases) EXPECT_EQ(textForm(c.value), c.want) << c.value.dump();
}

TEST(TextForm, FormatTextDoubleReadsBack) {
  const double values[] = {1.0 / 3, 123456.7, 1234567.8, 2.5e-5, 6.02214076e23, 9007199254740993.0};
  for (double d : values) {
    const std::string s = formatTextDouble(d);
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), d) << s;
  }
}

TEST(TextForm, DeepValue) {
  constexpr int kDepth = 100000;
  Json v = 1;
  for (int i = 0; i < kDepth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  EXPECT_EQ(textForm(v), std::string(kDepth, '[') + "1" + std::string(kDepth, ']'));
}

TEST(RequestTextForm, NumbersAsInJSON) {
  struct Case {
    Json value;
    std::string want;
  } cases[] = {
      {1000000.0, "1000000"},
      {1234567.0, "1234567"},
      {-1234567.0, "-1234567"},
      {0.00001, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {0.0, "0"},
      {-0.0, "-0"},
      {9007199254740992.0, "9007199254740992"},
      {std::uint64_t{12345678901234567890u}, "12345678901234567890"},
      {std::nan(""), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {"a b", "a b"},
      {true, "true"},
      {nullptr, "<nil>"},
      // Containers keep the default forms with the same number text inside.
      {Json::array({1000000.0, "x", nullptr}), "[1000000 x <nil>]"},
      {Json::object({{"b", 1e-7}, {"a", 1.5e-5}}), "map[a:0.000015 b:1e-7]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requestTextForm(c.value), c.want) << c.value.dump();
    if (c.value.is_number_float() && std::isfinite(c.value.get<double>())) {
      EXPECT_EQ(requestTextForm(c.value), formatJSONDouble(c.value.get<double>()));
    }
  }
}

}  // namespace
}  // namespace common
