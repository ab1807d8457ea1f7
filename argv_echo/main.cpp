// Records what the platform passes on the command line when it starts a tool: the whole
// argument list and the tokens of the launch file that the first argument names.

#include "argv_echo/echo_log.h"
#include "quarlo_ui/launch_file.h"

#include <QDateTime>

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
  try {
    const auto log_file = argv_echo::log_path();
    argv_echo::make_log_folder(log_file);
    const auto arguments = quarlo::command_line_arguments(argc, argv);
    argv_echo::log(log_file, argv_echo::argv_line(QDateTime::currentDateTime(), arguments));
    argv_echo::log(log_file, argv_echo::hex_text_line(argv_echo::dump_hex_text(arguments)));
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "test: " << error.what() << std::endl;
    return 1;
  }
}
