// ConfigNode: the document tree in which the library hands out the RAID configuration.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <orvik/export.h>

class i_file;

// One element of a document: a name, attributes with 16-bit text values, an
// ordered list of children and the texts around them (texts[i] stands before
// children[i]; the last text after the last child, so there is always one text
// more than there are children). Numbers are stored as decimal text, raw bytes
// as base64 text.
//
// A node owns its children: deleting a node deletes the whole subtree below
// it. The library builds trees on the heap and hands the root to the caller,
// who deletes it. Not safe for concurrent use.
class ORVIK_EXPORT ConfigNode {
 public:
  using Text = std::basic_string<unsigned short>;

  // A node with the element name, no attributes, no children, one empty text
  // and no parent.
  explicit ConfigNode(const std::string& element_name);
  ~ConfigNode();
  ConfigNode(const ConfigNode&) = delete;
  ConfigNode& operator=(const ConfigNode&) = delete;

  // The first child, in child order, with the element name whose attribute
  // equals value unit for unit; null when none does.
  ConfigNode* FindChild(const std::string& element_name, const std::string& attribute,
                        const Text& value) const;
  // The first child with the element name whose attribute, read as an
  // unsigned decimal number (leading blanks skipped, reading stops at the
  // first non-digit, no digits give 0), equals number.
  ConfigNode* FindChildByNumber(const std::string& element_name, const std::string& attribute,
                                uint64_t number) const;

  // Inserts child at text position k (k past the end counts as the end): it
  // becomes children[k - 1] (children[0] for k = 0) and a new empty text is
  // inserted at texts[k]. The node takes ownership and becomes the parent.
  void InsertChild(size_t position, ConfigNode* child);
  // Makes child the last child, followed by a new empty text.
  void AppendChild(ConfigNode* child);

  void SetAttribute(const std::string& attribute, const Text& value);
  // The value is the text widened byte by byte (each byte one unit 0-255).
  void SetTextAttribute(const std::string& attribute, const std::string& value);
  void SetU64Attribute(const std::string& attribute, uint64_t value);
  void SetU32Attribute(const std::string& attribute, uint32_t value);
  // The value narrowed unit by unit (the low byte of each), or the default.
  std::string GetTextAttribute(const std::string& attribute, const std::string& fallback) const;
  // The default when absent; otherwise the value read as an unsigned decimal
  // number (0 when it does not start with one).
  uint32_t GetU32Attribute(const std::string& attribute, uint32_t fallback) const;

  // Replaces the first text by the base64 form of everything the stream yields
  // (read in chunks of 1536 bytes until a chunk comes back short).
  void ReadBase64Text(i_file& input);

  std::string name;
  std::map<std::string, Text> attributes;
  std::vector<ConfigNode*> children;
  std::vector<Text> texts;
  ConfigNode* parent = nullptr;
};
