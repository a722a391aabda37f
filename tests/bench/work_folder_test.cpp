#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <bench_support.hpp>

#include "temp_dir.hpp"

namespace {

// Benchmark programs fill their work folder with hundreds of megabytes: it
// must go when the program ends as a benchmark program does.
TEST(BenchWorkFolder, IsRemovedWhenTheProgramExits)
{
    zandor_test::temp_dir base;
    EXPECT_EXIT(
        {
            ::setenv("ZANDOR_BENCH_DIR", base.path().c_str(), 1);
            std::ofstream(zandor_bench::work_folder() + "/made") << "a benchmark's output";
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(base.entries(), std::vector<std::string>{});
}

}  // namespace
