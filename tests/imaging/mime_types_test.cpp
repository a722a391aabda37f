/*
 * Checks a table that ties file types to ids, extensions and MIME texts, and that recognises some
 * of them from their leading bytes. Small builders make raw bytes, UTF-16 text, XMP packets and
 * zip headers, which the case lists feed to the lookups by content and by file. One fixture gives
 * each test its own table, and a second one derived from it adds a temporary folder for real
 * files. The last two tests stand apart: one takes the shared instance through create and release
 * while threads read it, the other walks a folder of photos.
 */
#include <imaging/mime_types.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using media::mime_info;
using media::mime_types;

// Takes ints so that values above 0x7F, such as 0x89, can stand in a braced list without a
// narrowing error. Zero bytes are kept, where a string built from a C literal would end at the
// first one.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Only ever lengthens: a head that already has `size` bytes or more comes back unchanged. Cases
// that need an exact upper limit therefore cut with substr.
std::string padded(std::string head, std::size_t size, char fill = ' ')
{
    if (head.size() < size) head.append(size - head.size(), fill);
    return head;
}

// Widens each char with a zero byte, after it for little endian and before it for big endian, so
// '<' becomes 3C 00 or 00 3C. That is correct for ASCII input only, and no byte order mark is
// written.
std::string to_utf16(std::string_view text, bool little_endian)
{
    std::string out;
    for (char c : text) {
        if (little_endian) {
            out += c;
            out += '\0';
        } else {
            out += '\0';
            out += c;
        }
    }
    return out;
}

// Kept apart from the packet so that cases can place this marker on its own, before the RDF root
// or in another encoding.
const std::string xmp_ns = "http://ns.adobe.com/";

// The RDF root comes before the namespace, the order that the content cases require. The packet is
// well under 800 bytes long, so cases that want a full header have to pad it.
std::string xmp_packet()
{
    return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>\n<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n"
           "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
           "<rdf:Description xmlns:xmp='" + xmp_ns + "xap/1.0/' xmp:Rating='3'/>\n</rdf:RDF></x:xmpmeta>";
}

// A zip local header whose first entry is named `name`, with `extra` bytes of
// extra field, followed by `content`.
std::string zip_head(const std::string& name, std::size_t extra, const std::string& content)
{
    std::string z = bytes({0x50, 0x4B, 0x03, 0x04});
    z += std::string(22, '\0');  // version .. uncompressed size, not examined
    // Both lengths are 16-bit with the low byte first: an extra field of 270 bytes is 0x010E,
    // stored as 0E 01. They sit at offsets 26 and 28, so the name starts at 30 and the content at
    // 30 + name + extra.
    z += static_cast<char>(name.size() & 0xFF);
    z += static_cast<char>(name.size() >> 8);
    z += static_cast<char>(extra & 0xFF);
    z += static_cast<char>(extra >> 8);
    z += name;
    z += std::string(extra, 'x');
    z += content;
    return z;
}

class MimeTypes : public ::testing::Test {
protected:
    // Built anew for each test, independent of the shared instance that the release test
    // exercises.
    mime_types table;
};

