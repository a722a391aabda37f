// Damaged input for the metadata readers: empty, random, truncated and
// corrupted files give the reader's own error (or, for damage past the
// headers, a result) and never crash, hang or write to standard error.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <imaging/exiv2_metareader.hpp>
#include <imaging/fast_metareader.hpp>

#include "metareader_fixtures.hpp"

namespace {

struct reader_kind {
    const char* name;
    std::function<std::shared_ptr<media::metadata_reader>(std::shared_ptr<media::imaging_context>)> make;
};

std::vector<reader_kind> readers()
{
    return {
        {"exiv2_metareader", &media::exiv2_metareader::create},
        {"fast_metareader", &media::fast_metareader::create},
    };
}

// One read and one extract of the bytes; fails the test unless each either
// succeeds or raises exactly the reader's runtime error.
void expect_clean(const reader_kind& kind, const std::string& bytes, std::int32_t id, bool must_fail)
{
    auto reader = kind.make(std::make_shared<media::imaging_context>());
    meta_test::source_bytes s(bytes, id);
    try {
        reader->read({}, s.source);
        EXPECT_FALSE(must_fail) << "read succeeded";
        // A success says something: the size, or (a JPEG cut after its Exif
        // block) the Exif values.
        const media::image_metadata& m = reader->metadata;
        EXPECT_TRUE(m.width > 0 || m.has_exif || m.orientation > 0 || !m.date.is_special()) << "an empty record";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot read image metadata");
    }
    cutl::memory_buffer out;
    cutl::io::memory_writer writer(out);
    media::metadata_options options;
    options.thumbnail = true;
    try {
        reader->extract(options, s.source, &writer);
        EXPECT_FALSE(must_fail) << "extract succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot extract image metadata");
    }
}

class MetareaderHostile : public testing::Test {
protected:
    void SetUp() override { testing::internal::CaptureStderr(); }
    void TearDown() override { EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a library wrote to stderr"; }
};

TEST_F(MetareaderHostile, EmptyAndRandomFiles)
{
    std::mt19937 random(20240611);
    // Nothing here is an image: every read fails.
    std::vector<std::string> junk = {"", std::string(1, '\xFF'), std::string("\xFF\xD8", 2),
                                     std::string("\xFF\xD8\xFF\xE1", 4), std::string("II*\0", 4),
                                     std::string("MM\0*\0\0\0\x08", 8)};
    // Noise behind each type's signature may by chance hold a frame header;
    // the readers must only stay clean.
    std::vector<std::string> signed_noise;
    for (const std::size_t size : {16u, 100u, 4096u, 70000u}) {
        std::string noise(size, '\0');
        for (auto& c : noise) c = static_cast<char>(random());
        junk.push_back(noise);
        signed_noise.push_back(std::string("\xFF\xD8\xFF\xE1", 4) + noise);
        signed_noise.push_back(std::string("II*\0\x08\0\0\0", 8) + noise);
        signed_noise.push_back(std::string("\x89PNG\r\n\x1a\n", 8) + noise);
    }
    for (const auto& kind : readers()) {
        for (const auto* inputs : {&junk, &signed_noise}) {
            for (const auto& bytes : *inputs) {
                for (const std::int32_t id : {media::mime_id::jpeg, media::mime_id::tiff, media::mime_id::png}) {
                    SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(bytes.size()) + " bytes as type " +
                                 std::to_string(id));
                    expect_clean(kind, bytes, id, inputs == &junk);
                }
            }
        }
    }
}

TEST_F(MetareaderHostile, TruncatedCorpusFiles)
{
    const auto photos = meta_test::corpus_photos();
    if (photos.empty()) FAIL() << "test corpus not found at " << meta_test::corpus();
    for (const auto& path : photos) {
        const std::string data = header_test::read_file(path.string());
        const std::int32_t id = path.extension() == ".jpg" ? media::mime_id::jpeg : media::mime_id::tiff;
        std::vector<std::size_t> cuts = {1, 2, 4, 8, 16, 64, 256, 1024, 4096};
        for (const std::size_t part : {8u, 4u, 2u}) cuts.push_back(data.size() / part);
        cuts.push_back(data.size() - 1);
        for (const auto& kind : readers()) {
            for (const std::size_t cut : cuts) {
                if (cut >= data.size()) continue;
                SCOPED_TRACE(std::string(kind.name) + ", " + path.filename().string() + " cut at " +
                             std::to_string(cut));
                // Cut inside the first header bytes: nothing can be read.
                expect_clean(kind, data.substr(0, cut), id, cut <= 16);
            }
        }
    }
}

TEST_F(MetareaderHostile, CorruptedCorpusHeaders)
{
    const auto photos = meta_test::corpus_photos();
    if (photos.empty()) FAIL() << "test corpus not found at " << meta_test::corpus();
    std::mt19937 random(77);
    for (const auto& path : photos) {
        const std::string data = header_test::read_file(path.string());
        const std::int32_t id = path.extension() == ".jpg" ? media::mime_id::jpeg : media::mime_id::tiff;
        // The metadata sits at the front: damage the first 16 KiB.
        const std::size_t span = std::min<std::size_t>(data.size(), 16384);
        for (int round = 0; round < 12; ++round) {
            std::string damaged = data;
            for (int flips = 0; flips < 8; ++flips) {
                damaged[random() % span] = static_cast<char>(random());
            }
            for (const auto& kind : readers()) {
                SCOPED_TRACE(std::string(kind.name) + ", " + path.filename().string() + " round " +
                             std::to_string(round));
                expect_clean(kind, damaged, id, false);
            }
        }
    }
}

}  // namespace
