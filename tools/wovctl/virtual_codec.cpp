#include "virtual_codec.h"

#include "exit_codes.h"
#include "in_process_codec.h"
#include "output.h"
#include "wov_client.h"

namespace orv::wovctl {
namespace {

// The commands that create no OrvWovApi object run as they always do.
bool UsesTheObject(Command command)
{
    return command != Command::Codes && command != Command::Register && command != Command::Unregister;
}

} // namespace

CommandResult RunOnVirtualCodec(const Options& options, std::FILE* progress)
{
    if (!UsesTheObject(options.command))
        return RunCommand(options, progress);
    using orv::tools::InProcessCodec;
    InProcessCodec codec;
    std::string why;
    const InProcessCodec::Failure failure = codec.Start(orv::tools::Wide(options.virtualCodec), true, &why);
    Json place{{"machine", options.virtualCodec}};
    if (!codec.codecPath().empty())
        place["codec"] = orv::tools::Utf8(codec.codecPath().c_str());
    if (!codec.dllPath().empty())
        place["dll"] = orv::tools::Utf8(codec.dllPath().c_str());
    if (failure != InProcessCodec::Failure::None) {
        CommandResult r;
        r.exitCode = failure == InProcessCodec::Failure::File     ? kExitFile
                     : failure == InProcessCodec::Failure::Object ? kExitNoObject
                                                                  : kExitFailed;
        r.result = Json{{"command", CommandName(options.command)}, {"virtual_codec", place}};
        Json error = HResultJson(codec.failure());
        error["reason"] = why;
        r.result["error"] = std::move(error);
        r.result["exit_code"] = r.exitCode;
        return r;
    }
    CommandResult r = RunCommand(options, progress);
    // Beside the command's own keys, before the exit code that ends them.
    const Json exitCode = r.result["exit_code"];
    r.result.erase("exit_code");
    r.result["virtual_codec"] = place;
    r.result["exit_code"] = exitCode;
    return r;
}

} // namespace orv::wovctl
