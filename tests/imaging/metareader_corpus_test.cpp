// The metadata readers on the corpus's camera files, checked against
// exiftool (Debian package libimage-exiftool-perl) where it is installed.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include <cutl/io/file_streams.hpp>
#include <imaging/exiv2_metareader.hpp>
#include <imaging/fast_metareader.hpp>

#include "exiftool_facts.hpp"
#include "metareader_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using boost::posix_time::ptime;

// What one read gave. When ok is false, error holds the reason and metadata keeps its default
// values.
struct read_result {
    bool ok = false;
    std::string error;
    media::image_metadata metadata;
    nlohmann::json document;  // the JSON extract, when the reader writes one
};

// Turns a failed open and any std::exception into a result, so the caller can report the error
// under its own trace. With with_document set it goes through extract() and parses the JSON;
// otherwise it calls read() and document stays null.
read_result read_file(media::metadata_reader& reader, const fs::path& path, bool with_document)
{
    read_result r;
    cutl::io::windows::unbuffered::file_reader file;
    if (file.open(path.string()).failed()) {
        r.error = "cannot open";
        return r;
    }
    // Everything but .jpg counts as TIFF. That fits the corpus listing, which yields only .jpg,
    // .tif and .tiff, in lower case.
    const std::int32_t id = path.extension() == ".jpg" ? media::mime_id::jpeg : media::mime_id::tiff;
    const media::image_source source{&file, meta_test::mime_of(id)};
    try {
        media::metadata_options options;
        options.thumbnail = true;
        if (with_document) {
            cutl::memory_buffer text;
            cutl::io::memory_writer writer(text);
            options.format = "json";
            reader.extract(options, source, &writer);
            // Parsed inside the try block and before ok is set, so a malformed document counts as
            // a failed read.
            r.document = nlohmann::json::parse(text.view());
        } else {
            reader.read(options, source);
        }
        r.ok = true;
        // Taken out of the reader at once, because the tests reuse one reader for many files.
        r.metadata = reader.metadata;
    } catch (const std::exception& e) {
        r.error = e.what();
    }
    return r;
}

using imaging_test::exif_date;
using imaging_test::exiftool_facts;
using imaging_test::expect_gps;
using imaging_test::expect_size_and_orientation;
using imaging_test::header_reader_date;
using imaging_test::header_reader_thumbnail_length;

// The value of the first entry with this key. A missing section or key gives nullopt, which
// compares equal to a tag that exiftool does not report either, so absence is checked as strictly
// as a value.
std::optional<std::string> document_value(const nlohmann::json& doc, const std::string& key)
{
    // Needed before the lookup: operator[] on a const JSON object must not be given a key that is
    // absent.
    if (!doc.contains("Exif")) return std::nullopt;
    for (const auto& e : doc["Exif"])
        if (e["key"] == key) return e["value"].get<std::string>();
    return std::nullopt;
}

TEST(MetareaderCorpus, OrientationSamplesCarryTheirNumber)
{
    const fs::path dir = meta_test::corpus() / "photos/orientation";
    if (!fs::is_directory(dir)) FAIL() << "test corpus not found at " << dir;
    const auto context = std::make_shared<media::imaging_context>();
    media::exiv2_metareader exiv2(context);
    media::fast_metareader fast(context);
    // The casts give both list entries the same pointer type, without which the list's type could
    // not be deduced.
    for (media::metadata_reader* reader : {static_cast<media::metadata_reader*>(&exiv2),
                                           static_cast<media::metadata_reader*>(&fast)}) {
        for (const char* kind : {"landscape", "portrait"}) {
            // The number in the file name is also the expected orientation. For landscape_6 the
            // two sides of the last comparison are "landscape" true and n <= 4 false, so the
            // stored width must not exceed the height; for portrait_6 both are false, so it must.
            for (int n = 1; n <= 8; ++n) {
                const fs::path p = dir / (std::string(kind) + "_" + std::to_string(n) + ".jpg");
                SCOPED_TRACE(reader->name + ": " + p.string());
                const auto r = read_file(*reader, p, false);
                ASSERT_TRUE(r.ok) << r.error;
                EXPECT_EQ(r.metadata.orientation, n);
                // The stored pixels are turned for orientations 5 to 8.
                EXPECT_EQ(r.metadata.width > r.metadata.height, (std::string(kind) == "landscape") == (n <= 4));
            }
        }
    }
}

