#include "decoding/inline_vector.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace unpack7z {
namespace {

using Small = InlineVector<uint32_t, 2>;

std::vector<uint32_t> Values(size_t count) {
  std::vector<uint32_t> values;
  for (size_t i = 0; i < count; ++i) values.push_back(static_cast<uint32_t>(i * 7 + 1));
  return values;
}

// Every way of filling, copying and moving keeps the values, whether they
// sit inside the object (0-2 values) or on the heap (3 and more).
TEST(InlineVector, KeepsValuesAcrossInlineAndHeapStorage) {
  for (size_t count : {0, 1, 2, 3, 17}) {
    SCOPED_TRACE(count);
    const std::vector<uint32_t> expected = Values(count);

    Small pushed;
    for (uint32_t v : expected) pushed.push_back(v);
    EXPECT_EQ(pushed.ToVector(), expected);

    Small resized;
    resized.resize(count);
    for (size_t i = 0; i < count; ++i) resized[i] = expected[i];
    EXPECT_EQ(resized, pushed);

    Small assigned;
    assigned = expected;
    EXPECT_EQ(assigned, expected);
    assigned.assign(expected.begin(), expected.end());
    EXPECT_EQ(assigned, expected);

    Small copy(pushed);
    Small copyAssigned = Values(5);
    copyAssigned = pushed;
    Small moved(std::move(copy));
    Small moveAssigned = Values(5);
    moveAssigned = std::move(copyAssigned);
    EXPECT_EQ(moved, expected);
    EXPECT_EQ(moveAssigned, expected);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(pushed.ToVector(), expected);  // the source of the copies is untouched
  }
}

TEST(InlineVector, PushingItsOwnElementWhileGrowing) {
  Small values{5, 6};
  values.push_back(values[0]);  // moves to the heap on this push
  values.push_back(values.back());
  EXPECT_EQ(values, (std::vector<uint32_t>{5, 6, 5, 5}));
}

}  // namespace
}  // namespace unpack7z
