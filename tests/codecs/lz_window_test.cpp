#include <gtest/gtest.h>

#include <algorithm>

#include "codec_samples.h"
#include "lzma/lz_window.h"
#ifndef _WIN32
#include "posix_test_controls.h"
#endif

namespace unpack7z::codec_test {
namespace {

// Writes `data` through the window in odd pieces and, after each, checks
// the history the window must still hold: the bytes at the longest valid
// distance and just behind the position.
void StoreAndCheck(LzWindow& window, const Bytes& data, size_t piece) {
  size_t written = 0;
  while (written < data.size()) {
    ASSERT_EQ(window.MakeRoom(), Status::Ok) << written;
    ASSERT_GT(window.Room(), 0u);
    const size_t n = window.Store(data.data() + written, std::min(piece, data.size() - written));
    ASSERT_GT(n, 0u);
    written += n;
    ASSERT_EQ(window.Position(), written);
    const size_t history = std::min(written, window.DictionarySize());
    for (size_t dist : {size_t{1}, history / 2 + 1, history}) {
      ASSERT_EQ(LzWindow::ByteBack(window.Buffer(), window.RingSize(), window.Pos(), dist),
                data[written - dist])
          << "at " << written << ", distance " << dist;
    }
  }
}

// The window grows in its reservation, or in the heap where reservations
// are refused, to exactly the dictionary, keeps all of it, and then wraps.
TEST(LzWindow, GrowsToTheDictionaryThenWraps) {
  const uint32_t dictionary = (3 << 19) + 7;  // 1.5 MiB + 7
  const Bytes data = RandomBytes(4 << 20, 11);
#ifdef _WIN32
  const size_t largestReservations[] = {SIZE_MAX};
#else
  const size_t largestReservations[] = {SIZE_MAX, 0};
  struct ResetControls {
    ~ResetControls() { posix_test::Reset(); }
  } resetControls;
#endif
  for (size_t largest : largestReservations) {
    SCOPED_TRACE(largest);
#ifndef _WIN32
    posix_test::SetLargestReservation(largest);
#endif
    LzWindow window;
    ASSERT_EQ(window.Init(dictionary, data.size()), Status::Ok);
    EXPECT_EQ(window.DictionarySize(), dictionary);
    EXPECT_LE(window.RingSize(), (size_t{1} << 20) + LzWindow::kCopySlack);
    StoreAndCheck(window, data, 65'521);
    EXPECT_TRUE(window.Wrapped());
    EXPECT_EQ(window.RingSize(), dictionary + LzWindow::kCopySlack);
  }
}

// The window is never larger than the output, however large the dictionary,
// and a reset forgets the history and the position.
TEST(LzWindow, SizedByTheOutputAndReset) {
  LzWindow window;
  ASSERT_EQ(window.Init(0xFFFFFFFFu, 10'000), Status::Ok);
  EXPECT_EQ(window.DictionarySize(), 10'000u);
  const Bytes data = RandomBytes(10'000, 12);
  StoreAndCheck(window, data, 999);
  EXPECT_FALSE(window.Wrapped());
  window.Reset();
  EXPECT_EQ(window.Position(), 0u);
  EXPECT_EQ(window.Pos(), 0u);
  // The byte before the first one reads as 0, for the literal context.
  EXPECT_EQ(window.Buffer()[window.RingSize() - 1], 0);
  StoreAndCheck(window, data, 4096);
}

// Overlapping copies (distance below the copy step) repeat the pattern, and
// copies across the ring's wrap point read the previous cycle: up to the
// ring's end, then from its start, where the rest may overlap itself and
// what the first part wrote past its end. Distances go up to the largest a
// wrapped window allows, the ring less its slack.
TEST(LzWindow, CopyMatchOverlapsAndWraps) {
  constexpr size_t kRing = 64;
  for (size_t dist : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{8}, size_t{15},
                      size_t{16}, size_t{17}, size_t{30}, size_t{40},
                      kRing - LzWindow::kCopySlack}) {
    for (size_t pos : {size_t{0}, size_t{5}, size_t{20}, size_t{45}}) {
      for (size_t len : {size_t{1}, size_t{2}, size_t{9}, size_t{17}, size_t{40}}) {
        if (pos + len > kRing) continue;
        uint8_t buffer[kRing + LzWindow::kCopySlack];
        for (size_t i = 0; i < sizeof buffer; ++i) buffer[i] = static_cast<uint8_t>(i * 7 + 1);
        uint8_t expected[kRing];
        std::copy(buffer, buffer + kRing, expected);
        for (size_t i = 0; i < len; ++i)
          expected[pos + i] = expected[(pos + i + kRing - dist) % kRing];
        LzWindow::CopyMatch(buffer, kRing, pos, dist, len);
        EXPECT_TRUE(std::equal(buffer, buffer + pos + len, expected))
            << "dist " << dist << " pos " << pos << " len " << len;
      }
    }
  }
}

}  // namespace
}  // namespace unpack7z::codec_test
