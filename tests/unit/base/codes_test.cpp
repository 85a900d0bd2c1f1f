// The codec table and the result-code texts.
#include <gtest/gtest.h>

#include "base/codecs.h"
#include "base/result_codes.h"

namespace vx {
namespace {

TEST(Codecs, NumbersRunWithoutGapsAndMatchTheirColumns) {
  const auto& table = CodecTable();
  // The position equals the number, so a codec number can index the table directly. The valid
  // numbers are 0 to 12.
  for (int i = 0; i < kCodecCount; ++i) {
    EXPECT_EQ(table[static_cast<size_t>(i)].Number, i);
    // Made into strings so that the text is compared, not the pointers.
    EXPECT_EQ(std::string(table[static_cast<size_t>(i)].Column),
              std::string("b_server_allow_codec_") + table[static_cast<size_t>(i)].Name);
  }
  EXPECT_STREQ(table[4].Name, "celp52");
  // The parameter name cannot be built from the codec name as the column can, since its capitals
  // differ, so samples are checked by hand.
  EXPECT_STREQ(table[4].Parameter, ":bCelp52");
  EXPECT_STREQ(table[12].Parameter, ":bSpeex24600");
  EXPECT_TRUE(IsValidCodec(12));
  EXPECT_FALSE(IsValidCodec(13));
  EXPECT_FALSE(IsValidCodec(-1));
}

TEST(ResultCodes, TextsOfKnownCodesAndEmptyOtherwise) {
  EXPECT_EQ(ResultCodeText(rcInsufficientRights), "Insufficient permission rights!");
  EXPECT_EQ(ResultCodeText(-141), "Loginname already in use");
  EXPECT_EQ(ResultCodeText(1002), "Need to be a registered player to complete operation");
  EXPECT_EQ(ResultCodeText(-20), "Connection reset by peer.\r\nMaybe there is no server running");
  // A code without a text, 0 included, gives an empty string rather than a placeholder.
  EXPECT_EQ(ResultCodeText(-99), "");
  EXPECT_EQ(ResultCodeText(0), "");
}

}  // namespace
}  // namespace vx