TEST(MetareaderCorpus, FastReaderAgreesWithExiftool)
{
    const auto photos = meta_test::corpus_photos();
    if (photos.empty()) FAIL() << "test corpus not found at " << meta_test::corpus();
    if (!exiftool_facts::available()) {
        FAIL() << "exiftool is not installed (Debian package libimage-exiftool-perl)";
    }
    // Built once for the whole photo folder; the loop then only looks up the row of each file.
    const exiftool_facts facts(meta_test::corpus() / "photos");
    media::fast_metareader reader(std::make_shared<media::imaging_context>());
    // Count the files that really carried each fact. The checks after the loop need them above
    // zero, since a corpus without GPS, dates or thumbnails would otherwise pass without comparing
    // any.
    int with_gps = 0, with_date = 0, with_thumbnail = 0;
    for (const auto& path : photos) {
        SCOPED_TRACE(path.string());
        const nlohmann::json* x = facts.row(path);
        // Stops the test here because the row is dereferenced below.
        ASSERT_NE(x, nullptr) << "exiftool gave no row";
        const read_result r = read_file(reader, path, false);
        ASSERT_TRUE(r.ok) << r.error;
        const auto& m = r.metadata;
        const bool jpeg = path.extension() == ".jpg";
        EXPECT_EQ(m.mime, jpeg ? "image/jpeg" : "image/tiff");
        expect_size_and_orientation(m, *x, jpeg);

        const std::optional<ptime> expected = header_reader_date(*x);
        // Without an expected date the reader must report not_a_date_time, so an invented date
        // fails too.
        EXPECT_EQ(m.date, expected.value_or(ptime(boost::posix_time::not_a_date_time)));
        with_date += expected.has_value();

        expect_gps(m, *x, with_gps);

        // The embedded JPEG thumbnail, read by the JPEG decoder's probe.
        const std::uint32_t length = header_reader_thumbnail_length(*x);
        // A length of 0 stands for no thumbnail, and the reader must then report none.
        EXPECT_EQ(m.has_thumbnail, length != 0);
        if (length != 0) {
            ++with_thumbnail;
            EXPECT_EQ(m.thumbnail.size, length);
            EXPECT_GT(m.thumbnail_width, 0u);
            EXPECT_GT(m.thumbnail_height, 0u);
            EXPECT_EQ(m.thumbnail_mime, "image/jpeg");
        }
    }
    EXPECT_GT(with_gps, 0);
    EXPECT_GT(with_date, 0);
    EXPECT_GT(with_thumbnail, 0);
}

TEST(MetareaderCorpus, Exiv2ReaderAgreesWithExiftool)
{
    const auto photos = meta_test::corpus_photos();
    if (photos.empty()) FAIL() << "test corpus not found at " << meta_test::corpus();
    if (!exiftool_facts::available()) {
        FAIL() << "exiftool is not installed (Debian package libimage-exiftool-perl)";
    }
    const exiftool_facts facts(meta_test::corpus() / "photos");
    media::exiv2_metareader reader(std::make_shared<media::imaging_context>());
    int with_gps = 0, with_make = 0, with_date = 0, with_thumbnail = 0;
    for (const auto& path : photos) {
        SCOPED_TRACE(path.string());
        const nlohmann::json* x = facts.row(path);
        ASSERT_NE(x, nullptr) << "exiftool gave no row";
        // Goes through extract(), so the JSON document and the metadata record come from the same
        // run.
        const read_result r = read_file(reader, path, true);
        ASSERT_TRUE(r.ok) << r.error;
        const auto& m = r.metadata;
        const bool jpeg = path.extension() == ".jpg";
        EXPECT_EQ(m.mime, jpeg ? "image/jpeg" : "image/tiff");
        expect_size_and_orientation(m, *x, jpeg);

        // Camera and dates as the document lists them.
        const std::pair<const char*, const char*> texts[] = {
            {"IFD0:Make", "Exif.Image.Make"},
            {"IFD0:Model", "Exif.Image.Model"},
            {"IFD0:ModifyDate", "Exif.Image.DateTime"},
            {"ExifIFD:DateTimeOriginal", "Exif.Photo.DateTimeOriginal"},
            {"ExifIFD:CreateDate", "Exif.Photo.DateTimeDigitized"},
        };
        for (const auto& [tag, key] : texts) {
            // Both sides are optional, so a tag missing on one side only is a mismatch.
            EXPECT_EQ(document_value(r.document, key), exiftool_facts::text(*x, tag)) << key;
        }
        with_make += exiftool_facts::text(*x, "IFD0:Make").has_value();

        // The capture date: the earliest date with a time of day, else the
        // earliest date; only when the file has Exif.
        std::optional<ptime> expected;
        // The first pass accepts only dates with a time of day, the second any date. With a bare 1
        // May and a 3 May 10:00, the first pass finds 3 May and the loop ends, although 1 May is
        // earlier.
        for (const bool need_time : {true, false}) {
            for (const char* tag : {"IFD0:ModifyDate", "ExifIFD:DateTimeOriginal", "ExifIFD:CreateDate",
                                    "IPTC:DateCreated"}) {
                const auto d = exif_date(exiftool_facts::text(*x, tag));
                if (d && (d->second || !need_time) && (!expected || d->first < *expected)) expected = d->first;
            }
            if (expected) break;
        }
        // The IPTC date can be present without any Exif, and then the reader is expected to give
        // no date.
        if (!m.has_exif) expected.reset();
        EXPECT_EQ(m.date, expected.value_or(ptime(boost::posix_time::not_a_date_time)));
        with_date += expected.has_value();

        expect_gps(m, *x, with_gps);
        if (m.has_thumbnail) {
            ++with_thumbnail;
            EXPECT_GT(m.thumbnail_width, 0u);
            // A JPEG begins with the byte 0xFF. A thumbnail of two bytes or fewer yields 0 here
            // and fails, without its data being touched.
            EXPECT_EQ(m.thumbnail.size > 2 ? m.thumbnail.data[0] : 0, 0xFF);
        }
    }
    // The comparison must have met every kind of fact.
    EXPECT_GT(with_gps, 0);
    EXPECT_GT(with_make, 0);
    EXPECT_GT(with_date, 0);
    EXPECT_GT(with_thumbnail, 0);
}

}  // namespace
