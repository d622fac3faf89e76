// Streams compressed apart by libdeflate, joined into one that zlib reads back whole.
#include "png/deflate_join.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using namespace zimg;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

Bytes compress(int level, const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(level));
    Bytes out(libdeflate_deflate_compress_bound(c.get(), size) + kDeflateUnfinishRoom);
    out.resize(libdeflate_deflate_compress(c.get(), data, size, out.data(), out.size()));
    return out;
}

// Inflates a raw stream; ended says whether it reached a final block.
Bytes inflateAll(const Bytes& stream, bool& ended) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    Bytes out;
    std::uint8_t buffer[1 << 16];
    z.next_in = const_cast<std::uint8_t*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    int err = Z_OK;
    do {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        err = inflate(&z, Z_SYNC_FLUSH);
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    } while (err == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    ended = err == Z_STREAM_END && z.avail_in == 0;
    EXPECT_TRUE(err == Z_OK || err == Z_STREAM_END) << "zlib: " << err;
    inflateEnd(&z);
    return out;
}

Bytes sample(const char* kind, std::size_t size) {
    Bytes data(size);
    std::uint32_t seed = 7;
    for (std::size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        if (std::strcmp(kind, "noise") == 0)
            data[i] = static_cast<std::uint8_t>(seed >> 16);
        else if (std::strcmp(kind, "repeats") == 0)  // a motif with a few changes, as in flat art
            data[i] = static_cast<std::uint8_t>((i * 7 % 97) + ((seed >> 16) % 61 == 0));
        else if (std::strcmp(kind, "rare bytes") == 0)  // long codes for the rare ones
            data[i] = static_cast<std::uint8_t>((seed >> 16) % 5000 == 0 ? seed >> 24
                                                                         : (seed >> 20) & 3);
        else
            data[i] = 0;
    }
    return data;
}

}  // namespace

// Each kind of block libdeflate writes (stored for noise at level 0 and 1, fixed codes for short
// data, dynamic codes with long codes, long matches) and every bit position a stream can end at:
// the pieces, each but the last unfinished, read back as the whole.
TEST(DeflateJoin, PiecesCompressedApartReadBackAsOneStream) {
    const struct {
        const char* kind;
        std::size_t size;
        std::size_t pieces;
    } cases[] = {
        {"noise", 300000, 3},   {"repeats", 700000, 4}, {"rare bytes", 400000, 3},
        {"zeros", 1000000, 2},  {"repeats", 40, 5},     {"noise", 7, 7},
        {"zeros", 0, 1},
    };
    for (const auto& c : cases)
        for (int level : {0, 1, 6, 7, 12}) {
            SCOPED_TRACE(testing::Message() << c.kind << " " << c.size << ", level " << level);
            const Bytes data = sample(c.kind, c.size);
            Bytes joined;
            for (std::size_t p = 0; p < c.pieces; ++p) {
                const std::size_t from = data.size() * p / c.pieces;
                const std::size_t to = data.size() * (p + 1) / c.pieces;
                Bytes piece = compress(level, data.data() + from, to - from);
                ASSERT_FALSE(piece.empty());
                if (p + 1 < c.pieces) {
                    const std::size_t size = piece.size();
                    piece.resize(size + kDeflateUnfinishRoom, 0xAA);
                    piece.resize(unfinishDeflateStream(piece.data(), size));
                    ASSERT_FALSE(piece.empty());
                    // Ends as a sync flush does: an empty stored block.
                    ASSERT_GE(piece.size(), 4u);
                    EXPECT_EQ(0, std::memcmp(piece.data() + piece.size() - 4, "\0\0\xff\xff", 4));
                    bool ended = true;
                    EXPECT_TRUE(inflateAll(piece, ended) ==
                                Bytes(data.begin() + from, data.begin() + to));
                    EXPECT_FALSE(ended);
                }
                joined.insert(joined.end(), piece.begin(), piece.end());
            }
            bool ended = false;
            EXPECT_TRUE(inflateAll(joined, ended) == data);
            EXPECT_TRUE(ended);
        }
}

TEST(DeflateJoin, RefusesWhatIsNotOneWholeStream) {
    const Bytes data = sample("repeats", 200000);
    const Bytes stream = compress(6, data.data(), data.size());
    const auto unfinish = [](Bytes bytes) {
        const std::size_t size = bytes.size();
        bytes.resize(size + kDeflateUnfinishRoom);
        return unfinishDeflateStream(bytes.data(), size);
    };
    ASSERT_GT(unfinish(stream), stream.size());
    // Empty stored blocks, as sync flushes leave them, up to a final one.
    const Bytes flushes = {0, 0, 0, 0xff, 0xff, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0xff, 0xff,
                           0, 0, 0, 0xff, 0xff, 1, 0, 0, 0xff, 0xff};
    EXPECT_EQ(unfinish(flushes), flushes.size() + 5);
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, stream.size() / 2, stream.size() - 1})
        EXPECT_EQ(unfinish(Bytes(stream.begin(), stream.begin() + cut)), 0u) << "cut at " << cut;
    Bytes longer = stream;
    longer.push_back(0);
    EXPECT_EQ(unfinish(longer), 0u) << "a byte after the end";
    EXPECT_EQ(unfinish(Bytes{0x07, 0x00}), 0u) << "block type 3";
    EXPECT_EQ(unfinish(Bytes{0x01, 0x01, 0x00, 0x01, 0x00, 0x55}), 0u) << "stored length check";
    // Whatever the bytes, the walk ends inside them.
    std::uint32_t seed = 99;
    for (int i = 0; i < 3000; ++i) {
        Bytes junk(1 + i % 300);
        for (auto& b : junk) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>(seed >> 16);
        }
        junk[0] = static_cast<std::uint8_t>((junk[0] & ~6u) | (i % 3 == 0 ? 2 : 4));
        unfinish(junk);
    }
}
