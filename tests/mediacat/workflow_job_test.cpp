// The item job: identification, limits, reading, the up-to-date test and
// the outputs it writes.

#include <sys/stat.h>
#include <unistd.h>

#include <mediacat/path_resolver.hpp>
#include <mediacat/workflows/job.hpp>

#include "workflow_fixture.hpp"

namespace mediacat_test {

namespace {

// A job over one item of the catalog, with the settings given.
struct job_on {
    // The body hands the item to the worker because `item` is declared last and so does not exist
    // yet when `worker` is built. Each job_on starts with a context and a worker of its own;
    // between two of them over one path only the catalog and the files on disk carry over.
    job_on(const mc::catalog_ptr& owner, const std::string& path, std::shared_ptr<wf::settings> s)
        : run(std::make_shared<wf::context>(std::move(s), owner)),
          worker(run),
          item(owner->find_or_add_item("file:", {}, cutl::dual_string(path)))
    {
        worker.reset(item);
    }

    // Members are initialised in the order they are declared, so `run` has to stay ahead of
    // `worker`, which is built from it.
    wf::context_ptr run;
    wf::job worker;
    mc::media_item_ptr item;
};

// Returns a copy of the path, taken while the resolver still lives, since the reference that the
// callback returns may point into it. The callbacks below spell out their return type for a like
// reason: a deduced one would be a value, and the reference made from it would dangle.
std::string resolved(const mc::catalog_ptr& owner,
                     const std::function<const cutl::dual_string&(mc::path_resolver&)>& path)
{
    std::unique_ptr<mc::path_resolver> resolver;
    mc::make_path_resolver(owner, resolver);
    return path(*resolver).narrow;
}

}  // namespace

TEST_F(workflow_test, AnOutputIsUpToDateOnlyWithItsRecordedSizeAndNoOlderThanItsSource)
{
    const std::string source = source_ + "/a.jpg";
    write_jpeg_file(source, 64, 48);
    // A fixed time, with the cases 100 seconds to either side of it or equal to it, keeps the
    // outcome independent of the clock and of the file system's time resolution.
    set_mtime(source, 2000000000);

    const struct {
        const char* name;
        bool recorded;
        bool present;
        std::int64_t size_delta;  // recorded size minus the file's
        std::time_t mtime;
        bool up_to_date;
    } cases[] = {
        {"not recorded", false, true, 0, 2000000100, false},
        {"missing file", true, false, 0, 2000000100, false},
        {"truncated file", true, true, 10, 2000000100, false},
        {"older than the source", true, true, 0, 1999999900, false},
        {"as old as the source", true, true, 0, 2000000000, true},
        {"newer", true, true, 0, 2000000100, true},
    };
    // Each false case breaks one condition and keeps the others. "truncated file" records 10 + 10
    // = 20 bytes for a file of 10, while its time is newer than the source's.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        job_on j(catalog_, source, settings());
        j.worker.identify();
        const std::string thumb = resolved(catalog_, [&](mc::path_resolver& r) -> const cutl::dual_string& {
            // The extension is passed in because the item may have no thumbnail recorded at this
            // point.
            return r.thumbnail_path(*j.item, std::string_view(".jpg"));
        });
        fs::create_directories(fs::path(thumb).parent_path());
        // The cases share one source and so one thumbnail path; without this, "missing file" would
        // find the file left by the case before it.
        fs::remove(thumb);
        if (c.present) {
            write_file(thumb, "0123456789");
            set_mtime(thumb, c.mtime);
        }
        // The record is written by hand in every case, the unrecorded one included, so that
        // nothing set by an earlier case decides the result.
        j.item->thumbnail_w = c.recorded ? 10 : 0;
        j.item->thumbnail_h = c.recorded ? 10 : 0;
        j.item->thumbnail_ext = c.recorded ? cutl::dual_string(".jpg") : cutl::dual_string();
        j.item->thumbnail_size = 10 + c.size_delta;
        EXPECT_EQ(j.worker.up_to_date(wf::output_kind::thumbnail), c.up_to_date);
    }
}

