#pragma once

#include <memory>

#include <remoting/rpc_command.hpp>

namespace media::remoting {

// "enum_devices": the connected portable devices that are not also mounted
// as a disk: {"type": "device", "available", "count", "items"}.
class cmd_enum_devices : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

// "device_content": every object of the device "id", depth first from its
// storages: {"id", "type": "devobj", "available", "count", "items"}. A walk
// that breaks part way is an error, never a short list.
class cmd_device_content : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

}  // namespace media::remoting
