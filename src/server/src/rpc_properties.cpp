/*
 * Keeps one rpc_properties for the whole process, made on demand and shared by its callers.
 */
#include <server/rpc_properties.hpp>

#include <server/global_ptr.hpp>

namespace media::remoting {

namespace {
global_ptr<rpc_properties>& the_properties()
{
    // Never deleted, so it outlives static destruction at exit.
    static auto* holder = new global_ptr<rpc_properties>;
    return *holder;
}
}  // namespace

void rpc_properties::create_instance()
{
    if (!the_properties().get()) the_properties().set(std::make_shared<rpc_properties>());
}

std::shared_ptr<rpc_properties> rpc_properties::instance()
{
    if (auto p = the_properties().get()) return p;
    create_instance();
    return the_properties().get();
}

void rpc_properties::release_instance()
{
    // Callers holding the old object keep it; the next instance() makes a new one.
    the_properties().set(nullptr);
}

}  // namespace media::remoting
