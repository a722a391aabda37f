/*
 * Starts and stops the imaging libraries for the process and hands out components by image type or
 * name. environment::initialize brings up the libraries in order and ends with the imaging
 * registry, whose tables list a creator for each type and component. Callers fetch the registry,
 * ask it for a factory bound to a log channel, and let the factory create decoders, encoders,
 * optimizers and metadata readers or writers. Both the environment and the registry are held in
 * one process-wide slot each, guarded by a mutex and released through shared ownership.
 */
#include <imaging/imaging_factory.hpp>

#include <mutex>

#include <exiv2/exiv2.hpp>

#include <cutl/log_channel.hpp>
#include <imaging/bmp_codec.hpp>
#include <imaging/exiv2_metareader.hpp>
#include <imaging/exiv2_metawriter.hpp>
#include <imaging/exiv2_stream_io.hpp>
#include <imaging/fast_metareader.hpp>
#include <imaging/generic_optimizer.hpp>
#include <imaging/jpeg_codec.hpp>
#include <imaging/mupdf_codec.hpp>
#include <imaging/png_codec.hpp>
#include <imaging/raw_codec.hpp>
#include <imaging/tiff_codec.hpp>
#include <imaging/wic_environment.hpp>

#include "process_wide.hpp"

namespace media {

// --- environment ---------------------------------------------------------------

environment::environment(std::shared_ptr<cutl::log_channel> owner) : owner(std::move(owner)) {}

environment::~environment()
{
    // The exact reverse of the start order in initialize, so each part stops before the ones that
    // were started ahead of it.
    imaging::release();
    wic_shutdown();
    remove_tiff_handlers();
    mime_types::release();
    exiv2_shutdown();
}

bool environment::initialize(std::shared_ptr<cutl::log_channel> owner)
{
    std::shared_ptr<environment> env;
    {
        auto& held = detail::process_wide<environment>::get();
        std::lock_guard guard(held.mutex);
        // A repeated call succeeds without doing anything; the owner passed with it is ignored and
        // the first one stays in use.
        if (held.instance) return true;
        env = std::make_shared<environment>(std::move(owner));
        // Stored before the start steps because register_components finds the owner through
        // environment::instance. That call takes this same mutex, which is why the steps below run
        // after the guard has gone.
        held.instance = env;
    }
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::warn);
    // Exiv2's messages go to the owner's log; its XMP support starts once, with the shared lock.
    exiv2_initialize(env->owner);
    // Must come before imaging::initialize, which picks up this shared table while registering;
    // otherwise the registry would make a table of its own.
    mime_types::create();
    install_tiff_handlers();
    wic_initialize();
    imaging::initialize();
    return true;
}

void environment::shutdown()
{
    // Declared outside the locked block so that the destructor, with its whole stop sequence, runs
    // after the mutex is released.
    std::shared_ptr<environment> last;
    {
        auto& held = detail::process_wide<environment>::get();
        std::lock_guard guard(held.mutex);
        last.swap(held.instance);
    }
    // `last` going out of scope runs the stop sequence when nobody else holds it.
}

std::shared_ptr<environment> environment::instance()
{
    auto& held = detail::process_wide<environment>::get();
    std::lock_guard guard(held.mutex);
    return held.instance;
}

// --- registry ------------------------------------------------------------------

bool imaging::initialize()
{
    auto& held = detail::process_wide<imaging>::get();
    std::lock_guard guard(held.mutex);
    if (held.instance) return true;
    auto registry = std::make_shared<imaging>();
    // The registry is filled before it is stored, so instance never returns a half-built one, and
    // an exception leaves the slot empty. The mutex is held meanwhile, so registration must not
    // call imaging::instance.
    registry->register_components();
    held.instance = std::move(registry);
    return true;
}

std::shared_ptr<imaging> imaging::instance()
{
    auto& held = detail::process_wide<imaging>::get();
    std::lock_guard guard(held.mutex);
    return held.instance;
}

void imaging::release()
{
    // Declared before the guard and therefore destroyed after it: the registry is torn down with
    // the mutex already released.
    std::shared_ptr<imaging> last;
    auto& held = detail::process_wide<imaging>::get();
    std::lock_guard guard(held.mutex);
    last.swap(held.instance);
}

