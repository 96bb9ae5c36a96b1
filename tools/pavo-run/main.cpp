#include <iostream>

#include "cli.h"

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    return pavo_run::pavo_run_main(args, std::cin, std::cout, std::cerr);
}
