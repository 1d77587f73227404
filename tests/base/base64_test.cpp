#include "base/base64.h"

#include <gtest/gtest.h>

namespace velmora::base64 {
namespace {

TEST(Base64, EncodesAndDecodesEveryTailLength) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string_view("\xFF\x00\xFE", 3), "/wD+"},
  };
  for (auto [bytes, text] : cases) {
    EXPECT_EQ(encode(bytes), text);
    EXPECT_EQ(decode_strict(text), std::string(bytes)) << text;
  }
}

TEST(Base64, StrictDecodingRefusesLaxForms) {
  for (std::string_view bad : {
           "Zg",        // padding missing
           "Zm8",       // padding missing
           "Zh==",      // spare bits of the last symbol not zero
           "Zm9=",      // spare bits not zero
           "Zm9v ",     // white space
           " Zm9v",
           "Zm9v\n",
           "Zm 9v",
           "Zg==Zg==",  // padding inside
           "Z===",
           "====",
           "Zm9v-_==",  // URL-safe alphabet
           "Zm9v*A==",
       }) {
    EXPECT_FALSE(decode_strict(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmora::base64
