#include "main/cli.h"

namespace keplux {

int run_main(int, char**) { return 0; }

}  // namespace keplux
