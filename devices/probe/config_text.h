// Text conversions of the configuration document: widening, narrowing and decimal numbers.
#pragma once

#include <orvik/config_node.h>

#include <cstdint>
#include <string>

namespace orvik {

// Each byte becomes one 16-bit unit of the same value (0-255).
ConfigNode::Text WidenText(const std::string& text);
// Each unit gives its low byte.
std::string NarrowText(const ConfigNode::Text& text);
ConfigNode::Text FormatDecimalU64(uint64_t value);
ConfigNode::Text FormatDecimalU32(uint32_t value);
// Narrowed, then read base 10 as the C library does (blanks skipped, stops at
// the first non-digit, no digits give 0).
uint64_t ParseDecimalU64(const ConfigNode::Text& text);
uint32_t ParseDecimalU32(const ConfigNode::Text& text);

}  // namespace orvik