// The position of each row counts as well as its values. The ids do not ascend (3 stands before 2,
// and 7 before 6), so sorting the rows by id would break the comparison.
TEST_F(MimeTypes, TableIsInRegistrationOrderWithFixedRecords)
{
    struct row {
        int id;
        const char* name;
        const char* mime;
        const char* extension;
        std::uint64_t header;
    };
    const std::vector<row> expected = {
        {1, "jpeg", "image/jpeg", ".jpg", 4},
        {3, "png", "image/png", ".png", 16},
        {2, "tiff", "image/tiff", ".tif", 4},
        {4, "gif", "image/gif", ".gif", 6},
        {5, "bmp", "image/bmp", ".bmp", 10},
        {7, "pdf", "application/pdf", ".pdf", 8},
        {6, "psd", "image/vnd.adobe.photoshop", ".psd", 6},
        {101, "xmp", "application/rdf+xml", ".xmp", 800},
        {102, "tfz", "application/x-tilefile+zip", ".tfz", 304},
        {201, "mp3", "audio/mpeg", ".mp3", 4},
        {202, "wav", "audio/x-wav", ".wav", 12},
        {203, "mid", "audio/midi", ".mid", 4},
        {204, "m4a", "audio/mp4", ".m4a", 12},
        {1000, "octet-stream", "application/octet-stream", ".bin", 0},
    };
    // Must stop the test on a mismatch, because the loop indexes the handlers by the number of
    // expected rows.
    ASSERT_EQ(table.handlers().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& h = *table.handlers()[i];
        const row& r = expected[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(h.info(), (mime_info{r.id, r.name, r.mime, r.extension}));
        EXPECT_EQ(h.header_size(), r.header);
        // Every type is reachable by its id, extension and MIME text.
        EXPECT_EQ(table.find_by_id(r.id), h.info());
        EXPECT_EQ(table.find_by_extension(std::string(r.extension)), h.info());
        EXPECT_EQ(table.find_by_mime(r.mime), h.info());
    }
    // Equals the largest header size in the rows, the 800 bytes of xmp. A new type with a longer
    // header would need this number raised.
    EXPECT_EQ(table.sniff_length(), 800u);
}

TEST_F(MimeTypes, LookupsByIdExtensionAndMimeText)
{
    struct lookup {
        const char* what;
        mime_info found;
        // 0 stands for a type that was not found.
        int expected_id;
    };
    const std::vector<lookup> cases = {
        {"id 0", table.find_by_id(0), 0},
        {"id 999", table.find_by_id(999), 0},
        {"id -1", table.find_by_id(-1), 0},
        {".jpg", table.find_by_extension(std::string(".jpg")), 1},
        {".JPG", table.find_by_extension(std::string(".JPG")), 1},
        {".jPg", table.find_by_extension(std::string(".jPg")), 1},
        {"wide .Tif", table.find_by_extension(std::u16string(u".Tif")), 2},
        {"wide .TFZ", table.find_by_extension(std::u16string(u".TFZ")), 102},
        {".jpeg (one extension per type)", table.find_by_extension(std::string(".jpeg")), 0},
        {".tiff", table.find_by_extension(std::string(".tiff")), 0},
        {"jpg without dot", table.find_by_extension(std::string("jpg")), 0},
        {"empty extension", table.find_by_extension(std::string()), 0},
        {".jpg with trailing blank", table.find_by_extension(std::string(".jpg ")), 0},
        {"image/jpeg", table.find_by_mime("image/jpeg"), 1},
        {"IMAGE/JPEG (case-sensitive)", table.find_by_mime("IMAGE/JPEG"), 0},
        {"image/jpe (prefix)", table.find_by_mime("image/jpe"), 0},
        {"empty MIME", table.find_by_mime(""), 0},
        {"audio/x-wav", table.find_by_mime("audio/x-wav"), 202},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.found.id, c.expected_id);
        // A miss must return a wholly default record, not just a zero id beside leftover text.
        if (c.expected_id == 0) {
            EXPECT_EQ(c.found, mime_info{});
        }
    }
}

