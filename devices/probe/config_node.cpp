// The document tree of the RAID configuration: lookups, insertion, attributes and base64 text.
#include <orvik/config_node.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "devices/probe/config_text.h"
#include "foundation/common/base64.h"
#include "foundation/files/file_object.h"

namespace orvik {

ConfigNode::Text WidenText(const std::string& text) {
  ConfigNode::Text out;
  out.reserve(text.size());
  for (unsigned char c : text) out.push_back(c);
  return out;
}

std::string NarrowText(const ConfigNode::Text& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned short u : text) out.push_back(static_cast<char>(u & 0xFF));
  return out;
}

ConfigNode::Text FormatDecimalU64(uint64_t value) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(value));
  return WidenText(buffer);
}

ConfigNode::Text FormatDecimalU32(uint32_t value) {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "%u", value);
  return WidenText(buffer);
}

uint64_t ParseDecimalU64(const ConfigNode::Text& text) {
  const std::string narrow = NarrowText(text);
  return strtoull(narrow.c_str(), nullptr, 10);
}

uint32_t ParseDecimalU32(const ConfigNode::Text& text) {
  const std::string narrow = NarrowText(text);
  return static_cast<uint32_t>(strtoul(narrow.c_str(), nullptr, 10));
}

}  // namespace orvik

using orvik::NarrowText;
using orvik::WidenText;

ConfigNode::ConfigNode(const std::string& element_name) : name(element_name), texts(1) {}

ConfigNode::~ConfigNode() {
  for (ConfigNode* child : children) delete child;
}

ConfigNode* ConfigNode::FindChild(const std::string& element_name, const std::string& attribute,
                                  const Text& value) const {
  for (ConfigNode* child : children) {
    if (child->name != element_name) continue;
    auto it = child->attributes.find(attribute);
    if (it != child->attributes.end() && it->second == value) return child;
  }
  return nullptr;
}

ConfigNode* ConfigNode::FindChildByNumber(const std::string& element_name, const std::string& attribute,
                                          uint64_t number) const {
  for (ConfigNode* child : children) {
    if (child->name != element_name) continue;
    auto it = child->attributes.find(attribute);
    if (it != child->attributes.end() && orvik::ParseDecimalU64(it->second) == number) return child;
  }
  return nullptr;
}

void ConfigNode::InsertChild(size_t position, ConfigNode* child) {
  const size_t k = std::min(position, texts.size());
  child->parent = this;
  const size_t child_index = k == 0 ? 0 : k - 1;
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(child_index), child);
  texts.insert(texts.begin() + static_cast<std::ptrdiff_t>(k), Text());
}

void ConfigNode::AppendChild(ConfigNode* child) { InsertChild(texts.size(), child); }

void ConfigNode::SetAttribute(const std::string& attribute, const Text& value) { attributes[attribute] = value; }

void ConfigNode::SetTextAttribute(const std::string& attribute, const std::string& value) {
  attributes[attribute] = WidenText(value);
}

void ConfigNode::SetU64Attribute(const std::string& attribute, uint64_t value) {
  attributes[attribute] = orvik::FormatDecimalU64(value);
}

void ConfigNode::SetU32Attribute(const std::string& attribute, uint32_t value) {
  attributes[attribute] = orvik::FormatDecimalU32(value);
}

std::string ConfigNode::GetTextAttribute(const std::string& attribute, const std::string& fallback) const {
  auto it = attributes.find(attribute);
  return it == attributes.end() ? fallback : NarrowText(it->second);
}

uint32_t ConfigNode::GetU32Attribute(const std::string& attribute, uint32_t fallback) const {
  auto it = attributes.find(attribute);
  return it == attributes.end() ? fallback : orvik::ParseDecimalU32(it->second);
}

void ConfigNode::ReadBase64Text(i_file& input) {
  constexpr uint32_t kChunk = 1536;  // a multiple of 3: padding only at the very end
  unsigned char bytes[kChunk];
  unsigned short characters[Common::Base64Length(kChunk)];
  Text& text = texts[0];
  text.clear();
  for (;;) {
    uint32_t done = 0;
    input.read(bytes, kChunk, &done);
    if (done == 0 || done > kChunk) break;
    unsigned short* end = Common::EncodeBase64(bytes, done, characters);
    text.append(characters, end);
    if (done != kChunk) break;
  }
}
