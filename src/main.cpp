/*
 * Forwards the arguments after the program name to run_main, returning its status.
 */
#include <string>
#include <vector>

#include "app/entry.hpp"

int main(int argc, char** argv) {
    return velmora::app::run_main(std::vector<std::string>(argv + 1, argv + argc));
}
