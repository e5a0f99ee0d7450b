// HFS+ areas: the iterator that cuts a copy pair into pieces of bounded size.
#include "fs/hfsplus/structures/hfsplus_areas.h"

#include <algorithm>

namespace resizer {
namespace hfsplus {

AreaPartsLightIterator::AreaPartsLightIterator(uint32_t step_limit, const BlockAreaPair& pair)
    : step_limit_(step_limit), first_rest_(pair.GetFirstArea()), second_rest_(pair.GetSecondArea()) {
  if (step_limit == 0 || first_rest_.GetLength() != second_rest_.GetLength()) container_error::CannotConstruct(51);
  if (!IsAtEnd()) CutNextPair();
}

void AreaPartsLightIterator::CutNextPair() {
  const uint32_t n = std::min({step_limit_, first_rest_.GetLength(), second_rest_.GetLength()});
  const BlockArea a = first_rest_.CutHead(n);
  const BlockArea b = second_rest_.CutHead(n);
  current_ = BlockAreaPair(a, b);
}

void AreaPartsLightIterator::Next() {
  if (IsAtEnd()) return;
  if (first_rest_.IsEmpty() && second_rest_.IsEmpty()) {
    current_ = BlockAreaPair();
    return;
  }
  CutNextPair();
}

}  // namespace hfsplus
}  // namespace resizer