TEST_F(workflow_test, AReadShorterThanTheIdentifiedSizeFailsTheItem)
{
    const std::string source = source_ + "/a.jpg";
    write_jpeg_file(source, 64, 48);
    job_on j(catalog_, source, settings());
    j.worker.identify();
    // Checked before the cut, so that the failure below can only come from reading and not from a
    // type that was never recognised.
    ASSERT_TRUE(j.worker.decodable());
    // Cut short by another program between identification and reading.
    ASSERT_EQ(::truncate(source.c_str(), static_cast<off_t>(file_size_of(source) / 2)), 0);
    EXPECT_FALSE(j.worker.fetch());
    EXPECT_EQ(j.worker.status(), 1u);
    EXPECT_EQ(j.item->status, "cannot read file:" + source);
    // After a failed fetch, decode must fail too rather than work on the half that is there.
    EXPECT_FALSE(j.worker.decode());
}

// A value equal to its limit is already refused. The picture has 10 x 10 = 100 pixels, so a limit
// of 100 fails and 101 passes; likewise the file fails at its exact size and passes with one byte
// more allowed.
TEST_F(workflow_test, SizeAndAreaLimitsAreExclusive)
{
    const std::string source = source_ + "/a.png";
    write_png_file(source, 10, 10, false);
    const auto size = static_cast<std::int64_t>(file_size_of(source));
    const struct {
        std::int64_t max_file_size;
        std::int64_t max_image_area;
        const char* status;
    } cases[] = {
        {size, 1000, "file size exceeds 0 mb"},
        {size + 1, 100, "image area exceeds 100 pix"},
        {size + 1, 101, "ok"},
    };
    // The expected status also names the case and tells whether decode succeeds. The "0 mb" is the
    // small byte limit shown in whole megabytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto s = settings();
        s->max_file_size = c.max_file_size;
        s->max_image_area = c.max_image_area;
        job_on j(catalog_, source, s);
        // No identify call comes first: decode has to see to the steps before it and apply both
        // limits on the way.
        EXPECT_EQ(j.worker.decode(), std::string(c.status) == "ok");
        EXPECT_EQ(j.item->status, c.status);
    }
}

TEST(JobArithmetic, ImageAreaIsSixtyFourBits)
{
    // The largest JPEG frame: its area wraps in 32 signed bits.
    EXPECT_EQ(wf::image_area(media::bitmap_info({65535, 65535}, media::pixel_formats::rgb24)), 4294836225);
    // The area above still fits in 32 unsigned bits, whose largest value is 4294967295. This one
    // does not, so an unsigned 32-bit product would pass the first check and fail here.
    EXPECT_EQ(wf::image_area(media::bitmap_info({100000, 100000}, media::pixel_formats::rgb24)), 10000000000);
}

TEST_F(workflow_test, ARenditionWhoseFileCannotBeMadeFailsTheItemAndLeavesNoPartialFile)
{
    const std::string source = source_ + "/a.jpg";
    write_jpeg_file(source, 640, 480);
    auto s = settings();
    s->ignoreExifThumb = true;
    job_on j(catalog_, source, s);
    j.worker.identify();
    // The thumbnail's own name is taken by a folder.
    const std::string thumb = resolved(catalog_, [&](mc::path_resolver& r) -> const cutl::dual_string& {
        return r.thumbnail_path(*j.item, std::string_view(".jpg"));
    });
    // Creates a folder at the full path of the file, not just its parent, so a finished thumbnail
    // cannot take that name.
    fs::create_directories(thumb);
    EXPECT_FALSE(j.worker.make_thumbnail());
    EXPECT_EQ(j.item->status, "cannot save image");
    // Nothing of the failed output may stay recorded, or a later up-to-date test would have a
    // thumbnail to compare that was never made.
    EXPECT_EQ(j.item->thumbnail_w, 0);
    EXPECT_EQ(j.item->thumbnail_size, 0);
    EXPECT_TRUE(j.item->thumbnail_ext.empty());
    // An unfinished output would show up as a hidden file below the catalog's folder.
    EXPECT_TRUE(hidden_files_below(work("catalog")).empty());
}

