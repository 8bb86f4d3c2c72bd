// Image writers: what they write decodes to the size, depth and samples given.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image_decode.h"
#include "image_writer.h"
#include "output_file.h"
#include "temp_dir.h"

namespace {

// Rows as the library delivers them: 16-bit samples low byte first.
std::vector<std::uint8_t> MakeRows(const ImageLayout& layout, std::vector<std::uint16_t>& samples) {
    // The bytes run row by row with a pixel's channels side by side and no padding between rows.
    // The same values are appended to samples, which isn't cleared here, so the caller passes an
    // empty vector.
    std::vector<std::uint8_t> bytes;
    const std::size_t count = std::size_t{layout.width} * layout.height * layout.channels;
    for (std::size_t i = 0; i < count; ++i) {
        // Distinct high and low bytes, so a byte swap shows.
        const auto value = static_cast<std::uint16_t>(layout.depth == 16 ? (i * 2654435761u) >> 16 : (i * 37 + 11) & 0xFF);
        // At 16 bits, i = 1 gives 0x9E37, stored as 37 9E. At 8 bits the values step by 37 and
        // wrap: i = 7 gives 270, kept as 14.
        samples.push_back(value);
        bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
        if (layout.depth == 16) {
            bytes.push_back(static_cast<std::uint8_t>(value >> 8));
        }
    }
    return bytes;
}

TEST(FrontendWriters, EveryFormatDecodesToTheSamplesWritten) {
    // PNM is tested in every build, PNG and TIFF only where their macro is defined.
    std::vector<ImageFormat> formats = {ImageFormat::Pnm};
#if defined(TRQSCAN_HAVE_PNG)
    formats.push_back(ImageFormat::Png);
#endif
#if defined(TRQSCAN_HAVE_TIFF)
    formats.push_back(ImageFormat::Tiff);
#endif
    for (ImageFormat format : formats) {
        for (int channels : {1, 3}) {
            for (int depth : {8, 16}) {
                SCOPED_TRACE(std::string(FormatName(format)) + " channels " + std::to_string(channels) +
                             " depth " + std::to_string(depth));
                ImageLayout layout;
                layout.width = 37;
                layout.height = 23;
                layout.channels = channels;
                layout.depth = depth;
                std::vector<std::uint16_t> samples;
                const std::vector<std::uint8_t> rows = MakeRows(layout, samples);
                // The layouts of one format share this path, so each round removes its file at the
                // end.
                const std::string path = TestTempDir() + "trqscan_writer_test." + FormatName(format);
                OutputFile output;
                std::string error;
                ASSERT_TRUE(output.Open(path, error)) << error;
                auto writer = CreateImageWriter(format, output.Stream());
                ASSERT_TRUE(writer);
                ASSERT_TRUE(writer->Begin(layout)) << writer->Error();
                // In two pieces, as the scan delivers them.
                ASSERT_TRUE(writer->WriteRows(rows.data(), 10));
                // 10 + 13 rows make up the height of 23. The offset lands on row 10 only if
                // RowBytes agrees with MakeRows: 37 pixels of 3 channels at 16 bits are 222 bytes,
                // so the second piece starts at byte 2220.
                ASSERT_TRUE(writer->WriteRows(rows.data() + 10 * RowBytes(layout), 13));
                ASSERT_TRUE(writer->Finish()) << writer->Error();
                // DecodeImage opens the file by its final name, so the commit has to come first.
                ASSERT_TRUE(output.Commit(error)) << error;
                Decoded decoded;
                ASSERT_TRUE(DecodeImage(format, path, decoded));
                EXPECT_EQ(decoded.width, layout.width);
                EXPECT_EQ(decoded.height, layout.height);
                EXPECT_EQ(decoded.channels, channels);
                EXPECT_EQ(decoded.depth, depth);
                // Compared as 16-bit numbers rather than as file bytes, so a format may store
                // either byte order.
                EXPECT_EQ(decoded.samples, samples);
                std::remove(path.c_str());
            }
        }
    }
}

TEST(FrontendOutputFile, OnlyACommittedImageAppearsUnderItsName) {
    const std::string path = TestTempDir() + "trqscan_output_test.pnm";
    // A file left by an earlier run would make the checks for a missing file fail.
    std::remove(path.c_str());
    std::string error;
    // Kept outside the block because the path is checked after the OutputFile is gone.
    std::string temporary;
    {
        OutputFile output;
        ASSERT_TRUE(output.Open(path, error)) << error;
        temporary = output.TemporaryPath();
        EXPECT_NE(temporary, path);
        EXPECT_EQ(std::fputs("P5\n", output.Stream()) >= 0, true);
        EXPECT_EQ(std::fopen(path.c_str(), "rb"), nullptr);
        // Destroyed without Commit, as when a scan fails.
    }
    EXPECT_EQ(std::fopen(temporary.c_str(), "rb"), nullptr);
    EXPECT_EQ(std::fopen(path.c_str(), "rb"), nullptr);

    // Commit replaces an existing file.
    std::FILE* old = std::fopen(path.c_str(), "wb");
    ASSERT_NE(old, nullptr);
    std::fputs("old", old);
    std::fclose(old);
    OutputFile output;
    ASSERT_TRUE(output.Open(path, error)) << error;
    // Nothing is flushed here: the text may still sit in the stream's buffer, and Commit must get
    // it into the file before it is read back.
    std::fputs("new", output.Stream());
    ASSERT_TRUE(output.Commit(error)) << error;
    const std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new");
    EXPECT_EQ(std::fopen(output.TemporaryPath().c_str(), "rb"), nullptr);
    std::remove(path.c_str());
}

TEST(FrontendOutputFile, UnwritableDirectoryIsReported) {
    OutputFile output;
    std::string error;
    // The parent directories don't exist, so Open must fail rather than create them.
    EXPECT_FALSE(output.Open(TestTempDir() + "trqscan-no-such-dir/x/scan.pnm", error));
    EXPECT_NE(error.find("cannot write '"), std::string::npos) << error;
}

}  // namespace