TEST_F(MimeTypes, ContentTests)
{
    // Sixteen bytes, exactly the png header size: the 8-byte signature, a 4-byte chunk length of
    // 13 and the chunk name. Cutting at 12 keeps signature and length, so the IDAT case differs in
    // the chunk name alone.
    const std::string png_head =
        bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13}) + "IHDR";
    const std::string tile_mime = "application/x-tilefile+zip";
    const std::string xmp = xmp_packet();
    // Holds both markers in the wrong order. The 120 blanks bring it to 173 bytes, above the 140
    // that the cases show to be enough, so the order and not the length must cause the miss.
    const std::string xmp_ns_first = "<!-- " + xmp_ns + " -->" + padded("", 120) + "<rdf:RDF xmlns:rdf='x'/>";
    struct sniff {
        const char* what;
        std::string data;
        int expected_id;
    };
    // Several cases sit on a limit. The RDF root text has 9 bytes and the namespace 20, so 110 or
    // 111 blanks give 139 or 140 bytes, and only the latter counts as xmp. In the zip cases the
    // MIME text starts at 30 + 8 + extra: at 138 with 100 extra bytes, but at 308 with 270, beyond
    // the 304 bytes given. Audio headers are expected to yield 0 although the table has ids for
    // those types.
    const std::vector<sniff> cases = {
        {"jpeg E0", bytes({0xFF, 0xD8, 0xFF, 0xE0}), 1},
        {"jpeg DB", bytes({0xFF, 0xD8, 0xFF, 0xDB}), 1},
        {"jpeg 01", bytes({0xFF, 0xD8, 0xFF, 0x01}), 1},
        {"jpeg fourth byte FF", bytes({0xFF, 0xD8, 0xFF, 0xFF}), 0},
        {"jpeg fourth byte 00", bytes({0xFF, 0xD8, 0xFF, 0x00}), 0},
        {"jpeg three bytes", bytes({0xFF, 0xD8, 0xFF}), 0},
        {"png", png_head, 3},
        {"png without IHDR", png_head.substr(0, 12) + "IDAT", 0},
        {"png 15 bytes", png_head.substr(0, 15), 0},
        {"tiff II", bytes({'I', 'I', 0x2A, 0}), 2},
        {"tiff MM", bytes({'M', 'M', 0, 0x2A}), 2},
        {"tiff IM", bytes({'I', 'M', 0x2A, 0}), 0},
        {"tiff II with big-endian magic", bytes({'I', 'I', 0, 0x2A}), 0},
        {"GIF87a", "GIF87a", 4},
        {"GIF89a", "GIF89a", 4},
        {"GIF88a", "GIF88a", 0},
        {"GIF89b", "GIF89b", 0},
        {"bmp", "BMxxxx" + bytes({0, 0, 0, 0}), 5},
        {"bmp reserved bytes set", "BMxxxx" + bytes({0, 0, 1, 0}), 0},
        {"bmp 9 bytes", "BMxxxx" + bytes({0, 0, 0}), 0},
        {"%PDF-1.4", "%PDF-1.4", 7},
        {"%PDF-1.7 with more", "%PDF-1.7\n%abc", 7},
        {"%PDF-x.4", "%PDF-x.4", 0},
        {"%PDF-10.4", "%PDF-10.4", 0},
        {"blank before %PDF", " %PDF-1.4", 0},
        {"%PDF-1. (7 bytes)", "%PDF-1.", 0},
        {"psd v1", "8BPS" + bytes({0, 1}), 6},
        {"psd v2", "8BPS" + bytes({0, 2}), 6},
        {"psd v3", "8BPS" + bytes({0, 3}), 0},
        {"xmp 8-bit", xmp, 101},
        {"xmp 8-bit padded to 800", padded(xmp, 800), 101},
        {"xmp UTF-16 LE", to_utf16(xmp, true), 101},
        {"xmp UTF-16 BE", to_utf16(xmp, false), 101},
        {"xmp 139 bytes holding both markers", "<rdf:RDF " + xmp_ns + padded("", 110), 0},
        {"xmp 140 bytes holding both markers", "<rdf:RDF " + xmp_ns + padded("", 111), 101},
        {"xmp namespace only before the RDF root", xmp_ns_first, 0},
        {"xmp mixed encodings", "<rdf:RDF " + padded("", 140) + to_utf16(xmp_ns, true), 0},
        {"tfz", padded(zip_head("mimetype", 0, tile_mime), 304, '\0'), 102},
        {"tfz with extra field", padded(zip_head("mimetype", 100, tile_mime), 304, '\0'), 102},
        {"tfz MIME text past the data", padded(zip_head("mimetype", 270, tile_mime), 304, '\0').substr(0, 304), 0},
        {"tfz 303 bytes", padded(zip_head("mimetype", 0, tile_mime), 303, '\0'), 0},
        {"zip with another first entry", padded(zip_head("metadata", 0, tile_mime), 304, '\0'), 0},
        {"zip with another MIME text", padded(zip_head("mimetype", 0, "application/epub+zip"), 304, '\0'), 0},
        {"mp3 frame", bytes({0xFF, 0xFB, 0x90, 0x64}), 0},
        {"ID3 tag", padded("ID3", 16), 0},
        {"wav", "RIFF" + bytes({0, 0, 0, 0}) + "WAVE", 0},
        {"midi", padded("MThd", 16), 0},
        {"m4a", bytes({0, 0, 0, 0x20}) + "ftypM4A ", 0},
        {"empty", "", 0},
        {"text", "hello world, not an image", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(table.find_by_content(c.data.data(), c.data.size()).id, c.expected_id);
    }
    // A null pointer gives no type even when the size claims 100 bytes.
    EXPECT_EQ(table.find_by_content(nullptr, 100).id, 0);
}

TEST_F(MimeTypes, ContentTestsNeverReadPastTheGivenSize)
{
    // Each valid header cut short by one byte, held in a buffer of exactly that
    // size so that the sanitizer sees any read beyond it.
    const std::vector<std::string> heads = {
        bytes({0xFF, 0xD8, 0xFF, 0xE0}),
        bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13}) + "IHDR",
        "GIF89a",
        "%PDF-1.4",
        padded(zip_head("mimetype", 0, "application/x-tilefile+zip"), 304, '\0'),
        zip_head("mimetype", 0xFFFF, "").substr(0, 304),
        padded(xmp_packet(), 800),
    };
    // The zip head with length 0xFFFF announces an extra field of 65535 bytes but is cut to 304,
    // so an offset computed from it points far outside the buffer.
    for (const auto& h : heads) {
        // Runs through every length from empty to the whole head, and hands each piece to all
        // handlers, not only to the one it was made for. The results are dropped, since only the
        // reads matter here.
        for (std::size_t n = 0; n <= h.size(); ++n) {
            std::vector<unsigned char> exact(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(n));
            for (const auto& handler : table.handlers()) {
                (void)handler->check(exact.data(), exact.size());
            }
        }
    }
}

