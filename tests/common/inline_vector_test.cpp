#include "common/inline_vector.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace unpack7z {
namespace {

// Numbers, and strings long enough to live on the heap: the second catches
// elements constructed, moved or destroyed the wrong number of times (under
// the sanitizers, as leaks or double frees).
template <typename T>
T Value(size_t i) {
  if constexpr (std::is_same_v<T, std::string>) {
    return "a value long enough to need its own heap block #" + std::to_string(i);
  } else {
    return static_cast<T>(i * 7 + 1);
  }
}

template <typename T>
std::vector<T> Values(size_t count) {
  std::vector<T> values;
  for (size_t i = 0; i < count; ++i) values.push_back(Value<T>(i));
  return values;
}

template <typename T>
class InlineVectorTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<uint32_t, std::string>;
TYPED_TEST_SUITE(InlineVectorTest, ElementTypes);

// Every way of filling, copying and moving keeps the values, whether they
// sit inside the object (0-2 values) or on the heap (3 and more).
TYPED_TEST(InlineVectorTest, KeepsValuesAcrossInlineAndHeapStorage) {
  using Small = InlineVector<TypeParam, 2>;
  for (size_t count : {0, 1, 2, 3, 17}) {
    SCOPED_TRACE(count);
    const std::vector<TypeParam> expected = Values<TypeParam>(count);

    Small pushed;
    for (const TypeParam& v : expected) pushed.push_back(v);
    EXPECT_EQ(pushed.ToVector(), expected);

    Small resized;
    resized.resize(count);
    for (size_t i = 0; i < count; ++i) resized[i] = expected[i];
    EXPECT_EQ(resized, pushed);
    resized.resize(1);  // shrinks, or grows by one empty value
    ASSERT_EQ(resized.size(), 1u);
    EXPECT_EQ(resized[0], count > 0 ? expected[0] : TypeParam());

    Small assigned;
    assigned = expected;
    EXPECT_EQ(assigned, expected);
    assigned.assign(expected.begin(), expected.end());
    EXPECT_EQ(assigned, expected);

    Small copy(pushed);
    Small copyAssigned = Values<TypeParam>(5);
    copyAssigned = pushed;
    Small moved(std::move(copy));
    Small moveAssigned = Values<TypeParam>(5);
    moveAssigned = std::move(copyAssigned);
    EXPECT_EQ(moved, expected);
    EXPECT_EQ(moveAssigned, expected);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(pushed.ToVector(), expected);  // the source of the copies is untouched
  }
}

TYPED_TEST(InlineVectorTest, PushingItsOwnElementWhileGrowing) {
  InlineVector<TypeParam, 2> values{Value<TypeParam>(5), Value<TypeParam>(6)};
  values.push_back(values[0]);  // moves to the heap on this push
  values.push_back(values.back());
  const TypeParam five = Value<TypeParam>(5);
  EXPECT_EQ(values, (std::vector<TypeParam>{five, Value<TypeParam>(6), five, five}));
}

}  // namespace
}  // namespace unpack7z
