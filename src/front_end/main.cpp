/*
 * Prepares the process before copying the arguments for the run.
 */
#include <string>
#include <vector>

#include "front_end/run_driver.hpp"

int main(int argc, char** argv) {
    morvex::prepare_process();
    std::vector<std::string> args(argv, argv + argc);
    return morvex::run(args);
}
