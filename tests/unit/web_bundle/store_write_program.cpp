// One write of the bundle store, run by store_write_order_test.cpp under strace so that the test
// sees the order of its system calls:
//
//   store_write_program start <root>
//   store_write_program confirm <root>
//   store_write_program rollback <root>
//   store_write_program install <root> <zip file> <version> <sha256>
//
// Exit code 0 when the operation ran (whatever it answered), 1 with a line on standard error for a
// bad invocation or a failed install.
#include <cstdio>
#include <string>
#include <vector>

#include "web_bundle/bundle_install.h"
#include "web_bundle/bundle_state.h"
#include "web_bundle/probation.h"
#include "web_bundle/store_gate.h"

namespace {

using namespace tavro::web_bundle;

int failed(const std::string& what) {
    std::fprintf(stderr, "store_write_program: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() < 3) return failed("usage: start|confirm|rollback|install <root> ...");
    WebBundlePaths paths;
    paths.root = args[2];
    StoreGate gate;
    if (args[1] == "start") {
        // What a start does to the store before anyone sees it, all on this thread.
        remove_bundle_state_leftover(paths.root);
        (void)reconcile_bundles_on_start(paths);
        clear_leftovers_at_start(paths);
        return 0;
    }
    if (args[1] == "confirm") {
        (void)confirm_boot(paths, gate);
        return 0;
    }
    if (args[1] == "rollback") {
        (void)check_boot_probation(paths, gate);
        return 0;
    }
    if (args[1] == "install" && args.size() == 6) {
        Manifest manifest;
        manifest.version = args[4];
        manifest.sha256 = args[5];
        const auto installed = install_bundle(paths, manifest, args[3]);
        return installed ? 0 : failed(installed.error().message);
    }
    return failed("unknown invocation " + args[1]);
}
