/*
 * Runs the script through the shell, which splits the arguments string into words, and waits for
 * exit status zero.
 */
#include "../make_model.hpp"

#include <cstdlib>

namespace engine_test {

bool run_model_maker(const std::string& script, const std::string& folder, const std::string& arguments) {
    const std::string command = "/usr/bin/python3 " + script + " " + folder + " " + arguments + " > /dev/null";
    return std::system(command.c_str()) == 0;
}

}  // namespace engine_test