std::shared_ptr<imaging_factory> imaging::create_factory(std::shared_ptr<cutl::log_channel> channel)
{
    // Each factory gets a context of its own, so two factories can log to different channels while
    // sharing one type table.
    auto context = std::make_shared<imaging_context>();
    context->owner = std::move(channel);
    context->mime_types = mime_types;
    // shared_from_this requires that the registry itself is held by a shared_ptr. The factory then
    // keeps it alive, even after imaging::release has emptied the slot.
    return std::make_shared<imaging_factory>(shared_from_this(), std::move(context));
}

std::shared_ptr<imaging_factory> imaging::create_factory() { return create_factory(owner); }

void imaging::register_components()
{
    if (const auto env = environment::instance()) owner = env->owner;
    mime_types = media::mime_types::instance();
    // A registry made without the environment gets a table of its own.
    if (!mime_types) mime_types = std::make_shared<media::mime_types>();
    // These entries are looked up before the register functions run, since those functions file
    // their components under them.
    jpeg = mime_types->find_by_id(mime_id::jpeg);
    png = mime_types->find_by_id(mime_id::png);
    tiff = mime_types->find_by_id(mime_id::tiff);
    pdf = mime_types->find_by_id(mime_id::pdf);
    register_encoders();
    register_decoders();
    register_optimizers();
    register_metadata_readers();
    register_metadata_writers();
    log_components();
}

// The tables below are the one place where components are registered, in
// order of preference for each type.

// BMP is read by our own code where the platform's imaging library would
// serve on other systems.
void imaging::register_decoders()
{
    // Order counts when a type is listed twice, because lookup by type takes the first match.
    add<image_decoder>(decoders, jpeg, jpeg_decoder::class_name(), jpeg_decoder::create);
    add<image_decoder>(decoders, png, png_decoder::class_name(), png_decoder::create);
    add<image_decoder>(decoders, tiff, tiff_decoder::class_name(), tiff_decoder::create);
    add<image_decoder>(decoders, mime_types->find_by_id(mime_id::bmp), bmp_decoder::class_name(), bmp_decoder::create);
    add<image_decoder>(decoders, pdf, mupdf_decoder::class_name(), mupdf_decoder::create);
    // Raw pixels have no image type of their own and are filed under the generic octet-stream
    // type.
    add<image_decoder>(decoders, mime_types->find_by_id(mime_id::octet_stream), raw_decoder::class_name(),
                       raw_decoder::create);
}

void imaging::register_encoders()
{
    add<image_encoder>(encoders, jpeg, jpeg_encoder::class_name(), jpeg_encoder::create);
    add<image_encoder>(encoders, png, png_encoder::class_name(), png_encoder::create);
    add<image_encoder>(encoders, tiff, tiff_encoder::class_name(), tiff_encoder::create);
    add<image_encoder>(encoders, mime_types->find_by_id(mime_id::bmp), bmp_encoder::class_name(), bmp_encoder::create);
    add<image_encoder>(encoders, mime_types->find_by_id(mime_id::octet_stream), raw_encoder::class_name(),
                       raw_encoder::create);
}

// Without the platform's imaging library the generic optimizer serves every
// type it can re-encode, BMP included.
void imaging::register_optimizers()
{
    // generic_optimizer::supports names the same four types; keep the two in step.
    for (const auto& mime : {jpeg, png, tiff, mime_types->find_by_id(mime_id::bmp)})
        add<image_optimizer>(optimizers, mime, generic_optimizer::class_name(), generic_optimizer::create);
}

// jpeg and tiff: exiv2_metareader, then fast_metareader; png:
// exiv2_metareader; pdf: mupdf_metareader.
void imaging::register_metadata_readers()
{
    add<metadata_reader>(metadata_readers, jpeg, exiv2_metareader::class_name(), exiv2_metareader::create);
    // Second for its type, so a lookup by type returns exiv2_metareader and this one is reached by
    // name.
    add<metadata_reader>(metadata_readers, jpeg, fast_metareader::class_name(), fast_metareader::create);
    add<metadata_reader>(metadata_readers, png, exiv2_metareader::class_name(), exiv2_metareader::create);
    add<metadata_reader>(metadata_readers, tiff, exiv2_metareader::class_name(), exiv2_metareader::create);
    add<metadata_reader>(metadata_readers, tiff, fast_metareader::class_name(), fast_metareader::create);
    add<metadata_reader>(metadata_readers, pdf, mupdf_metareader::class_name(), mupdf_metareader::create);
}

