#include "export_node/testing/ExportTestSupport.h"

#include "export_node/ExportStream.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

// Patches reach bytes still in the buffer, bytes already in the sink, and both at once.
TEST(ExportStream, PatchesBufferedAndFlushedBytes)
{
    std::string text;
    ExportStream stream(std::make_unique<MemoryExportSink>(text), 4096);
    std::string payload(10000, 'a');
    stream.WriteText("0123");
    stream.WriteText(payload);
    EXPECT_EQ(stream.Position(), 10004u);
    stream.Patch(0, "AB", 2);                     // in the sink
    stream.Patch(4095, "XY", 2);                  // across the flush boundary of the sink
    stream.Patch(stream.Position() - 1, "Z", 1);  // in the buffer
    EXPECT_THROW(stream.Patch(stream.Position(), "!", 1), ExportStreamError);
    char* p = stream.Claim(20000);  // larger than the buffer
    std::memset(p, 'c', 20000);
    stream.Commit(p + 20000);
    stream.Close();
    std::string expected = "AB23" + payload;
    expected[4095] = 'X';
    expected[4096] = 'Y';
    expected.back() = 'Z';
    expected += std::string(20000, 'c');
    EXPECT_EQ(text, expected);
}

// A block large enough to go to the sink directly lands after what the buffer held, and
// later writes and patches find their places around it; a small one goes through the buffer.
TEST(ExportStream, LargeBlocksKeepTheirPlace)
{
    std::string text;
    ExportStream stream(std::make_unique<MemoryExportSink>(text), 1 << 20);
    const std::string large(ExportStream::kDirectBytes, 'L');
    stream.WriteText("head");
    stream.WriteBlock(large);
    stream.WriteBlock("small");
    EXPECT_EQ(stream.Position(), 4 + large.size() + 5);
    stream.Patch(2, "HH", 2);                     // before the block, flushed with it
    stream.Patch(4 + 10, "P", 1);                 // inside the block
    stream.Patch(stream.Position() - 1, "!", 1);  // still in the buffer
    stream.Close();
    std::string expected = "heHH" + large + "small";
    expected[14] = 'P';
    expected.back() = '!';
    EXPECT_EQ(text, expected);
}

TEST(ExportStream, FileSinkWritesAndReportsFailures)
{
    TemporaryFolder folder;
    {
        ExportStream stream(std::make_unique<FileExportSink>(folder / "a.bin"), 4096);
        stream.WriteText(std::string(5000, 'x'));
        stream.Patch(1, "y", 1);
        stream.Close();
    }
    std::string expected(5000, 'x');
    expected[1] = 'y';
    EXPECT_EQ(ReadFile(folder / "a.bin"), expected);

    EXPECT_THROW(FileExportSink(folder.Path()), std::system_error) << "a folder is no file";
    EXPECT_THROW(FileExportSink(folder / "missing" / "a.bin"), std::system_error);

    // /dev/full fails every write as a full disk does.
    FileExportSink full("/dev/full");
    try
    {
        full.Append("abc", 3);
        FAIL() << "no error";
    }
    catch (const ExportStreamError& e)
    {
        EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace Zelkor::Testing
