/*
 * Copies the command-line arguments into strings and hands them to the driver, whose result
 * becomes the exit status.
 */
#include <new>
#include <string>
#include <vector>

#include "front_end/run_driver.hpp"
#include "front_end/standard_error.hpp"

int main(int argc, char** argv) {
    morvex::prepare_process();
    std::vector<std::string> args;
    try {
        args.assign(argv, argv + argc);
    } catch (const std::bad_alloc&) {
        morvex::write_standard_error(morvex::kStageOneOutOfMemory);
        return 1;
    }
    return morvex::run(args);
}