// The boxes bound the longer side and keep the proportions: 640 x 480 scaled by 200/640 gives 200
// x 150, and by 300/640 gives 300 x 225.
TEST_F(workflow_test, ThumbnailAndPreviewComeFromOneDecodeAndFitTheirBoxes)
{
    const std::string source = source_ + "/a.jpg";
    write_jpeg_file(source, 640, 480);
    auto s = settings();
    s->ignoreExifThumb = true;
    s->createThumb = s->createPreview = true;
    s->thumbSize = 200;
    s->previewSize = 300;
    job_on j(catalog_, source, s);
    ASSERT_TRUE(j.worker.make_thumbnail());
    ASSERT_TRUE(j.worker.make_preview());
    // The preview reuses the pixels decoded for the thumbnail. The later count of 2 comes from the
    // tiles alone, which cannot use the reduced image.
    EXPECT_EQ(j.worker.decode_count(), 1u);
    // Without a tile file to make, the renditions' pixels were decoded at a
    // reduced scale; tiles ask for every pixel.
    EXPECT_LT(j.worker.image().width, 640u);
    ASSERT_TRUE(j.worker.make_tiles());
    EXPECT_EQ(j.worker.image().width, 640u);
    EXPECT_EQ(j.worker.decode_count(), 2u);
    EXPECT_EQ(j.item->thumbnail_w, 200);
    EXPECT_EQ(j.item->thumbnail_h, 150);
    EXPECT_EQ(j.item->preview_w, 300);
    EXPECT_EQ(j.item->preview_h, 225);
    EXPECT_EQ(j.item->thumbnail_ext.narrow, ".jpg");
    const std::string thumb = resolved(catalog_, [&](mc::path_resolver& r) -> const cutl::dual_string& {
        return r.thumbnail_path(*j.item);
    });
    // The recorded size must match the file on disk, because the up-to-date test compares the two.
    EXPECT_EQ(file_size_of(thumb), static_cast<std::uint64_t>(j.item->thumbnail_size));
    EXPECT_TRUE(hidden_files_below(work("catalog")).empty());
}

TEST_F(workflow_test, AMetadataBlockTheReaderRejectsLeavesTheOtherOutputs)
{
    // An Exif block whose byte order is neither "II" nor "MM": the metadata
    // reader gives up, the pixels decode.
    codec_test::jpeg_layout layout;
    layout.width = 64;
    layout.height = 48;
    const auto good = codec_test::write_jpeg(layout, codec_test::gradient(64, 48, 3));
    // The explicit length of 14 is needed because the literal holds zero bytes, at the first of
    // which a plain conversion would stop.
    const std::string exif = std::string("Exif\0\0XX\0*\x08\0\0\0", 14) + std::string(32, '\0');
    // The block goes right after the two bytes that start a JPEG, ahead of everything the encoder
    // wrote.
    std::string odd(good.begin(), good.begin() + 2);
    odd += "\xFF\xE1";
    // The segment length is big-endian and counts its own two bytes but not the marker: 14 + 32 +
    // 2 = 48, written as 0 and 48.
    odd += static_cast<char>((exif.size() + 2) >> 8);
    odd += static_cast<char>((exif.size() + 2) & 0xFF);
    odd += exif;
    odd.append(good.begin() + 2, good.end());
    const std::string source = source_ + "/odd.jpg";
    write_file(source, odd);

    auto s = settings();
    s->extractMeta = true;
    s->createThumb = true;
    s->createPreview = true;
    // This goes through a whole scan rather than a single job, to show that the rejected block
    // costs the item neither its status nor its other outputs.
    const auto items = scan(s);
    ASSERT_EQ(items.size(), 1u);
    const auto& item = *items[0];
    EXPECT_EQ(item.status, "ok");
    EXPECT_TRUE(item.metadata_ext.empty());
    // The picture is smaller than the boxes and is not enlarged, so both renditions keep its width
    // of 64.
    EXPECT_EQ(item.thumbnail_w, 64);
    EXPECT_EQ(item.preview_w, 64);
    EXPECT_EQ(log_lines("cannot read image metadata:").size(), 1u);
}

