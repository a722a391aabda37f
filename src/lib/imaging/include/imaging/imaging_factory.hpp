#pragma once

// The imaging environment, the process-wide registry of imaging components
// and the factories that users get from it.
//
// For one file type several components may be registered; they stand in
// registration order and a lookup by type takes the first, so the order is
// the preference order. Start-up and stop run on one thread while no other
// thread uses imaging; afterwards the registry is only read, from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <imaging/imaging_components.hpp>
#include <imaging/mime_types.hpp>

namespace cutl {
class log_channel;
}

namespace media {

// One per process: starts and stops the services the components rely on.
class environment {
public:
    explicit environment(std::shared_ptr<cutl::log_channel> owner);
    environment(const environment&) = delete;
    environment& operator=(const environment&) = delete;
    // The stop sequence: registry, MIME table, XMP support.
    ~environment();

    // The start-up sequence, the first time only; later calls do nothing.
    // Always true.
    static bool initialize(std::shared_ptr<cutl::log_channel> owner);
    // Drops the process-wide pointer; the last reference runs the stop sequence.
    static void shutdown();
    static std::shared_ptr<environment> instance();

    // Library messages and the registry's own lines go here.
    const std::shared_ptr<cutl::log_channel> owner;
};

class imaging_factory;

// The registry, one per process.
class imaging : public std::enable_shared_from_this<imaging> {
public:
    template <class Interface>
    using creator = std::function<std::shared_ptr<Interface>(std::shared_ptr<imaging_context>)>;

    template <class Interface>
    struct registration {
        std::string name;
        // Only its id takes part in lookups.
        mime_info mime;
        imaging::creator<Interface> creator;
    };

    template <class Interface>
    using registration_list = std::vector<registration<Interface>>;

    imaging() = default;
    imaging(const imaging&) = delete;
    imaging& operator=(const imaging&) = delete;

    // Creates and fills the registry once; always true.
    static bool initialize();
    // Empty before initialize and after release.
    static std::shared_ptr<imaging> instance();
    // Drops the process-wide pointer; users holding factories keep it alive.
    static void release();

    template <class Interface>
    static void add(registration_list<Interface>& list, const mime_info& mime, std::string name,
                    imaging::creator<Interface> creator)
    {
        list.push_back({std::move(name), mime, std::move(creator)});
    }

    // A factory over this registry whose components log to owner.
    std::shared_ptr<imaging_factory> create_factory(std::shared_ptr<cutl::log_channel> owner);
    // The same with the registry's own channel.
    std::shared_ptr<imaging_factory> create_factory();

    std::shared_ptr<cutl::log_channel> owner;
    std::shared_ptr<media::mime_types> mime_types;
    mime_info jpeg;
    mime_info png;
    mime_info tiff;
    mime_info pdf;
    registration_list<image_decoder> decoders;
    registration_list<image_encoder> encoders;
    registration_list<image_optimizer> optimizers;
    registration_list<metadata_reader> metadata_readers;
    registration_list<metadata_writer> metadata_writers;

private:
    void register_components();
    void register_decoders();
    void register_encoders();
    void register_optimizers();
    void register_metadata_readers();
    void register_metadata_writers();
    void log_components();
};

// A user's handle on the registry. Each call creates a new component bound
// to the factory's context; nothing found gives an empty pointer.
class imaging_factory {
public:
    imaging_factory(std::shared_ptr<media::imaging> imaging, std::shared_ptr<imaging_context> context);

    std::shared_ptr<image_decoder> create_decoder(const mime_info& mime) const;
    std::shared_ptr<image_decoder> create_decoder(const std::string& name) const;
    std::shared_ptr<image_encoder> create_encoder(const mime_info& mime) const;
    std::shared_ptr<image_optimizer> create_optimizer(const mime_info& mime) const;
    std::shared_ptr<metadata_reader> create_metadata_reader(const mime_info& mime) const;
    std::shared_ptr<metadata_reader> create_metadata_reader(const std::string& name) const;
    std::shared_ptr<metadata_writer> create_metadata_writer(const mime_info& mime) const;
    bool has_decoder(const mime_info& mime) const;

    const std::shared_ptr<media::imaging> imaging;
    const std::shared_ptr<imaging_context> context;
};

}  // namespace media
