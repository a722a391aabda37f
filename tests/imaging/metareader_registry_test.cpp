// Which metadata reader the registry hands out for each type and name.

#include <gtest/gtest.h>

#include <imaging/imaging_factory.hpp>

namespace {

// Jpeg, tiff and png must lead to exiv2_metareader by id, although fast_metareader can also be had
// by name. Bmp and gif must lead to no reader.
TEST(MetareaderRegistry, ExifReaderFirstHeaderReaderByName)
{
    ASSERT_TRUE(media::environment::initialize(nullptr));
    // The instance is fetched after initialize succeeds, and shutdown closes the test.
    const auto registry = media::imaging::instance();
    ASSERT_TRUE(registry);
    const auto factory = registry->create_factory();
    struct lookup {
        std::int32_t id;
        const char* reader;  // null: none
    };
    for (const auto& c : {lookup{media::mime_id::jpeg, "exiv2_metareader"}, lookup{media::mime_id::tiff, "exiv2_metareader"},
                          lookup{media::mime_id::png, "exiv2_metareader"}, lookup{media::mime_id::bmp, nullptr},
                          lookup{media::mime_id::gif, nullptr}}) {
        SCOPED_TRACE(c.id);
        // Name, MIME text and extension stay empty, so the id alone has to pick the reader.
        const auto reader = factory->create_metadata_reader(media::mime_info{c.id, "", "", ""});
        if (!c.reader) {
            EXPECT_FALSE(reader);
            continue;
        }
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->name, c.reader);
        // A reader made by id must carry the factory's own context, not a separate one.
        EXPECT_EQ(reader->context, factory->context);
    }
    for (const char* name : {"fast_metareader", "exiv2_metareader"}) {
        const auto reader = factory->create_metadata_reader(std::string(name));
        ASSERT_TRUE(reader) << name;
        EXPECT_EQ(reader->name, name);
    }
    media::environment::shutdown();
}

}  // namespace