TEST_F(workflow_test, ThumbnailPreviewAndTilesOfOneRunShareOneDecode)
{
    const std::string source = source_ + "/a.jpg";
    write_jpeg_file(source, 640, 480);
    auto s = settings();
    s->ignoreExifThumb = true;
    // With createTile set before the first decode, that decode is made at full size and serves all
    // three outputs. The earlier test, which leaves it unset, needs two.
    s->createThumb = s->createPreview = s->createTile = true;
    job_on j(catalog_, source, s);
    ASSERT_TRUE(j.worker.make_thumbnail());
    ASSERT_TRUE(j.worker.make_preview());
    ASSERT_TRUE(j.worker.make_tiles());
    EXPECT_EQ(j.worker.decode_count(), 1u);
    EXPECT_EQ(j.item->thumbnail_w, 200);
    EXPECT_EQ(j.item->preview_w, 640);
}

TEST_F(workflow_test, TheTileFileIsRecordedWithItsSizeOrNotAtAll)
{
    const std::string source = source_ + "/a.png";
    write_png_file(source, 1000, 600, true);
    {
        job_on j(catalog_, source, settings());
        ASSERT_TRUE(j.worker.make_tiles());
        EXPECT_EQ(j.item->tile_ext.narrow, ".tfz");
        const std::string tiles = resolved(catalog_, [&](mc::path_resolver& r) -> const cutl::dual_string& {
            return r.tile_path(*j.item);
        });
        EXPECT_EQ(file_size_of(tiles), static_cast<std::uint64_t>(j.item->tile_size));
        // What make_tiles has just recorded and written must satisfy the up-to-date test, or the
        // tiles would be made again on each run.
        EXPECT_TRUE(j.worker.up_to_date(wf::output_kind::tiles));
    }
    // Where the file cannot be put in place, the item fails and no partial
    // file is left.
    const std::string other = source_ + "/b.jpg";
    write_jpeg_file(other, 300, 200);
    job_on j(catalog_, other, settings());
    j.worker.identify();
    // No tile extension is recorded for this item yet, so it is given here; the folder then
    // occupies the very name that the tile file needs.
    fs::create_directories(resolved(catalog_, [&](mc::path_resolver& r) -> const cutl::dual_string& {
        return r.tile_path(*j.item, std::string_view(".tfz"));
    }));
    EXPECT_FALSE(j.worker.make_tiles());
    EXPECT_EQ(j.item->status, "cannot create tile file");
    EXPECT_TRUE(j.item->tile_ext.empty());
    EXPECT_EQ(j.item->tile_size, 0);
    EXPECT_TRUE(hidden_files_below(work("catalog")).empty());
}

// JPEG cannot hold transparency, so a source with alpha gets PNG renditions, and its decoded
// pixels keep the fourth channel.
TEST_F(workflow_test, AnImageWithAlphaGetsPngRenditions)
{
    const std::string source = source_ + "/a.png";
    write_png_file(source, 64, 32, true);
    job_on j(catalog_, source, settings());
    ASSERT_TRUE(j.worker.make_preview());
    EXPECT_EQ(j.item->preview_ext.narrow, ".png");
    EXPECT_EQ(j.worker.image().format, media::pixel_formats::rgba32);
}

TEST_F(workflow_test, AnUnrecognisedFileIsNoFailure)
{
    const std::string source = source_ + "/noise.jpg";
    // The name says JPEG but the bytes match no image type. Contents decide: the item is not
    // decodable, yet it stays "ok" and leaves a single log line.
    write_file(source, std::string(1000, 'z'));
    job_on j(catalog_, source, settings());
    j.worker.identify();
    EXPECT_FALSE(j.worker.decodable());
    EXPECT_EQ(j.item->status, "ok");
    EXPECT_EQ(log_lines("unrecognized file type:" + source).size(), 1u);
}

