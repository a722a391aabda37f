#pragma once

#include <memory>

#include <remoting/rpc_command.hpp>

namespace media::remoting {

// "open_catalog": opens a catalog folder (or finds the catalog open on it)
// and answers its catid, root folder and log folder.
class cmd_open_catalog : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

// "close_catalog": closes the catalog, waiting up to 10 s for its
// procedures and commits; an id that names no open catalog is no error.
class cmd_close_catalog : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

// "drop_catalog": closes the catalog and deletes what it made in its folder;
// answers what the clean-up found and did.
class cmd_drop_catalog : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

}  // namespace media::remoting
