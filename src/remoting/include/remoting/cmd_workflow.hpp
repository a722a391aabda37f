#pragma once

#include <memory>

#include <remoting/rpc_command.hpp>

namespace media::remoting {

// "dir": starts a listing of a folder in the catalog and answers its catid
// and procid at once; the entries come through "get_output".
class cmd_dir : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

}  // namespace media::remoting
