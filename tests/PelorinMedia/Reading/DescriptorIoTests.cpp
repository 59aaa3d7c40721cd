#include "PelorinMedia/Reading/DescriptorIo.h"
#include "PelorinMedia/Reading/MediaLibraries.h"

#include "MediaFixtures.h"
#include "TestSupport.h"

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace pelorin::reading {
namespace {

using test::TempDir;

class OpenFile {
public:
    explicit OpenFile(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

/// What exiv2 makes of a file through `io`: its type, pixel size and every
/// tag with its value, or the code of the error it stopped with.
std::string exivView(Exiv2::BasicIo* io) {
    std::ostringstream out;
    try {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        auto image = Exiv2::ImageFactory::open(Exiv2::BasicIo::AutoPtr(io));
#pragma GCC diagnostic pop
        if (!image.get()) return "no image";
        image->readMetadata();
        out << image->mimeType() << ' ' << image->pixelWidth() << 'x' << image->pixelHeight() << '\n';
        for (const auto& d : image->exifData()) out << d.key() << '=' << d.value().toString() << '\n';
        for (const auto& d : image->iptcData()) out << d.key() << '=' << d.value().toString() << '\n';
        for (const auto& d : image->xmpData()) out << d.key() << '=' << d.value().toString() << '\n';
        out << "comment=" << image->comment();
    } catch (const Exiv2::AnyError& e) {
        return "exiv2 error " + std::to_string(e.code());
    } catch (const std::exception& e) {
        return std::string("error ") + typeid(e).name();
    }
    return out.str();
}

// The descriptor reader must behave as exiv2's own file input wherever a
// reader can tell, above all on damaged files: every format exiv2 reads
// here, whole and cut short at many lengths (inside signatures, headers,
// tag directories and pixel data), gives the same tags or the same error.
TEST(DescriptorIo, ExivReadsTheSameAsThroughItsOwnFileInput) {
    mediaLibraries();
    TempDir dir;
    std::vector<std::filesystem::path> originals;
    const auto add = [&](const std::string& name, bool written) {
        ASSERT_TRUE(written) << name;
        originals.push_back(dir.path() / name);
    };
    add("tagged.jpg", test::writeJpeg(dir.path() / "tagged.jpg", 96, 64) && test::addPhotoTags(dir.path() / "tagged.jpg"));
    add("tiny.jpg", test::writeJpeg(dir.path() / "tiny.jpg", 1, 1));
    add("plain.png", test::writePng(dir.path() / "plain.png", 20, 10));
    add("page.tif", test::writeTiff(dir.path() / "page.tif", 20, 10));
    add("still.webp", test::writeWebp(dir.path() / "still.webp", 20, 10));
    test::writeDng(dir.path() / "raw.dng");
    add("raw.dng", true);

    int compared = 0;
    for (const auto& original : originals) {
        const std::string bytes = test::readFile(original);
        std::vector<size_t> lengths = {0, 1, 2, 3, 4, 8, 12, 16, 24, 32, 64, 100, 200, bytes.size() - 1, bytes.size()};
        for (size_t step = 1; step < 16; ++step) lengths.push_back(bytes.size() * step / 16);
        for (const size_t length : lengths) {
            if (length > bytes.size()) continue;
            SCOPED_TRACE(original.filename().string() + " cut to " + std::to_string(length));
            const auto file = dir.path() / ("cut" + original.extension().string());
            test::writeBytes(file, bytes.substr(0, length));
            const OpenFile opened(file);
            ASSERT_GE(opened.get(), 0);
            EXPECT_EQ(exivView(new DescriptorIo(opened.get(), file.string())), exivView(new Exiv2::FileIo(file.string())));
            ++compared;
        }
    }
    EXPECT_GT(compared, 100);
}

// The descriptor may be shared (the caller reads the same file through it),
// so its offset stays where it was; and reads, seeks past the end and the end
// flag behave as on a file.
TEST(DescriptorIo, ReadsAtItsOwnPositionAndLeavesTheDescriptorOffsetAlone) {
    TempDir dir;
    const auto file = dir.path() / "bytes.bin";
    test::writeBytes(file, "0123456789");
    const OpenFile opened(file);
    ASSERT_EQ(::lseek(opened.get(), 3, SEEK_SET), 3);

    DescriptorIo io(opened.get(), file.string());
    ASSERT_EQ(io.open(), 0);
    EXPECT_EQ(io.size(), 10u);
    Exiv2::byte buffer[8] = {};
    EXPECT_EQ(io.read(buffer, 4), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "0123");
    EXPECT_FALSE(io.eof());
    EXPECT_EQ(io.read(buffer, 6), 6) << "exactly to the end";
    EXPECT_FALSE(io.eof()) << "a read that got all it asked for does not set the flag";
    EXPECT_EQ(io.getb(), EOF);
    EXPECT_TRUE(io.eof());

    EXPECT_EQ(io.seek(-2, Exiv2::BasicIo::end), 0);
    EXPECT_FALSE(io.eof());
    EXPECT_EQ(io.getb(), '8');
    EXPECT_EQ(io.tell(), 9);
    EXPECT_EQ(io.seek(5, Exiv2::BasicIo::end), 0) << "past the end, as on a file";
    EXPECT_EQ(io.read(buffer, 1), 0);
    EXPECT_TRUE(io.eof());
    EXPECT_NE(io.seek(-1, Exiv2::BasicIo::beg), 0);
    EXPECT_THROW(io.read(11), Exiv2::AnyError) << "more than the file holds is refused before allocating it";

    const Exiv2::byte* mapped = io.mmap();
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(mapped[7], '7');
    EXPECT_EQ(io.munmap(), 0);
    EXPECT_THROW(io.mmap(true), Exiv2::AnyError) << "read-only";
    EXPECT_EQ(io.write(buffer, 1), 0);
    EXPECT_EQ(io.close(), 0);
    EXPECT_FALSE(io.isopen());

    EXPECT_EQ(::lseek(opened.get(), 0, SEEK_CUR), 3);
    char next = 0;
    EXPECT_EQ(::read(opened.get(), &next, 1), 1) << "closing it left the caller's descriptor open";
    EXPECT_EQ(next, '3');
}

/// The read calls this process has made so far, of every kind.
long readCalls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long value = 0;
    while (io >> key >> value)
        if (key == "syscr:") return value;
    return -1;
}

// The library index and the check after each copy read tens of thousands of
// small photos through this input: exiv2 walks a JPEG's segments a byte at a
// time, and each byte must not cost a read of its own.
TEST(DescriptorIo, AJpegsMetadataIsReadInAFewCallsNotOnePerByte) {
    mediaLibraries();
    TempDir dir;
    const auto file = dir.path() / "tagged.jpg";
    ASSERT_TRUE(test::writeJpeg(file, 640, 480) && test::addPhotoTags(file));
    const OpenFile opened(file);
    ASSERT_GE(opened.get(), 0);
    ASSERT_GE(readCalls(), 0) << "no read accounting here";

    const std::string expected = exivView(new Exiv2::FileIo(file.string()));
    const long before = readCalls();
    EXPECT_EQ(exivView(new DescriptorIo(opened.get(), file.string())), expected);
    const long calls = readCalls() - before;
    EXPECT_LE(calls, 8) << "read calls for one photo's metadata";
}

} // namespace
} // namespace pelorin::reading
