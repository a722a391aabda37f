/*
 * Checks the growable byte buffer, the heap's large blocks beneath it, the narrow and wide string
 * builders on top of it, and the test that tells memory shortages from other errors. Exact
 * capacities are asserted along with contents, so a change to the rounding or growth rules shows
 * up here even when the data survives. The tests mostly work on buffers of their own. The one on
 * kept blocks reads a count that outlives each buffer, so it trims the heap before its first
 * reading and again at its end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/numeric/conversion/converter_policies.hpp>
#include <boost/thread/exceptions.hpp>

#include <cutl/heap.hpp>
#include <cutl/memory_buffer.hpp>
#include <cutl/string_builder.hpp>

#include "keeping_large_blocks.hpp"
#include "temp_dir.hpp"

namespace {

// Reads n bytes past the content, so the caller must make sure that size + n stays within the
// capacity.
bool zeros_after_content(const cutl::memory_buffer& b, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (b.data[b.size + i] != 0) return false;
    return true;
}

TEST(MemoryBuffer, RoundingAndGranularity)
{
    // Sizes round up to a multiple of the granularity, and 32 is the least that counts: 60 at
    // granularity 1 gives 64, and 0 at 0 still gives a block of 32.
    struct row {
        std::uint64_t n, granularity, expected;
    };
    const row rows[] = {
        {0, 0, 32}, {1, 32, 32}, {32, 32, 32}, {33, 32, 64}, {100, 4096, 4096}, {4097, 4096, 8192}, {60, 1, 64},
    };
    for (const auto& r : rows)
        EXPECT_EQ(cutl::memory_buffer::round_request(r.n, r.granularity), r.expected) << r.n << "/" << r.granularity;
    // Rounding max - 3 up to a multiple of 32 would pass the end of 64 bits; it must throw, not
    // wrap round to a tiny size.
    EXPECT_THROW(cutl::memory_buffer::round_request(std::numeric_limits<std::uint64_t>::max() - 3, 32), std::bad_alloc);
}

TEST(MemoryBuffer, ZeroTerminateGivesSmallestBlock)
{
    cutl::memory_buffer b;
    b.zero_terminate(8);
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(b.capacity, 32u);
    EXPECT_EQ(b.size, 0u);
    EXPECT_TRUE(zeros_after_content(b, 8));
}

TEST(MemoryBuffer, AppendGrowsGeometricallyAndZeroTerminationByHalf)
{
    cutl::memory_buffer b;
    std::string s(31, 'x');
    b.append(s.data(), s.size());
    EXPECT_EQ(b.capacity, 32u);
    b.append("y", 1);  // fits exactly
    EXPECT_EQ(b.capacity, 32u);
    // Steps back one byte so that the next append fills the 32-byte block again. The eight zeros
    // then have no room, and growth can only come from zero_terminate.
    b.size = 31;
    b.append("y", 1);
    b.zero_terminate(8);  // needs 40: 3/2 gives 60, rounded to 64
    EXPECT_EQ(b.capacity, 64u);
    EXPECT_TRUE(zeros_after_content(b, 8));
    b.append(s.data(), 20);  // 52 <= 64 stays
    EXPECT_EQ(b.capacity, 64u);
    b.append(s.data(), 20);  // needs 72: doubled to 144, rounded to 160
    EXPECT_EQ(b.capacity, 160u);
    EXPECT_EQ(b.size, 72u);
}

TEST(MemoryBuffer, AppendOfOwnBlockIsRefused)
{
    cutl::memory_buffer b;
    b.append("abcdef", 6);
    const auto before = b.size;
    EXPECT_THROW(b.append(b.data + 2, 2), std::runtime_error);
    // The bounds are those of the block, not of the content: six bytes are in use, yet the last
    // byte of the capacity is refused as a source too.
    EXPECT_THROW(b.append(b.data + b.capacity - 1, 1), std::runtime_error);  // beyond content, inside block
    EXPECT_EQ(b.size, before);
    try {
        b.append(b.data, 1);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Memory overlap.");
    }
}

TEST(MemoryBuffer, AllocateReserveFill)
{
    cutl::memory_buffer b;
    b.allocate(100, true, 4096);
    EXPECT_EQ(b.capacity, 4096u);
    EXPECT_EQ(b.size, 0u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(b.data[i], 0);

    cutl::memory_buffer r;
    r.fill('a', 50);
    EXPECT_EQ(r.capacity, 64u);
    // The size drops from 50 to 10, but the bytes past it still hold 'a' until something clears
    // them.
    r.reserve(10, false, 32);  // keeps the block, cuts the size
    EXPECT_EQ(r.capacity, 64u);
    EXPECT_EQ(r.size, 10u);
    r.reserve(100, true, 32);  // grows keeping content, zeroes the rest
    EXPECT_EQ(r.size, 10u);
    EXPECT_EQ(r.data[9], 'a');
    // This byte was 'a' from the fill. Growing keeps only the first size bytes, so it has to read
    // as zero now.
    EXPECT_EQ(r.data[10], 0);
    EXPECT_EQ(r.data[99], 0);

    r.fill(0x41, 0);  // does nothing
    EXPECT_EQ(r.size, 10u);
}

TEST(MemoryBuffer, MoveSwapRelease)
{
    cutl::memory_buffer a, b;
    a.append("hello", 5);
    b.append("x", 1);
    a.move_to(b);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.capacity, 0u);
    EXPECT_EQ(b.view(), "hello");
    a.append("zz", 2);
    a.swap(b);
    EXPECT_EQ(a.view(), "hello");
    EXPECT_EQ(b.view(), "zz");
    b.release();
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
}

TEST(MemoryBuffer, FilesRoundTrip)
{
    zandor_test::temp_dir dir;
    const std::string path = dir.path() + "/a.bin";
    cutl::memory_buffer b;
    std::string content(100000, '\0');
    // The cast wraps at 256, and as 7 is odd each byte value turns up, zeros included; a save or
    // load that stopped at a zero would be noticed.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    b.append(content.data(), content.size());
    ASSERT_TRUE(b.save_to_file(path).ok());

    cutl::memory_buffer in;
    ASSERT_TRUE(in.load_from_file(path, UINT64_MAX).ok());
    EXPECT_EQ(in.view(), content);
    // The second argument caps what is read: 10 of the 100000 bytes are loaded, and that counts as
    // success. They replace the earlier content.
    ASSERT_TRUE(in.load_from_file(path, 10).ok());
    EXPECT_EQ(in.size, 10u);

    cutl::memory_buffer empty;
    ASSERT_TRUE(empty.save_to_file(dir.path() + "/empty").ok());
    ASSERT_TRUE(in.load_from_file(dir.path() + "/empty", 100).ok());
    EXPECT_EQ(in.size, 0u);

    EXPECT_TRUE(in.load_from_file(dir.path() + "/missing", 100).failed());
    EXPECT_EQ(in.size, 0u);
    // A folder is not a file.
    EXPECT_TRUE(in.load_from_file(dir.path(), 100).failed());
    // Saving into a missing folder fails and leaves nothing behind.
    EXPECT_TRUE(b.save_to_file(dir.path() + "/no/such/file").failed());
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.bin", "empty"}));
}

// Blocks change kind as they grow: from malloc's to large ones, and from
// large ones of 64 KiB runs to ones of huge pages.
TEST(LargeBlocks, GrowingKeepsTheContentWhateverKindOfBlockItLeaves)
{
    constexpr std::uint64_t mib = 1 << 20;
    for (const auto& [from, to] : {std::pair{std::uint64_t{1000}, 2 * mib}, std::pair{std::uint64_t{300 * 1024 + 7}, 5 * mib},
                                   std::pair{2 * mib, 9 * mib}, std::pair{5 * mib, 12 * mib + 1}}) {
        cutl::memory_buffer b;
        b.allocate(from);
        for (std::uint64_t i = 0; i < from; ++i) b.data[i] = static_cast<unsigned char>(i * 7 + 1);
        // allocate leaves the size at 0 and reserve keeps only size bytes, so without this line
        // the pattern would not have to survive the growth.
        b.size = from;
        b.reserve(to, true);
        ASSERT_GE(b.capacity, to);
        EXPECT_EQ(b.size, from);
        // Mismatches are counted and checked once, as an expectation per byte could report
        // millions of failures.
        std::uint64_t wrong = 0;
        for (std::uint64_t i = 0; i < from; ++i) wrong += b.data[i] != static_cast<unsigned char>(i * 7 + 1);
        EXPECT_EQ(wrong, 0u) << from << " to " << to;
        EXPECT_EQ(b.data[to - 1], 0) << from << " to " << to;
        b.append("tail", 4);
        EXPECT_EQ(std::memcmp(b.data + from, "tail", 4), 0);
    }
}

TEST(LargeBlocks, WhileKeptAFreedBlockServesTheNextOneOfItsSizeOrLessAndAtMostSixtyFourMiBStay)
{
    constexpr std::uint64_t mib = 1 << 20;
    // The byte counts below hold only where a block of this size comes from the large block
    // allocator.
    if (!cutl::is_large_block(16 * mib)) GTEST_SKIP() << "large blocks are the sanitizer's heap here";
    cutl::trim_heap();
    ASSERT_EQ(cutl::kept_large_blocks(), 0u);
    {
        cutl::memory_buffer unkept;
        unkept.allocate(8 * mib);
    }
    EXPECT_EQ(cutl::kept_large_blocks(), 0u) << "kept with no work that reuses it";
    const zandor_test::keeping_large_blocks keeping;

    cutl::memory_buffer first;
    first.allocate(8 * mib);
    first.data[8 * mib - 1] = 9;
    const unsigned char* const block = first.data;
    first.release();
    EXPECT_EQ(cutl::kept_large_blocks(), 8 * mib);
    cutl::memory_buffer next;
    next.allocate(5 * mib + 3);
    // The same address shows that the kept 8 MiB block was reused. The request of 5 MiB + 3 rounds
    // up to 6 MiB, and the 2 MiB left over are not counted as kept.
    EXPECT_EQ(next.data, block);
    EXPECT_EQ(next.capacity, 6 * mib);  // the rest of the block went back to the system
    EXPECT_EQ(cutl::kept_large_blocks(), 0u);
    next.release();

    {
        cutl::memory_buffer many[5];
        for (auto& b : many) b.allocate(16 * mib);
    }
    // Five blocks make 80 MiB, of which four stay. The 6 MiB block released before them is no
    // longer among those kept: with it, whole 16 MiB blocks would add up to 54 or 70, not 64.
    EXPECT_EQ(cutl::kept_large_blocks(), 64 * mib);
    cutl::trim_heap();
    EXPECT_EQ(cutl::kept_large_blocks(), 0u);
}

TEST(StringBuilder, AppendForms)
{
    cutl::string_builder sb;
    sb.append(static_cast<const char*>(nullptr));
    sb.append("");
    EXPECT_EQ(sb.text.data, nullptr);  // nothing at all happened
    // Unlike the two empty appends above, an empty wide append does create the block, with the
    // size still 0.
    sb.append_wide(nullptr, 0);
    ASSERT_NE(sb.text.data, nullptr);
    EXPECT_EQ(sb.text.capacity, 32u);
    EXPECT_EQ(sb.text.size, 0u);

    sb.append("ab").append('c').append(std::string("de"));
    // The lowest value has no positive counterpart in its own type, so a conversion that simply
    // negated it would overflow.
    sb.append_int(std::numeric_limits<std::int32_t>::min()).append(' ');
    sb.append_int(0).append(' ').append_uint(4294967295u).append(' ');
    sb.append_int64(std::numeric_limits<std::int64_t>::min()).append(' ');
    sb.append_uint64(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(sb.str(), "abcde-2147483648 0 4294967295 -9223372036854775808 18446744073709551615");
    EXPECT_EQ(std::strlen(sb.c_str()), sb.length());
    sb.clear();
    EXPECT_EQ(sb.view(), "");
    EXPECT_NE(sb.text.data, nullptr);  // the block stays for reuse
}

TEST(StringBuilder, WideConversionsFollowCodePage)
{
    struct row {
        std::int32_t code_page;
        std::u16string text;
        std::string expected;
    };
    // Code page 0 gives the same bytes as UTF-8. In 1252 the euro sign is 0x80, while a character
    // the page lacks becomes '?', as the euro sign does in 28591.
    const row rows[] = {
        {0, u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"},
        {65001, u"\U0001F600", "\xF0\x9F\x98\x80"},
        {1252, u"\u00e9\u20ac\u0100", "\xE9\x80?"},
        {28591, u"\u00e9\u20ac", "\xE9?"},
    };
    for (const auto& r : rows) {
        cutl::string_builder sb(r.code_page);
        sb.append_wide(r.text.data(), r.text.size());
        EXPECT_EQ(sb.str(), r.expected) << r.code_page;

        cutl::wstring_builder wb(r.code_page);
        wb.append_multibyte(r.expected.data(), r.expected.size());
        // A '?' stands for a character already lost, so only rows without one can be compared on
        // the way back.
        if (r.expected.find('?') == std::string::npos) {
            EXPECT_EQ(wb.str(), r.text) << r.code_page;
        }
    }
    cutl::string_builder bad(437);
    EXPECT_THROW(bad.append_wide(u"x", 1), std::runtime_error);
    // The length is one more than a signed 32-bit integer holds. It must be refused before the
    // text is read, since only one character is really there, and the different exception shows
    // that it is refused ahead of the code page.
    EXPECT_THROW(bad.append_wide(u"x", std::size_t{1} << 31), boost::numeric::positive_overflow);
}

TEST(StringBuilder, WideBuilderZeroTerminatesForEitherWidth)
{
    cutl::wstring_builder wb(65001);
    wb.append(u"ab", 2);
    wb.append_multibyte("\xC3\xA9", 2);
    EXPECT_EQ(wb.str(), u"ab\u00e9");
    EXPECT_EQ(wb.c_str()[3], u'\0');
    // The two UTF-8 bytes become one unit, making three in all. The terminator has to be a whole
    // char16_t, two zero bytes, or the length would run on.
    EXPECT_EQ(std::char_traits<char16_t>::length(wb.c_str()), 3u);
}

}  // namespace

// A shortage reads as one whichever library met it: a thread that Boost
// could not make ended an item "error" where std::thread's ended it "not
// enough memory".
TEST(OutOfMemory, ShortagesOfEveryLibraryAndNothingElse)
{
    // The system_error types of both libraries derive from std::runtime_error, so the type alone
    // does not settle it: EAGAIN and ENOMEM count as shortages, while ENOENT and a plain
    // runtime_error do not.
    const struct {
        const char* name;
        std::function<void()> raise;
        bool shortage;
    } cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, true},
        {"std thread", [] { throw std::system_error(EAGAIN, std::generic_category()); }, true},
        {"std ENOMEM", [] { throw std::system_error(ENOMEM, std::system_category()); }, true},
        {"boost thread", [] { throw boost::thread_resource_error(EAGAIN); }, true},
        {"boost ENOMEM", [] { throw boost::system::system_error(ENOMEM, boost::system::system_category()); }, true},
        {"std ENOENT", [] { throw std::system_error(ENOENT, std::generic_category()); }, false},
        {"boost ENOENT", [] { throw boost::system::system_error(ENOENT, boost::system::system_category()); }, false},
        {"runtime_error", [] { throw std::runtime_error("cannot decode image"); }, false},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
        } catch (const std::exception& e) {
            // The exception is caught by reference, which keeps its real type for out_of_memory to
            // examine.
            EXPECT_EQ(cutl::out_of_memory(e), c.shortage) << c.name;
        }
    }
}
