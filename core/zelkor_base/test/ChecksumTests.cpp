/*
 * Pins ComputeCrc32, ComputeCrc8 and Fnv1a64 to known answers, then checks how the two CRC
 * functions chain. Their first argument is the checksum so far, so a long input can be fed in
 * pieces by passing one result into the next call.
 */
#include "zelkor_base/Checksum.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace Zelkor::Testing {
namespace {
std::span<const std::uint8_t> Bytes(std::string_view text)
{
    // The span borrows the characters without copying, so it must not outlive the text behind it;
    // string literals last for the whole program.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

TEST(Checksum, CheckValues)
{
    EXPECT_EQ(ComputeCrc32(0, Bytes("123456789")), 0xCBF43926u);
    EXPECT_EQ(ComputeCrc32(0, Bytes("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
    EXPECT_EQ(ComputeCrc8(0, Bytes("123456789")), 0x37);
    EXPECT_EQ(Fnv1a64(Bytes("")), 0xCBF29CE484222325ull);
    EXPECT_EQ(Fnv1a64(Bytes("a")), 0xAF63DC4C8601EC8Cull);
    EXPECT_EQ(Fnv1a64(Bytes("foobar")), 0x85944171F73967E8ull);
}

TEST(Checksum, EmptyInputReturnsTheSeed)
{
    for (std::uint32_t seed : {0u, 1u, 0xCBF43926u, 0xFFFFFFFFu})
        EXPECT_EQ(ComputeCrc32(seed, {}), seed);
    for (unsigned initial : {0u, 0x37u, 0xFFu})
        EXPECT_EQ(ComputeCrc8(static_cast<std::uint8_t>(initial), {}), initial);
}

TEST(Checksum, Crc32ContinuesAcrossPieces)
{
    EXPECT_EQ(ComputeCrc32(ComputeCrc32(0, Bytes("1234")), Bytes("56789")), 0xCBF43926u);

    // The image checksum skips its own stored word: bytes 0..251, then 256 to the end.
    std::vector<std::uint8_t> image(300);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    // Of the 300 bytes, 252 + 44 = 296 remain, so chaining the two pieces must equal one pass over
    // the joined bytes.
    std::vector<std::uint8_t> withoutWord(image.begin(), image.begin() + 252);
    withoutWord.insert(withoutWord.end(), image.begin() + 256, image.end());
    const std::span<const std::uint8_t> all(image);
    EXPECT_EQ(ComputeCrc32(ComputeCrc32(0, all.first(252)), all.subspan(256)), ComputeCrc32(0, withoutWord));
}

TEST(Checksum, Crc8StartsFromTheGivenValue)
{
    // One step from initial c over byte b equals a fresh checksum over (c XOR b).
    const std::uint8_t byte = 0x5A;
    // 0x37 ^ 0x5A is 0x6D, so both calls end in the same state.
    const std::uint8_t combined = 0x37 ^ byte;
    EXPECT_EQ(ComputeCrc8(0x37, {&byte, 1}), ComputeCrc8(0, {&combined, 1}));
    EXPECT_NE(ComputeCrc8(0x01, Bytes("123456789")), 0x37);
}

}  // namespace Zelkor::Testing
