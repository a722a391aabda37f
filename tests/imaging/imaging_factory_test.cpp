// The imaging environment, the component registry and its factories.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <cutl/log_channel.hpp>
#include <imaging/imaging_factory.hpp>
#include <imaging/wic_environment.hpp>

#include "temp_dir.hpp"

namespace {

// Starts the environment for one test and stops it afterwards.
class ImagingFactory : public ::testing::Test {
protected:
    // The channel comes first because the environment is started with it, and the factory last
    // because the registry exists only once the environment runs. ASSERT leaves SetUp on a failed
    // start, before instance() is dereferenced.
    void SetUp() override
    {
        channel = cutl::log_channel::create(dir.path(), "imaging.log", "imaging");
        ASSERT_TRUE(media::environment::initialize(channel));
        factory = media::imaging::instance()->create_factory();
    }
    // Drops the fixture's factory before the stop, since a factory keeps its registry alive. This
    // also runs after a test that has already called shutdown() itself, so a second shutdown has
    // to be harmless.
    void TearDown() override
    {
        factory.reset();
        media::environment::shutdown();
    }

    // Reads the whole file unchanged, in binary mode. A file that cannot be opened gives an empty
    // string, which then fails the searches made in it.
    static std::string read_file(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Declared first and so destroyed last: the directory outlives the channel, whose log file
    // lies in it.
    zandor_test::temp_dir dir;
    std::shared_ptr<cutl::log_channel> channel;
    std::shared_ptr<media::imaging_factory> factory;
};

TEST_F(ImagingFactory, EnvironmentStartsOnceAndStopsEverything)
{
    // A strong reference, held on purpose: it keeps the environment alive past shutdown() until
    // the reset further down.
    auto env = media::environment::instance();
    ASSERT_TRUE(env);
    EXPECT_EQ(env->owner, channel);
    // The null channel would replace the owner if the second start did anything. It reports
    // success all the same, and the next line shows that the environment is still the first one.
    EXPECT_TRUE(media::environment::initialize(nullptr)) << "a second start does nothing";
    EXPECT_EQ(media::environment::instance(), env);
    ASSERT_TRUE(media::mime_types::instance());
    EXPECT_EQ(media::imaging::instance()->mime_types, media::mime_types::instance());
    EXPECT_FALSE(media::wic_available());
    EXPECT_NO_THROW(media::wic_mutex());

    media::environment::shutdown();
    // The test still holds the environment: the stop sequence waits for it.
    EXPECT_TRUE(media::imaging::instance());
    // The registry is held separately so that the checks below can tell two things apart:
    // instance() becomes empty although the registry object itself is still alive.
    const auto registry = media::imaging::instance();
    // A weak pointer watches the environment without prolonging its life, so expired() proves that
    // the reset dropped the last reference.
    const std::weak_ptr<media::environment> weak = env;
    // The stop sequence runs inside this reset. From here on the global accessors return empty
    // pointers, and wic_mutex(), which worked above, throws.
    env.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(media::imaging::instance());
    EXPECT_FALSE(media::mime_types::instance());
    EXPECT_THROW(media::wic_mutex(), std::runtime_error);
    // A factory keeps its registry alive after the release.
    EXPECT_EQ(factory->imaging.get(), registry.get());
}

TEST_F(ImagingFactory, NothingRegisteredGivesEmptyPointers)
{
    // GIF is a type the table can look up but no component serves, which makes it the probe for
    // "not registered".
    const media::mime_info gif = media::mime_types::instance()->find_by_id(media::mime_id::gif);
    EXPECT_FALSE(factory->create_decoder(gif));
    EXPECT_FALSE(factory->create_encoder(gif));
    EXPECT_FALSE(factory->create_optimizer(gif));
    EXPECT_FALSE(factory->create_metadata_reader(gif));
    EXPECT_FALSE(factory->create_metadata_writer(gif));
    EXPECT_FALSE(factory->has_decoder(gif));
    // Passing a std::string selects the lookup by name, passing a mime_info the lookup by type.
    // Neither throws when it finds nothing.
    EXPECT_FALSE(factory->create_decoder(std::string("no_such_decoder")));
    EXPECT_FALSE(factory->create_metadata_reader(std::string("")));
}

TEST_F(ImagingFactory, FactoriesShareTheRegistryButNotTheChannel)
{
    const auto other_channel = cutl::log_channel::create(dir.path(), "other.log", "other");
    const auto registry = media::imaging::instance();
    const auto other = registry->create_factory(other_channel);
    EXPECT_EQ(other->imaging, factory->imaging);
    EXPECT_EQ(factory->context->owner, channel) << "without an owner the registry's own channel";
    EXPECT_EQ(other->context->owner, other_channel);
    EXPECT_EQ(other->context->mime_types, registry->mime_types);
    // Each factory gets a context of its own. With a shared one, the second factory's channel
    // would also redirect what the first one's components log.
    EXPECT_NE(other->context, factory->context);
}

}  // namespace

namespace {

TEST_F(ImagingFactory, LibraryCodecsServeTheirTypes)
{
    const auto table = media::mime_types::instance();
    // One row per type. A null name means that there is no component of that kind: PDF can be
    // decoded but not encoded, GIF neither.
    struct lookup {
        std::int32_t id;
        const char* decoder;
        const char* encoder;
    };
    for (const auto& c : {lookup{media::mime_id::jpeg, "jpeg_decoder", "jpeg_encoder"},
                          lookup{media::mime_id::png, "png_decoder", "png_encoder"},
                          lookup{media::mime_id::tiff, "tiff_decoder", "tiff_encoder"},
                          lookup{media::mime_id::bmp, "bmp_decoder", "bmp_encoder"},
                          lookup{media::mime_id::pdf, "mupdf_decoder", nullptr},
                          lookup{media::mime_id::octet_stream, "raw_decoder", "raw_encoder"},
                          lookup{media::mime_id::gif, nullptr, nullptr}}) {
        SCOPED_TRACE(c.id);
        const media::mime_info type = table->find_by_id(c.id);
        const auto decoder = factory->create_decoder(type);
        const auto encoder = factory->create_encoder(type);
        // Both sides become strings, because a std::string cannot be built from a null pointer. A
        // missing decoder then equals a null expectation, and a mismatch prints the two names.
        EXPECT_EQ(decoder ? decoder->name : std::string(), c.decoder ? std::string(c.decoder) : std::string());
        EXPECT_EQ(factory->has_decoder(type), c.decoder != nullptr);
        if (c.encoder) {
            // ASSERT, since the next lines go through the pointer.
            ASSERT_TRUE(encoder);
            EXPECT_EQ(encoder->name, c.encoder);
            EXPECT_EQ(encoder->context, factory->context) << "components keep the factory's context";
        } else {
            EXPECT_FALSE(encoder);
        }
    }
    // Each call makes a new component.
    EXPECT_NE(factory->create_decoder(table->find_by_id(media::mime_id::jpeg)),
              factory->create_decoder(table->find_by_id(media::mime_id::jpeg)));
    // Only the id counts.
    const auto by_id = factory->create_decoder(media::mime_info{media::mime_id::jpeg, "", "", ""});
    ASSERT_TRUE(by_id);
    EXPECT_EQ(by_id->name, "jpeg_decoder");
    // One optimizer serves every type that can be re-encoded, BMP included.
    for (const std::int32_t id : {media::mime_id::jpeg, media::mime_id::png, media::mime_id::tiff, media::mime_id::bmp}) {
        const auto optimizer = factory->create_optimizer(table->find_by_id(id));
        ASSERT_TRUE(optimizer) << id;
        EXPECT_EQ(optimizer->name, "generic_optimizer");
    }
    EXPECT_FALSE(factory->create_optimizer(table->find_by_id(media::mime_id::gif)));
    EXPECT_FALSE(factory->create_optimizer(table->find_by_id(media::mime_id::pdf)));
    for (const std::int32_t id : {media::mime_id::jpeg, media::mime_id::png, media::mime_id::tiff}) {
        const auto writer = factory->create_metadata_writer(table->find_by_id(id));
        ASSERT_TRUE(writer) << id;
        EXPECT_EQ(writer->name, "exiv2_metawriter");
    }
    // BMP has an encoder and an optimizer but no metadata writer, so the kinds have to be looked
    // up separately; one does not imply another.
    EXPECT_FALSE(factory->create_metadata_writer(table->find_by_id(media::mime_id::bmp)));
    // PDF metadata is read by a component of its own, while the metadata writers above are all the
    // Exiv2 one.
    const auto pdf_reader = factory->create_metadata_reader(table->find_by_id(media::mime_id::pdf));
    ASSERT_TRUE(pdf_reader);
    EXPECT_EQ(pdf_reader->name, "mupdf_metareader");
}

TEST_F(ImagingFactory, NamesAreComparedExactlyWithinOneKind)
{
    const auto raw = factory->create_decoder(std::string("raw_decoder"));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->name, "raw_decoder");
    // The raw decoder supports no type by its own account, not even the one under which the
    // factory finds it. The lookup by type therefore must not rest on supports(), or octet-stream
    // would lose its decoder.
    EXPECT_FALSE(raw->supports(media::mime_types::instance()->find_by_id(media::mime_id::octet_stream)));
    EXPECT_FALSE(factory->create_decoder(std::string("jpeg_encoder"))) << "an encoder's name";
    // Neither letter case nor surrounding blanks are forgiven: the wrong case and a trailing space
    // both find nothing.
    EXPECT_FALSE(factory->create_decoder(std::string("JPEG_DECODER")));
    EXPECT_FALSE(factory->create_decoder(std::string("jpeg_decoder ")));
}

TEST_F(ImagingFactory, RegistryListsItsCodecsInTheLog)
{
    const auto registry = media::imaging::instance();
    ASSERT_FALSE(registry->decoders.empty());
    // The order of the list is visible here: the JPEG decoder is the first entry, so registering
    // another one before it breaks this check.
    EXPECT_EQ(registry->decoders.front().name, "jpeg_decoder");
    EXPECT_EQ(registry->jpeg.id, media::mime_id::jpeg);
    EXPECT_EQ(registry->png.id, media::mime_id::png);
    EXPECT_EQ(registry->tiff.id, media::mime_id::tiff);
    EXPECT_EQ(registry->pdf.id, media::mime_id::pdf);
    // The channel is still open while its file is read, so the lines must have reached the file by
    // now and not wait in a buffer.
    const std::string log = read_file(channel->path().string());
    EXPECT_NE(log.find("decoder: image/jpeg jpeg_decoder"), std::string::npos) << log;
    EXPECT_NE(log.find("decoder: application/octet-stream raw_decoder"), std::string::npos) << log;
    EXPECT_NE(log.find("encoder: image/png png_encoder"), std::string::npos) << log;
}

// A process may end without stopping the environment (a crash path, or a
// program that simply returns): its statics then go away in their own order,
// and none of them may touch another that is already gone. Under the
// sanitizers a use after free there fails the child's exit code.
TEST(ImagingEnvironment, ProcessEndsWithoutShutdown)
{
    // In this style the child runs the test program anew instead of going on from a fork, so it
    // does not inherit statics that earlier tests in this process have already used.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // This is a plain TEST and not the fixture, so the environment is started in the child alone.
    // The inner block releases the factory and the decoder before the exit, which leaves just the
    // statics to be torn down. std::exit runs the destructors of statics but not those of local
    // objects, so dir is not destroyed in the child.
    EXPECT_EXIT(
        {
            zandor_test::temp_dir dir;
            media::environment::initialize(cutl::log_channel::create(dir.path(), "exit.log", "imaging"));
            {
                const auto factory = media::imaging::instance()->create_factory();
                (void)factory->create_decoder(media::mime_types::instance()->find_by_id(media::mime_id::jpeg));
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
