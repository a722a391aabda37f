// The records and base-class operations shared by all imaging components.

#include <gtest/gtest.h>

#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <exiv2/exiv2.hpp>

#include <cutl/io/memory_streams.hpp>
#include <imaging/imaging_components.hpp>

namespace {

// The smallest concrete reader: its overrides do nothing, so a test fills the metadata member by
// hand and exercises just the XMP operations inherited from the base class.
class test_reader : public media::metadata_reader {
public:
    test_reader() : metadata_reader("test_reader", nullptr) {}
    bool supports(const media::mime_info&) const override { return false; }
    void read(const media::metadata_options&, const media::image_source&) override {}
    void extract(const media::metadata_options&, const media::image_source&, cutl::io::sequential_stream*) override {}
};

// Runs the two steps in the order they need: write_xmp fills the XMP object from the reader's
// metadata, then write_xmp_packet turns that object into text. The checks are EXPECT and not
// ASSERT because ASSERT can only be used in a function that returns void.
std::string packet_of(const test_reader& reader)
{
    Exiv2::XmpData xmp;
    EXPECT_TRUE(reader.write_xmp(&xmp).ok());
    cutl::memory_buffer out;
    cutl::io::memory_writer writer(out);
    EXPECT_TRUE(reader.write_xmp_packet(&xmp, &writer).ok());
    // Copied into a string because the buffer behind the view ends with this function.
    return std::string(out.view());
}

TEST(ImagingComponents, XmpPacketHoldsOnlyTheFactsThatAreKnown)
{
    test_reader reader;
    reader.metadata.width = 640;
    reader.metadata.height = 480;
    reader.metadata.orientation = 6;
    reader.metadata.date = boost::posix_time::time_from_string("2010-05-12 10:20:30.250");
    const std::string full = packet_of(reader);
    // rfind with position 0 can match only at the very start, so this is a "starts with" test.
    EXPECT_EQ(full.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n", 0), 0u) << full;
    EXPECT_NE(full.find("tiff:ImageWidth=\"640\""), std::string::npos) << full;
    EXPECT_NE(full.find("tiff:ImageLength=\"480\""), std::string::npos) << full;
    EXPECT_NE(full.find("tiff:Orientation=\"6\""), std::string::npos) << full;
    EXPECT_NE(full.find("tiff:DateTime=\"2010-05-12T10:20:30\""), std::string::npos) << full;
    EXPECT_EQ(full.find("<?xpacket"), std::string::npos) << "no packet wrapper";

    // A zero width drops both sides; orientation 0 and a missing date write nothing.
    reader.metadata.width = 0;
    reader.metadata.orientation = 0;
    reader.metadata.date = boost::posix_time::not_a_date_time;
    // The height is still 480 here, so the empty text also proves that one side is never written
    // alone, and that the XML declaration is left out when there is nothing to follow it.
    EXPECT_EQ(packet_of(reader), "") << "an empty XMP object writes nothing";
}

TEST(ImagingComponents, XmpWritersRefuseMissingArguments)
{
    test_reader reader;
    Exiv2::XmpData xmp;
    cutl::memory_buffer out;
    cutl::io::memory_writer writer(out);
    // Missing arguments come back as a failed status, not as an exception. The two packet calls
    // leave out one argument each, so both checks are reached.
    EXPECT_TRUE(reader.write_xmp(nullptr).failed());
    EXPECT_TRUE(reader.write_xmp_packet(nullptr, &writer).failed());
    EXPECT_TRUE(reader.write_xmp_packet(&xmp, nullptr).failed());
}

// Takes at most 8 bytes of each write and still reports success.
class short_writer : public cutl::io::memory_writer {
public:
    using memory_writer::memory_writer;
    cutl::status_code write(const void* source, std::uint64_t length, std::uint64_t& done) override
    {
        // A write of 20 bytes is passed on as 8. A caller that looks only at the returned status
        // sees success, so it has to compare done with the length it asked for.
        return memory_writer::write(source, length < 8 ? length : 8, done);
    }
};

TEST(ImagingComponents, XmpPacketCutShortIsAFailure)
{
    test_reader reader;
    reader.metadata.width = 640;
    reader.metadata.height = 480;
    Exiv2::XmpData xmp;
    // The size set above matters: an empty XMP object writes nothing, and then there would be no
    // write to cut short. ASSERT makes sure that the failure expected below comes from the writer.
    ASSERT_TRUE(reader.write_xmp(&xmp).ok());
    cutl::memory_buffer out;
    short_writer writer(out);
    EXPECT_TRUE(reader.write_xmp_packet(&xmp, &writer).failed());
}

TEST(ImagingComponents, XmpDateDropsFractionsAndRefusesSpecialValues)
{
    std::string text;
    // With .999 the result tells cutting from rounding, which would give second 07.
    EXPECT_TRUE(media::to_xmp_date_time(boost::posix_time::time_from_string("2001-02-03 04:05:06.999"), text));
    EXPECT_EQ(text, "2001-02-03T04:05:06");
    // text still holds the first date at this point, so the final check shows that a refused value
    // empties it.
    EXPECT_FALSE(media::to_xmp_date_time(boost::posix_time::not_a_date_time, text));
    EXPECT_FALSE(media::to_xmp_date_time(boost::posix_time::pos_infin, text));
    EXPECT_EQ(text, "");
}

TEST(ImagingComponents, TargetSizeCallsTheFunctionOnlyForARealSize)
{
    media::optimize_options options;
    // The extra parentheses keep the preprocessor from splitting the braced size at its commas
    // into more macro arguments.
    EXPECT_EQ(options.target_size(800, 600), (media::bitmap_size{800, 600})) << "no function keeps the size";
    int calls = 0;
    // Returns a size that no expectation asks for, so a wrong call shows both in the result and in
    // the counter.
    options.size_function = [&](const media::bitmap_size&) {
        ++calls;
        return media::bitmap_size{1, 1};
    };
    EXPECT_EQ(options.target_size(0, 100), (media::bitmap_size{0, 100}));
    EXPECT_EQ(calls, 0);
    // This function object gives the same size for every input: 800 × 600 goes in and 320 × 240
    // comes out.
    options.size_function = media::const_optimize_func{320, 240};
    EXPECT_EQ(options.target_size(800, 600), (media::bitmap_size{320, 240}));
}

TEST(ImagingComponents, ResultClearEmptiesDescriptorAndType)
{
    media::image_result result;
    // Both members get real values first; otherwise the comparison with default objects would hold
    // even if clear() did nothing.
    result.info = media::bitmap_info({3, 2}, media::pixel_formats::rgb24);
    result.mime = {1, "jpeg", "image/jpeg", ".jpg"};
    result.clear();
    EXPECT_EQ(result.info, media::bitmap_info());
    EXPECT_EQ(result.mime, media::mime_info());
}

}  // namespace
