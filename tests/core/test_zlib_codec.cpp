/*
 * Checks that text survives compression and decompression, that damaged input raises ZlibError
 * with a fixed message, and that the output cap holds.
 */
#include "core/zlib_codec.h"

#include <gtest/gtest.h>

#include <string>

using brivane::core::ZlibError;
using brivane::core::zlib_compress;
using brivane::core::zlib_decompress;

TEST(ZlibCodec, RoundTripAndTrailingBytesIgnored) {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += static_cast<char>('a' + i % 7);
    std::string packed = zlib_compress(text);
    EXPECT_EQ(zlib_decompress(packed), text);
    // The stream marks its own end, so what follows is not read as data.
    EXPECT_EQ(zlib_decompress(packed + "junk"), text);
    EXPECT_EQ(zlib_decompress(zlib_compress("")), "");
    // zlib header of the default level: 0x78 0x9c
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x9c);
}

TEST(ZlibCodec, DamagedAndTruncatedStreams) {
    std::string packed = zlib_compress("some text to pack");
    try {
        // The cut falls in the 4-byte checksum at the end, so the stream is incomplete although
        // its text is whole.
        zlib_decompress(packed.substr(0, packed.size() - 3));
        FAIL();
    } catch (const ZlibError& e) {
        EXPECT_STREQ(e.what(), "Error -5 while decompressing data: incomplete or truncated stream");
    }
    try {
        // The first two bytes must form a multiple of 31; "no" is 28271, which leaves 30.
        zlib_decompress("not zlib");
        FAIL();
    } catch (const ZlibError& e) {
        EXPECT_STREQ(e.what(), "Error -3 while decompressing data: incorrect header check");
    }
    EXPECT_THROW(zlib_decompress(""), ZlibError);
}

TEST(ZlibCodec, CapIsInclusive) {
    std::string text(300000, 'x');
    std::string packed = zlib_compress(text);
    EXPECT_EQ(zlib_decompress(packed, text.size()).size(), text.size());
    // Exceeding the cap by one byte throws; the result is not shortened.
    EXPECT_THROW(zlib_decompress(packed, text.size() - 1), ZlibError);
}
