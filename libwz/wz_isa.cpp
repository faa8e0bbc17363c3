// Prints the kernel tables of the tensor library this processor runs.
//   wz_isa           the default table, then the others, one line each
//   wz_isa --others  only the others (the tables a test run forces with WZ_ISA)
#include <cstdio>
#include <cstring>

#include "isa.h"

int main(int argc, char** argv) {
    const bool others = argc == 2 && std::strcmp(argv[1], "--others") == 0;
    if (argc > 2 || (argc == 2 && !others)) {
        std::fprintf(stderr, "usage: wz_isa [--others]\n");
        return 2;
    }
    if (!others) std::printf("%s (default)\n", wz::isa_name(wz::default_isa()));
    for (int i = 0; i <= int(wz::cpu_isa()); i++)
        if (wz::Isa(i) != wz::default_isa()) std::printf("%s\n", wz::isa_name(wz::Isa(i)));
    return 0;
}
