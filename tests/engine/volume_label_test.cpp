// Volume labels: UTF-8 fields cut at character boundaries, 255-unit limits and invalid bytes.
#include "engine/volume_label.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint16_t> Label(const std::u16string& s) {
  std::vector<uint16_t> label(s.begin(), s.end());
  label.push_back(0);
  return label;
}

TEST(VolumeLabel, ToUtf8CutsAtCharacterBoundariesAndZeroFills) {
  const struct {
    std::u16string label;
    uint32_t width;
    std::string field;  // the whole field, zeros included
  } cases[] = {
      {u"DATA", 8, std::string("DATA\0\0\0\0", 8)},
      {u"ABCDEFGHIJ\u00e9", 11, std::string("ABCDEFGHIJ\0", 11)},  // 12 bytes, é at 10-11
      {u"ABCDEFGHI\u00e9", 11, "ABCDEFGHI\xc3\xa9"},                // exactly fits
      {u"AB\u20ac", 4, std::string("AB\0\0", 4)},                   // three-byte sign cut whole
      {u"AB\u20ac", 5, "AB\xe2\x82\xac"},
      {u"", 3, std::string("\0\0\0", 3)},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> field(c.width, 0xEE);
    std::vector<uint16_t> label = Label(c.label);
    resizer::LabelToUtf8(field.data(), label.data(), c.width);
    EXPECT_EQ(std::string(field.begin(), field.end()), c.field);
  }
}

TEST(VolumeLabel, ToUtf8TakesAtMost255Units) {
  std::vector<uint16_t> label(300, 'x');
  label.push_back(0);
  std::vector<uint8_t> field(400, 0xEE);
  resizer::LabelToUtf8(field.data(), label.data(), 400);
  EXPECT_EQ(field[254], 'x');
  EXPECT_EQ(field[255], 0);
  EXPECT_EQ(field[399], 0);
}

TEST(VolumeLabel, FromUtf8KeepsAtMost255UnitsAndZeroFills) {
  std::string text(300, 'y');
  std::vector<uint16_t> label(resizer::kLabelUnits, 0xEEEE);
  resizer::LabelFromUtf8(label.data(), reinterpret_cast<const uint8_t*>(text.data()), 300);
  EXPECT_EQ(label[254], 'y');
  EXPECT_EQ(label[255], 0);
}

TEST(VolumeLabel, FromUtf8StopsAtZeroOrLengthAndMarksInvalidBytes) {
  const struct {
    std::string field;
    uint32_t length;
    std::u16string label;
  } cases[] = {
      {std::string("home\0junk", 9), 9, u"home"},
      {"swapspace", 4, u"swap"},
      {"caf\xc3\xa9", 5, u"caf\u00e9"},
      {"a\xff" "b", 3, u"a?b"},
      {"\xe2\x82", 2, u"??"},  // a sequence cut by the field's end
  };
  for (const auto& c : cases) {
    std::vector<uint16_t> label(resizer::kLabelUnits, 0xEEEE);
    resizer::LabelFromUtf8(label.data(), reinterpret_cast<const uint8_t*>(c.field.data()), c.length);
    std::u16string got(label.begin(), label.begin() + c.label.size());
    EXPECT_EQ(got, c.label);
    for (size_t i = c.label.size(); i < resizer::kLabelUnits; ++i) ASSERT_EQ(label[i], 0) << i;
  }
}

}  // namespace
