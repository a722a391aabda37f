// Portable devices: the walk and the copy of a device holding 10,000
// objects (one storage, 100 folders of 99 photos of 16 KiB), through the
// service's device layer over the in-memory device, in objects per second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <cutl/encoding.hpp>
#include <cutl/file_copier.hpp>
#include <fake_device.hpp>
#include <wpd/pdevice.hpp>
#include <wpd/types.hpp>

namespace {

using media::wpd::fake::fake_node;

// Measures two uses of a device held in memory: walking its contents and copying its files to
// disk. Both benchmarks open the device by this id from one shared manager, which builds the
// device on first use, before either timed loop starts. The object counts add up over all
// iterations and are turned into a rate at the end.
const std::u16string device_id = u"usb-04a9-3218-BENCH";

media::wpd::pdevice_manager& manager()
{
    static media::wpd::pdevice_manager m = [] {
        auto universe = std::make_shared<media::wpd::fake::fake_universe>();
        media::wpd::fake::fake_device_setup d;
        d.id = device_id;
        const std::string photo(16384, 'x');
        // Parents go in before their children: the storage, then each folder followed by its
        // files. That makes 1 + 100 + 100 × 99 = 10,001 nodes.
        d.nodes.push_back({u"s", u"DEVICE", u"Card", {}, fake_node::type::storage});
        for (int f = 0; f < 100; ++f) {
            const std::u16string folder = u"f" + cutl::encoding::to_utf16(std::to_string(f));
            d.nodes.push_back({folder, u"s", folder, {}, fake_node::type::folder});
            for (int i = 0; i < 99; ++i) {
                fake_node n{folder + u"-" + cutl::encoding::to_utf16(std::to_string(i)), folder, u"IMG.JPG", {},
                            fake_node::type::file, media::wpd::format_codes::exif_jpeg, "20150601T120000"};
                n.bytes = photo;
                d.nodes.push_back(std::move(n));
            }
        }
        universe->add_device(std::move(d));
        return media::wpd::pdevice_manager(nullptr, universe);
    }();
    return m;
}

void BM_DeviceWalk(benchmark::State& state)
{
    const auto device = manager().open(cutl::dual_string(device_id));
    std::int64_t objects = 0;
    for (auto _ : state) {
        const auto content = device->content();
        (void)content->storages(cutl::dual_string(""));
        // Starts out null in each iteration; the walk below ends at the first failed call or null
        // object.
        media::wpd::pdevice_object_ptr object;
        while (content->next_object(object).ok() && object) ++objects;
    }
    state.counters["objects/s"] = benchmark::Counter(static_cast<double>(objects), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeviceWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeviceCopy(benchmark::State& state)
{
    const auto device = manager().open(cutl::dual_string(device_id));
    std::shared_ptr<media::wpd::api::resources> resources;
    // The transfer resources are fetched once, outside the timed loop, and every copy's context
    // shares them.
    if (device->transfer(resources).failed()) std::abort();
    std::string folder = (std::filesystem::temp_directory_path() / "zandor-device-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string must be writable and holds the real folder
    // name afterwards.
    if (!::mkdtemp(folder.data())) std::abort();
    const auto copier = cutl::windows::make_wpd_file_copier(nullptr);
    std::int64_t objects = 0;
    for (auto _ : state) {
        for (int f = 0; f < 100; ++f) {
            for (int i = 0; i < 99; ++i) {
                auto context = std::make_shared<cutl::filecopy_context>();
                context->resources = resources;
                // Has to spell the id exactly as manager() does: folder 7, photo 42 is "f7-42" in
                // both places.
                const std::string id = "f" + std::to_string(f) + "-" + std::to_string(i);
                if (copier->run(context, id, folder + "/" + id + ".jpg").failed()) std::abort();
                ++objects;
            }
        }
    }
    // Runs after the loop, so the clean-up is not timed. Until then each iteration writes to the
    // same 9,900 target names.
    std::filesystem::remove_all(folder);
    state.counters["objects/s"] = benchmark::Counter(static_cast<double>(objects), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeviceCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