class MimeTypesFiles : public MimeTypes {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/zandor-mime-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    // Removes the folder with everything in it, the FIFO included.
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string& name, const std::string& content)
    {
        const fs::path p = dir / name;
        // The unnamed stream is closed at the end of this statement, so the content is on file
        // before the caller opens the returned path. Binary mode keeps the bytes as given.
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }

    fs::path dir;
};

TEST_F(MimeTypesFiles, FindByFile)
{
    const std::string tile = padded(zip_head("mimetype", 0, "application/x-tilefile+zip"), 2000, '\0');
    // An XMP packet past the first 800 bytes is not seen: only the head is sniffed.
    const std::string late_xmp = padded("", 800) + xmp_packet();
    const std::string fifo = (dir / "fifo").string();
    // Nobody opens the FIFO for writing, so an ordinary blocking open for reading would hang the
    // test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct file_case {
        const char* what;
        std::string path;
        int expected_id;
    };
    const std::vector<file_case> cases = {
        {"jpeg named .png", write("photo.png", bytes({0xFF, 0xD8, 0xFF, 0xE1}) + "rest"), 1},
        {"tile file named .zip", write("tiles.zip", tile), 102},
        {"xmp sidecar", write("a.xmp", padded(xmp_packet(), 3000)), 101},
        {"xmp after the sniffed head", write("late.xmp", late_xmp), 0},
        {"empty file", write("empty.jpg", ""), 0},
        {"three bytes", write("short.jpg", bytes({0xFF, 0xD8, 0xFF})), 0},
        {"missing file", (dir / "missing.jpg").string(), 0},
        {"folder", dir.string(), 0},
        {"FIFO (never blocks)", fifo, 0},
        {"empty path", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(table.find_by_file(c.path).id, c.expected_id);
    }
    EXPECT_EQ(table.find_by_file(std::u16string(u"")).id, 0);
    // photo.png was written while the case list was built. The UTF-16 overload must see the same
    // JPEG content in it.
    EXPECT_EQ(table.find_by_file((dir / "photo.png").u16string()).id, 1);
}

TEST(MimeTypesInstance, CreateOnceAndReleaseLeavesHeldCopiesUsable)
{
    // The instance is shared by the whole process, so it is cleared first to start from a known
    // state.
    mime_types::release();
    EXPECT_EQ(mime_types::instance(), nullptr);
    mime_types::create();
    const auto first = mime_types::instance();
    ASSERT_NE(first, nullptr);
    // A second create must keep the existing object, not replace it.
    mime_types::create();
    EXPECT_EQ(mime_types::instance(), first);

    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([] {
            for (int n = 0; n < 200; ++n) {
                const auto t = mime_types::instance();
                // The release below runs alongside these loops, so null is a valid answer here. A
                // pointer that was obtained must stay usable for the whole lookup.
                if (t) {
                    EXPECT_EQ(t->find_by_extension(std::string(".PNG")).id, 3);
                }
            }
        });
    }
    mime_types::release();
    for (auto& t : readers) t.join();
    EXPECT_EQ(mime_types::instance(), nullptr);
    // `first` still holds the table after the release, so its lookups must go on working.
    EXPECT_EQ(first->find_by_mime("image/tiff").id, 2);
}

TEST(MimeTypesCorpus, EveryPhotoIsFoundByContent)
{
    const fs::path corpus = ZANDOR_CORPUS_DIR;
    // An absent corpus fails the test instead of skipping it.
    if (!fs::is_directory(corpus)) FAIL() << "test corpus not found at " << corpus;
    const mime_types table;
    int seen = 0;
    for (const auto& e : fs::recursive_directory_iterator(corpus)) {
        if (!e.is_regular_file()) continue;
        std::string ext = e.path().extension().string();
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char may hold. Lowering the case lets .JPG files count too.
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const char* expected = ext == ".jpg" || ext == ".jpeg" ? "image/jpeg"
                               : ext == ".tif" || ext == ".tiff" ? "image/tiff"
                                                                 : nullptr;
        // The extension serves only to state the expected type. Files with other extensions are
        // passed over and not counted.
        if (!expected) continue;
        ++seen;
        SCOPED_TRACE(e.path().string());
        EXPECT_EQ(table.find_by_file(e.path().string()).mime, expected);
    }
    // Without this check a folder holding no matching photo would pass with nothing tested.
    EXPECT_GT(seen, 0) << "no JPEG or TIFF files under " << corpus;
}

}  // namespace