// Recognised contents set the extension, so "photo.jpeg" becomes ".jpg". Otherwise the source's
// own extension is kept, unless there is none or, as in "odd.ta r", it contains a space.
TEST_F(workflow_test, TheCopyIsNamedByTheContentsType)
{
    const struct {
        const char* name;
        bool jpeg;
        const char* extension;
    } cases[] = {
        {"photo.jpeg", true, ".jpg"},
        {"notes.txt", false, ".txt"},
        {"README", false, ""},
        {"odd.ta r", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = source_ + "/" + c.name;
        if (c.jpeg)
            write_jpeg_file(source, 16, 16);
        else
            write_file(source, "plain text");
        auto s = settings();
        job_on j(catalog_, source, s);
        ASSERT_TRUE(j.worker.copy_source());
        EXPECT_EQ(j.item->original_ext.narrow, c.extension);
        EXPECT_TRUE(j.worker.original_found());
        const std::string copy = resolved(catalog_, [&](mc::path_resolver& r) -> const cutl::dual_string& {
            return r.original_path(*j.item);
        });
        EXPECT_EQ(file_size_of(copy), file_size_of(source));
    }
}

// The format is matched exactly, case included. Anything but the known names still gives JSON
// text, but under ".bin", as "JSON" and the empty format show.
TEST_F(workflow_test, TheMetadataFileIsNamedByItsFormat)
{
    const std::string photo = std::string(ZANDOR_CORPUS_DIR) + "/photos/gps/DSCN0010.jpg";
    ASSERT_TRUE(fs::is_regular_file(photo)) << "test image missing: " << photo;
    const std::string source = source_ + "/DSCN0010.jpg";
    fs::copy_file(photo, source);
    const struct {
        const char* format;
        const char* extension;
        const char* begins;
    } cases[] = {
        {"json", ".json", "{"},
        {"xmp", ".xmp", "<?xml"},
        {"JSON", ".bin", "{"},
        {"", ".bin", "{"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        auto s = settings();
        s->extractMeta = true;
        s->metaFormat = c.format;
        job_on j(catalog_, source, s);
        ASSERT_TRUE(j.worker.save_metadata());
        EXPECT_EQ(j.item->metadata_ext.narrow, c.extension);
        const std::string path = resolved(catalog_, [&](mc::path_resolver& r) -> const cutl::dual_string& {
            return r.metadata_path(*j.item);
        });
        const std::string content = read_file(path);
        EXPECT_EQ(content.size(), static_cast<std::size_t>(j.item->metadata_size));
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(content.rfind(c.begins, 0), 0u) << content.substr(0, 40);
        EXPECT_NE(content.find("GPS"), std::string::npos);
    }
}

TEST_F(workflow_test, AMissingSourceWithItsCopyIsIdentifiedFromTheCopy)
{
    const std::string source = source_ + "/a.jpg";
    write_jpeg_file(source, 32, 32);
    const auto item = catalog_->find_or_add_item("file:", {}, cutl::dual_string(source));
    {
        // The first job makes the copy while the source still exists and is gone before the source
        // is removed, so the second can learn of the copy only from the catalog and the disk.
        job_on j(catalog_, source, settings());
        ASSERT_TRUE(j.worker.copy_source());
    }
    fs::remove(source);
    job_on j(catalog_, source, settings());
    j.worker.identify();
    // Zero means that no failure was noted, against the 1 after the short read above: a source
    // replaced by its copy is no error and logs no missing file.
    EXPECT_EQ(j.worker.status(), 0u);
    EXPECT_TRUE(j.worker.original_found());
    EXPECT_TRUE(j.worker.decodable());
    EXPECT_TRUE(j.worker.decode());
    EXPECT_TRUE(log_lines("cannot find source file").empty());
}

}  // namespace mediacat_test
