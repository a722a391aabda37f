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

// "scan": starts the import of a folder tree (or, with the scheme "wpd:", of
// a portable device) into the catalog; answers catid and procid at once.
class cmd_scan : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

// "import": runs the item steps again on the catalog items of "range".
class cmd_import : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

// "optimize": makes optimized copies of the catalog items of "range"; one
// output record per item comes through "get_output".
class cmd_optimize : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

// "review": brings one file into the catalog and makes its outputs.
class cmd_review : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

}  // namespace media::remoting
