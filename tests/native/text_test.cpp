#include "quillo/native/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using quillo::native::percent_encode;

class PercentEncode : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(PercentEncode, QuotesAllButThePlainCharacters) {
  EXPECT_EQ(percent_encode(GetParam().first), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PercentEncode,
    ::testing::Values(std::pair<std::string, std::string>{"analysis", "analysis"},
                      std::pair<std::string, std::string>{"my notebook", "my%20notebook"},
                      std::pair<std::string, std::string>{"a/b_c.d-e~f", "a/b_c.d-e~f"},
                      std::pair<std::string, std::string>{"caf\xC3\xA9", "caf%C3%A9"},
                      std::pair<std::string, std::string>{"100%+;\"", "100%25%2B%3B%22"},
                      std::pair<std::string, std::string>{"", ""},
                      std::pair<std::string, std::string>{std::string("a\0b", 3), "a%00b"}));
