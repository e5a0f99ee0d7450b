// Tests of the configuration document tree: base64, streams to text, lookups, insertion, attributes.
#include <orvik/config_node.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/probe/config_text.h"
#include "foundation/common/base64.h"
#include "foundation/files/buf_ifile.h"

namespace {

using orvik::NarrowText;
using orvik::WidenText;

// A stream that counts its reads.
class CountingStream : public i_file {
 public:
  explicit CountingStream(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
  void read(void* buffer, uint32_t length, uint32_t* done) override {
    ++reads;
    const size_t n = std::min<size_t>(length, bytes_.size() - position_);
    if (n) memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    *done = static_cast<uint32_t>(n);
  }
  int reads = 0;

 private:
  std::vector<unsigned char> bytes_;
  size_t position_ = 0;
};

TEST(Base64, MatchesTheStandardForEveryRemainder) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) {
    const std::string in(c.in);
    EXPECT_EQ(Common::Base64(reinterpret_cast<const unsigned char*>(in.data()), in.size()), c.out) << c.in;
  }
}

TEST(ConfigNode, ReadBase64TextCoversChunkBoundaries) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{1535}, size_t{1536}, size_t{1537}, size_t{4000}}) {
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    ConfigNode node("data");
    node.texts[0] = WidenText("old text");
    CountingStream stream(bytes);
    node.ReadBase64Text(stream);
    const std::string expected = Common::Base64(bytes.data(), bytes.size());
    EXPECT_EQ(NarrowText(node.texts[0]), expected) << size;
    EXPECT_EQ(node.texts[0].size(), Common::Base64Length(size));
    // A full chunk asks once more and finds the end.
    EXPECT_EQ(stream.reads, static_cast<int>(size / 1536 + 1)) << size;
  }
}

TEST(ConfigNode, ReadBase64TextLeavesOtherTextsAndChildren) {
  ConfigNode node("disk");
  node.AppendChild(new ConfigNode("data"));
  node.texts[1] = WidenText("after");
  buf_ifile<unsigned char> stream(reinterpret_cast<const unsigned char*>("abc"), 3, false);
  node.ReadBase64Text(stream);
  EXPECT_EQ(NarrowText(node.texts[0]), "YWJj");
  EXPECT_EQ(NarrowText(node.texts[1]), "after");
  ASSERT_EQ(node.children.size(), 1u);
}

TEST(ConfigNode, AppendAndInsertKeepOneTextMoreThanChildren) {
  ConfigNode root("raidconfig");
  ConfigNode* a = new ConfigNode("a");
  ConfigNode* b = new ConfigNode("b");
  ConfigNode* c = new ConfigNode("c");
  root.AppendChild(a);
  root.AppendChild(b);
  root.AppendChild(c);
  EXPECT_EQ(root.children.size(), 3u);
  EXPECT_EQ(root.texts.size(), 4u);
  for (ConfigNode* child : root.children) EXPECT_EQ(child->parent, &root);
  root.texts[0] = WidenText("t0");
  root.texts[1] = WidenText("t1");
  // Text position 1: the new node becomes child 0 and an empty text follows it.
  ConfigNode* d = new ConfigNode("d");
  root.InsertChild(1, d);
  ASSERT_EQ(root.children.size(), 4u);
  EXPECT_EQ(root.children[0], d);
  EXPECT_EQ(root.children[1], a);
  EXPECT_EQ(NarrowText(root.texts[0]), "t0");
  EXPECT_EQ(NarrowText(root.texts[1]), "");
  EXPECT_EQ(NarrowText(root.texts[2]), "t1");
  EXPECT_EQ(root.texts.size(), 5u);
}

TEST(ConfigNode, FindChildSkipsMissingAndDifferentValues) {
  ConfigNode root("raidconfig");
  ConfigNode* no_name = new ConfigNode("vg");
  ConfigNode* other = new ConfigNode("vg");
  ConfigNode* wrong_element = new ConfigNode("lv");
  ConfigNode* first = new ConfigNode("vg");
  ConfigNode* second = new ConfigNode("vg");
  other->SetTextAttribute("name", "vg1");
  wrong_element->SetTextAttribute("name", "vg0");
  first->SetTextAttribute("name", "vg0");
  second->SetTextAttribute("name", "vg0");
  for (ConfigNode* n : {no_name, other, wrong_element, first, second}) root.AppendChild(n);
  EXPECT_EQ(root.FindChild("vg", "name", WidenText("vg0")), first);
  EXPECT_EQ(root.FindChild("vg", "name", WidenText("vg2")), nullptr);
  EXPECT_EQ(root.FindChild("pv", "name", WidenText("vg0")), nullptr);
}

TEST(ConfigNode, NumbersAndTextsRoundTrip) {
  ConfigNode root("disk");
  ConfigNode* data = new ConfigNode("data");
  data->SetU64Attribute("sector", UINT64_MAX);
  root.AppendChild(data);
  EXPECT_EQ(root.FindChildByNumber("data", "sector", UINT64_MAX), data);
  EXPECT_EQ(root.FindChildByNumber("data", "sector", 0), nullptr);

  ConfigNode node("disk");
  EXPECT_EQ(node.GetU32Attribute("sectorsize", 7), 7u);
  node.SetTextAttribute("sectorsize", "x1");
  EXPECT_EQ(node.GetU32Attribute("sectorsize", 7), 0u);
  node.SetU32Attribute("sectorsize", 512);
  EXPECT_EQ(node.GetU32Attribute("sectorsize", 7), 512u);
  node.SetTextAttribute("name", "caf\xe9");
  EXPECT_EQ(node.attributes["name"].back(), 0x00E9);
  EXPECT_EQ(node.GetTextAttribute("name", ""), "caf\xe9");
  EXPECT_EQ(node.GetTextAttribute("absent", "fallback"), "fallback");
}

}  // namespace