void imaging::register_metadata_writers()
{
    // BMP has no entry, so create_metadata_writer returns null for it, and generic_optimizer then
    // logs a warning and writes the image without metadata.
    add<metadata_writer>(metadata_writers, jpeg, exiv2_metawriter::class_name(), exiv2_metawriter::create);
    add<metadata_writer>(metadata_writers, png, exiv2_metawriter::class_name(), exiv2_metawriter::create);
    add<metadata_writer>(metadata_writers, tiff, exiv2_metawriter::class_name(), exiv2_metawriter::create);
}

void imaging::log_components()
{
    // Only decoders and encoders are listed; optimizers and metadata components do not appear in
    // the log.
    for (const auto& r : decoders) CUTL_LOG(owner, cutl::log_level::info) << "decoder: " << r.mime.mime << ' ' << r.name;
    for (const auto& r : encoders) CUTL_LOG(owner, cutl::log_level::info) << "encoder: " << r.mime.mime << ' ' << r.name;
}

// --- factory -------------------------------------------------------------------

namespace {

template <class Interface>
std::shared_ptr<Interface> create_by_id(const imaging::registration_list<Interface>& list, std::int32_t id,
                                        const std::shared_ptr<imaging_context>& context)
{
    // Types are compared by id alone, and the first entry wins, which makes the registration order
    // the order of preference. Each call creates a new component; an unregistered type gives null.
    for (const auto& r : list)
        if (r.mime.id == id) return r.creator(context);
    return {};
}

template <class Interface>
std::shared_ptr<Interface> create_by_name(const imaging::registration_list<Interface>& list, const std::string& name,
                                          const std::shared_ptr<imaging_context>& context)
{
    // The name must match exactly. A component registered for several types has several entries
    // with one name, and the first of them is used.
    for (const auto& r : list)
        if (r.name == name) return r.creator(context);
    return {};
}

}  // namespace

// A null registry is accepted: the create functions then return null and has_decoder returns
// false. Components made by one factory share its context.
imaging_factory::imaging_factory(std::shared_ptr<media::imaging> imaging, std::shared_ptr<imaging_context> context)
    : imaging(std::move(imaging)), context(std::move(context))
{
}

std::shared_ptr<image_decoder> imaging_factory::create_decoder(const mime_info& mime) const
{
    // Null means that no decoder is registered for the type, so callers must check before use, as
    // generic_optimizer does.
    return imaging ? create_by_id(imaging->decoders, mime.id, context) : nullptr;
}

std::shared_ptr<image_decoder> imaging_factory::create_decoder(const std::string& name) const
{
    return imaging ? create_by_name(imaging->decoders, name, context) : nullptr;
}

std::shared_ptr<image_encoder> imaging_factory::create_encoder(const mime_info& mime) const
{
    return imaging ? create_by_id(imaging->encoders, mime.id, context) : nullptr;
}

std::shared_ptr<image_optimizer> imaging_factory::create_optimizer(const mime_info& mime) const
{
    return imaging ? create_by_id(imaging->optimizers, mime.id, context) : nullptr;
}

std::shared_ptr<metadata_reader> imaging_factory::create_metadata_reader(const mime_info& mime) const
{
    return imaging ? create_by_id(imaging->metadata_readers, mime.id, context) : nullptr;
}

std::shared_ptr<metadata_reader> imaging_factory::create_metadata_reader(const std::string& name) const
{
    // The way to reach a reader that is not the first choice for its type, such as
    // fast_metareader.
    return imaging ? create_by_name(imaging->metadata_readers, name, context) : nullptr;
}

std::shared_ptr<metadata_writer> imaging_factory::create_metadata_writer(const mime_info& mime) const
{
    return imaging ? create_by_id(imaging->metadata_writers, mime.id, context) : nullptr;
}

bool imaging_factory::has_decoder(const mime_info& mime) const
{
    if (!imaging) return false;
    // Answers from the table alone, without creating a decoder just to throw it away.
    for (const auto& r : imaging->decoders)
        if (r.mime.id == mime.id) return true;
    return false;
}

}  // namespace media
