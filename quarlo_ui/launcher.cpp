// The workbench's entry program.

#include "quarlo_ui/main_window.h"

int main(int argc, char** argv) { return quarlo::run_main(argc, argv); }
